#pragma once
// A fresh temporary folder used as HOME for the length of one test, removed afterwards.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/files.hpp"
#include "core/songs.hpp"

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
    nusk_core::songs::set_delete_step_hook_for_tests({});
    if (saved_home_)
      ::setenv("HOME", saved_home_->c_str(), 1);
    else
      ::unsetenv("HOME");
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  fs::path nusk() const { return home_ / "NUSK"; }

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
