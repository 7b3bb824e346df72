#pragma once
// A fresh temporary folder used as HOME for the length of one test, removed afterwards.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/setlists.hpp"
#include "core/songs.hpp"
#include "core/step_hooks.hpp"
#include "core/template_settle.hpp"
#include "core/templates.hpp"

namespace nusk_test {

namespace fs = std::filesystem;

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) saved_home_ = h;
    std::string tmpl = (fs::temp_directory_path() / "nusk-home-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    nusk_core::paths::set_atomic_rename_failure_for_tests(0);
    nusk_core::set_step_hook_for_tests<nusk_core::songs::DeleteStep>({});
    nusk_core::set_step_hook_for_tests<nusk_core::songs::SongRenameStep>({});
    nusk_core::set_step_hook_for_tests<nusk_core::songs::SongScanStep>({});
    nusk_core::set_step_hook_for_tests<nusk_core::songs::SetlistRenameStep>({});
    nusk_core::set_step_hook_for_tests<nusk_core::templates::TemplateRenameStep>({});
    nusk_core::set_step_hook_for_tests<nusk_core::templates::TemplateSettleStep>({});
    if (saved_home_)
      ::setenv("HOME", saved_home_->c_str(), 1);
    else
      ::unsetenv("HOME");
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  fs::path nusk() const { return home_ / "NUSK"; }

  // Every file and folder under `root` by its relative path, with each file's bytes ("<dir>" for a
  // folder); the data folder's lock file left out.
  static std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == ".lock") continue;
      out[fs::relative(it->path(), root).string()] = it->is_directory() ? "<dir>" : read(it->path());
    }
    return out;
  }

  // Copies of the data folder as a crash at chosen moments leaves it, put back one at a time.
  class Snapshots {
   public:
    Snapshots(fs::path data, fs::path store) : data_(std::move(data)), store_(std::move(store)) {
      fs::remove_all(store_);
      fs::create_directories(store_);
    }
    void take(std::string moment) {
      moments_.push_back(std::move(moment));
      fs::copy(data_, store_ / std::to_string(moments_.size()), fs::copy_options::recursive);
    }
    const std::vector<std::string>& moments() const { return moments_; }
    // The data folder as it was at moment `i` (counting from 0).
    void restore(size_t i) const {
      fs::remove_all(data_);
      fs::copy(store_ / std::to_string(i + 1), data_, fs::copy_options::recursive);
    }

   private:
    fs::path data_, store_;
    std::vector<std::string> moments_;
  };
  Snapshots snapshots() const { return Snapshots(nusk(), home_ / "snapshots"); }

  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path home_;

 private:
  std::optional<std::string> saved_home_;
};

}  // namespace nusk_test
