// The initial state of a new connection with a client that stops taking frames: the library lock
// is not held while frames go out, so library requests are not held up by that client.
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/paths.hpp"
#include "core/setlists.hpp"
#include "core/songs.hpp"
#include "support/temp_home.hpp"
#include "show/state_test_support.hpp"
#include "server/remote/initial_state.hpp"

namespace {

using namespace std::chrono_literals;
namespace kit = nusk_ws_server::kit;
namespace songs = nusk_core::songs;
using SM = nusk_ws_server::protocol::ServerMessage;

// Takes frames at once, except the second one (the first after the mix), on which it stalls until
// released, as a client whose socket stopped draining would.
class StallingSender : public nusk_ws_server::WsSender {
 public:
  kit::Task<bool> send_text(std::shared_ptr<const std::string> text) override {
    size_t n;
    {
      std::lock_guard l(m_);
      texts_.push_back(*text);
      n = texts_.size();
    }
    if (n == 2) {
      stalled_.set_value();
      co_await release_rx_.wait();
    }
    co_return true;
  }
  kit::Task<bool> send_binary(std::shared_ptr<const std::vector<uint8_t>>) override { co_return true; }

  std::future<void> stalled() { return stalled_.get_future(); }
  void release() {
    if (release_tx_) std::move(*release_tx_).send(kit::Unit{});
    release_tx_.reset();
  }
  std::vector<std::string> texts() {
    std::lock_guard l(m_);
    return texts_;
  }

 private:
  std::mutex m_;
  std::vector<std::string> texts_;
  std::promise<void> stalled_;
  std::optional<kit::SignalSender> release_tx_;
  kit::SignalReceiver release_rx_ = [this] {
    auto [tx, rx] = kit::signal();
    release_tx_.emplace(std::move(tx));
    return std::move(rx);
  }();
};

using InitialState = nusk_test::TempHome;

TEST_F(InitialState, AClientThatStopsTakingFramesDoesNotHoldUpTheLibrary) {
  songs::Song song;
  song.id = "song-1";
  song.name = "Opener";
  song.created_at = song.updated_at = "2026-01-01T00:00:00Z";
  ASSERT_TRUE(songs::save_song(song));
  ASSERT_TRUE(songs::save_named_setlist({"Gig", {"song-1"}, "song-1"}));
  ASSERT_TRUE(nusk_core::paths::write_last_setlist("Gig"));
  auto rig = nusk_test::make_state();

  nusk_ws_server::Connections connections;
  StallingSender sender;
  auto stalled = sender.stalled();
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, nusk_ws_server::send_initial_state(*rig.state, connections, sender, true),
                                    boost::asio::use_future);
  std::thread runner([&] { io.run(); });
  const bool did_stall = stalled.wait_for(10s) == std::future_status::ready;
  // While the client takes no frame, a library request can take the song index at once.
  const bool index_free = did_stall && rig.state->song_index.try_lock().has_value();
  sender.release();
  const bool finished = done.wait_for(10s) == std::future_status::ready;
  runner.join();

  EXPECT_TRUE(did_stall);
  EXPECT_TRUE(index_free);
  ASSERT_TRUE(finished);
  EXPECT_TRUE(done.get());
  const auto texts = sender.texts();
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_EQ(texts[1], nusk_ws_server::protocol::serialize_msg(SM{SM::SetlistLoaded{"Gig"}}));
  EXPECT_EQ(texts[2], nusk_ws_server::protocol::serialize_msg(SM{SM::SongLoaded{"song-1", "Opener"}}));
}

}  // namespace
