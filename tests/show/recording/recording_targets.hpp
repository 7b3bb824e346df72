#pragma once
// Files for the recording writer's tests, each over a real file: one whose disk fills up, one
// whose disk stalls until the test lets it go on, one that counts its syncs.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/files.hpp"
#include "show/recording/recording_writer.hpp"

namespace nusk_test {

// Passes every call to the file it wraps.
class WrappedTarget : public nusk_ws_server::RecordingTarget {
 public:
  explicit WrappedTarget(std::unique_ptr<nusk_ws_server::RecordingTarget> inner) : inner_(std::move(inner)) {}
  Appended append(std::span<const std::byte> b) override { return inner_->append(b); }
  nusk_core::Status write_at(uint64_t o, std::span<const std::byte> b) override { return inner_->write_at(o, b); }
  nusk_core::Status truncate(uint64_t s) override { return inner_->truncate(s); }
  nusk_core::Status sync() override { return inner_->sync(); }
  nusk_core::Status close() override { return inner_->close(); }

 protected:
  std::unique_ptr<nusk_ws_server::RecordingTarget> inner_;
};

// A file whose disk fills up after `budget` bytes; patching the header and cutting the file still
// work, as they do on a full disk (no new blocks are needed).
class FillingTarget final : public WrappedTarget {
 public:
  FillingTarget(std::unique_ptr<nusk_ws_server::RecordingTarget> inner, size_t budget,
                std::atomic<int>* appends = nullptr)
      : WrappedTarget(std::move(inner)), budget_(budget), appends_(appends) {}
  Appended append(std::span<const std::byte> bytes) override {
    if (appends_) ++*appends_;
    const size_t n = std::min(bytes.size(), budget_);
    Appended a = inner_->append(bytes.first(n));
    budget_ -= a.written;
    if (!a.error && a.written < bytes.size()) a.error = nusk_core::paths::io_error(ENOSPC);
    return a;
  }

 private:
  size_t budget_;
  std::atomic<int>* appends_;
};

// Where stalled files wait until the test opens it.
struct StallGate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  bool reached = false;  // a write is waiting
  void release() {
    {
      std::lock_guard l(mu);
      open = true;
    }
    cv.notify_all();
  }
  bool wait_reached(std::chrono::milliseconds bound) {
    std::unique_lock l(mu);
    return cv.wait_for(l, bound, [&] { return reached; });
  }
};

// A file whose header goes through and whose first samples meet a stalled disk.
class StallingTarget final : public WrappedTarget {
 public:
  StallingTarget(std::unique_ptr<nusk_ws_server::RecordingTarget> inner, StallGate& gate)
      : WrappedTarget(std::move(inner)), gate_(gate) {}
  Appended append(std::span<const std::byte> b) override {
    if (appends_++ > 0) {
      std::unique_lock l(gate_.mu);
      gate_.reached = true;
      gate_.cv.notify_all();
      gate_.cv.wait(l, [&] { return gate_.open; });
    }
    return inner_->append(b);
  }

 private:
  StallGate& gate_;
  int appends_ = 0;
};

// A file that counts its syncs.
class CountingTarget final : public WrappedTarget {
 public:
  CountingTarget(std::unique_ptr<nusk_ws_server::RecordingTarget> inner, std::atomic<int>& syncs)
      : WrappedTarget(std::move(inner)), syncs_(syncs) {}
  nusk_core::Status sync() override {
    ++syncs_;
    return inner_->sync();
  }

 private:
  std::atomic<int>& syncs_;
};

// An opener that wraps every file (or those `pick` chooses) with `wrap`.
template <class Wrap, class Pick>
nusk_ws_server::TargetOpener wrapping_opener(Wrap wrap, Pick pick) {
  return [wrap, pick](const std::filesystem::path& p) {
    nusk_ws_server::OpenOutcome o = nusk_ws_server::open_exclusive_file(p);
    if (o.target && pick(p)) o.target = wrap(std::move(o.target));
    return o;
  };
}

}  // namespace nusk_test
