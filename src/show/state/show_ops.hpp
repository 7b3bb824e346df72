#pragma once
// The show-operations lock: one change at a time to what the show runs and what the library
// stores for it.
//
// Held for the whole of every operation that changes which song is active or writes a song's
// file or folder: song and setlist loads, every auto-save, saving the running state into a song,
// creating, duplicating, renaming and deleting songs, replacing the current setlist (it names the
// active song), the write-back of a song whose old absolute paths were rewritten when it was read,
// POST /api/config (it writes the running settings and mix that a load writes), the uploads
// (from the check that the song they arrived for is still the active one to the file in its
// folder and, for a regions list, the running regions; the body is received before, outside it)
// and the regions' removal. So every change of the running settings is made under it, and a
// settings post that checks the settings it was read from against the running ones, and stores its
// own, does both as one step.
// So an auto-save never runs between a load's first settings change and its switch of the active
// song, and every write finds the song where it read it: a deleted song is never written or
// registered again, a renamed one is stored once, under its new name, and an upload lands in the
// folder its song has, or nowhere.
//
// Never taken by what must act at once: Stop, Play, Record and Panic, meters, positions, mix
// messages, the audio-management loop. Only the auto-save that follows a Stop or a Panic takes
// it, and passes over while an operation that waits on the engine (a load, a settings post) holds
// it or waits for it: a load saves the song it leaves, and the running settings stay in memory
// until the next save. It is taken before any other lock of the state and never while one is
// held, and its holders send nothing on the network (a broadcast only queues).
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "kit/lock.hpp"

namespace nusk_ws_server {

// What only the holder of the show-operations lock reads or changes.
struct ShowRecord {
  // Start-up has applied no song (it could neither read the active song nor create the default
  // one): the running settings are start-up's own and belong to no song. The auto-save writes them
  // nowhere, and says so once.
  struct NotKnownYet {};
  // The song whose settings run was deleted: they are nobody's. Their files are still looked for in
  // the folder of the song's name (a delete without its files keeps them there).
  struct Deleted {
    std::string name;
  };
  // Whose settings and mix run now: not known yet, the id of the song applied last (set by whoever
  // applies a song: loads, the start-up restore or its default song), or deleted (set by the
  // song's delete). The auto-save writes into this song, whatever the setlist's active song is.
  std::variant<NotKnownYet, std::string, Deleted> running_song;
  // The first auto-save while the running song was not known yet has told every client.
  bool told_not_known = false;

  // The song the running settings belong to: the running song; nothing while that is not known yet
  // (a song the setlist names active keeps what it stores until it is loaded) or once it was
  // deleted.
  std::optional<std::string> settings_song() const {
    if (const auto* id = std::get_if<std::string>(&running_song)) return *id;
    return std::nullopt;
  }
};

class ShowOperations {
 public:
  // The held lock; released when destroyed (or by unlock()).
  class Guard {
   public:
    ShowRecord& operator*() const { return *guard_; }
    ShowRecord* operator->() const { return guard_.operator->(); }
    void unlock() {
      // What the holder leaves is published before the next holder can change it.
      if (ops_ && guard_.operator->()) ops_->publish(guard_->settings_song());
      ops_ = nullptr;
      guard_.unlock();
      if (engine_waits_) engine_waits_->fetch_sub(1, std::memory_order_acq_rel);
      engine_waits_ = nullptr;
    }
    Guard(Guard&& o) noexcept
        : guard_(std::move(o.guard_)),
          engine_waits_(std::exchange(o.engine_waits_, nullptr)),
          ops_(std::exchange(o.ops_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() { unlock(); }

   private:
    friend class ShowOperations;
    Guard(kit::Mutex<ShowRecord>::Guard g, std::atomic<int>* engine_waits, ShowOperations* ops)
        : guard_(std::move(g)), engine_waits_(engine_waits), ops_(ops) {}
    kit::Mutex<ShowRecord>::Guard guard_;
    std::atomic<int>* engine_waits_;
    ShowOperations* ops_;
  };

  // The song the running settings belong to (ShowRecord::settings_song) as the last holder of the
  // lock left it, for whoever hands the settings out without taking the lock (a GET, a WebSocket
  // query): the tag they go out with names it. While an operation holds the lock it is the song
  // before that operation.
  std::optional<std::string> settings_song() const {
    std::lock_guard lock(published_mu_);
    return published_;
  }

  // For any show operation.
  kit::Task<Guard> lock() {
    auto g = co_await record_.lock();
    co_return Guard(std::move(g), nullptr, this);
  }

  // For an operation that waits on the engine while it holds the lock (a song or setlist load, a
  // settings post): from now until it releases the lock, the auto-save of a Stop passes over.
  kit::Task<Guard> lock_waiting_on_engine() {
    EngineWait wait(engine_waits_);
    auto g = co_await record_.lock();
    co_return Guard(std::move(g), wait.release(), this);
  }

  // For the auto-save that follows a Stop or a Panic: the lock, or nothing while an operation
  // that waits on the engine holds it or waits for it.
  kit::Task<std::optional<Guard>> lock_unless_engine_waits() {
    if (engine_waits_.load(std::memory_order_acquire) > 0) co_return std::nullopt;
    auto g = co_await record_.lock();
    co_return Guard(std::move(g), nullptr, this);
  }

 private:
  // Counts one operation that waits on the engine until released to the guard (or dropped).
  class EngineWait {
   public:
    explicit EngineWait(std::atomic<int>& n) : n_(&n) { n.fetch_add(1, std::memory_order_acq_rel); }
    EngineWait(const EngineWait&) = delete;
    EngineWait& operator=(const EngineWait&) = delete;
    ~EngineWait() {
      if (n_) n_->fetch_sub(1, std::memory_order_acq_rel);
    }
    std::atomic<int>* release() { return std::exchange(n_, nullptr); }

   private:
    std::atomic<int>* n_;
  };

  void publish(std::optional<std::string> song) {
    std::lock_guard lock(published_mu_);
    published_ = std::move(song);
  }

  // Held across its holders' disk writes (song files, the setlist, .auth.json: unbounded on a
  // stalled disk) and a restart's wait (at most 10 s); never across a network send.
  kit::Mutex<ShowRecord> record_;
  std::atomic<int> engine_waits_{0};
  // Held only while published_ is copied or replaced: across no I/O and no wait for another lock.
  mutable std::mutex published_mu_;
  std::optional<std::string> published_;  // see settings_song()
};

}  // namespace nusk_ws_server
