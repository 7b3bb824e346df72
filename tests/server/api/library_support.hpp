/*
 * Lets tests send requests straight into the router, without a socket, and compare the answers
 * with what is on disk. A test calls start() first: it creates the state, the routes and the
 * message receiver, and the request and message helpers dereference these without a check. The
 * helpers for songs and setlists go through the routes and so give the server's view, while tree()
 * and read() look at the files themselves.
 */
#pragma once
// The library routes over the real router in memory, on a server state built inside a temporary
// HOME: requests, the messages clients would receive, and a byte-exact picture of the data folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "server/http/http_support.hpp"
#include "core/json/json.hpp"
#include "core/setlists.hpp"
#include "core/songs.hpp"
#include "support/temp_home.hpp"
#include "show/state_test_support.hpp"
#include "server/api/library.hpp"
#include "server/http/router.hpp"

namespace nusk_test_library_api {

namespace fs = std::filesystem;
using nusk_core::songs::Setlist;
using nusk_core::songs::Song;
using nusk_core::songs::SongMeta;
using nusk_ws_server::http::Response;

class LibraryApi : public nusk_test::TempHome {
 public:
  using TempHome::read;
  // Builds the server state (which reads the library as it stands) and the router over it.
  void start(nusk_core::types::ServerConfig cfg = nusk_test::test_config(),
             nusk_core::audio_types::MixerState mix = {}) {
    // Files that the server should know from the beginning have to be written before this line.
    rig_ = nusk_test::make_state(std::move(cfg), std::move(mix));
    router_ = std::make_unique<nusk_ws_server::http::Router>();
    nusk_ws_server::api::bind_library_routes(*router_, rig_->state);
    // Subscribing comes last, so messages() does not return anything that was sent while the state
    // was built.
    rx_.emplace(rig_->state->broadcast_tx.subscribe());
  }

  nusk_ws_server::ServerState& state() { return *rig_->state; }
  nusk_ws_server::SharedState shared_state() { return rig_->state; }
  nusk_ws_server::http::Router& router() { return *router_; }

  static nusk_ws_server::http::Request request(std::string method, std::string target, std::string body = {}) {
    auto req = nusk_test_http::make_request(std::move(method), std::move(target));
    // A request without a body gets no content type either, as with a save or a delete.
    if (!body.empty()) {
      req.headers.emplace_back("content-type", "application/json");
      req.body = std::move(body);
    }
    return req;
  }

  Response call(std::string method, std::string target, std::string body = {}) {
    // Returns only when the handler has finished, so the next call sees all that this one changed.
    return nusk_test_http::run_sync(router_->handle(request(std::move(method), std::move(target), std::move(body))));
  }

  // The requests handled at the same time on four threads; the responses in request order.
  std::vector<Response> call_together(const std::vector<nusk_ws_server::http::Request>& reqs) {
    boost::asio::io_context ioc;
    // Sized in advance, so each completion writes to its own slot and the threads need no lock.
    std::vector<Response> out(reqs.size());
    for (size_t i = 0; i < reqs.size(); ++i)
      boost::asio::co_spawn(ioc, router_->handle(reqs[i]), [&out, i](std::exception_ptr e, Response r) {
        // An exception in a handler becomes a test failure, and the slot takes whatever response
        // came with it.
        EXPECT_FALSE(e);
        out[i] = std::move(r);
      });
    std::vector<std::thread> threads;
    // The requests were only queued so far and start when the threads enter run(). It returns once
    // no work is left, so joining the threads also waits for every response.
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { ioc.run(); });
    for (auto& t : threads) t.join();
    return out;
  }

  // The texts broadcast since the last call.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (;;) {
      auto r = rx_->try_recv();
      if (r.status != decltype(r)::Status::Ok) break;
      // Messages that are not text are taken from the queue and dropped.
      if (auto* t = r.value->as_text()) out.push_back(*t->text);
    }
    return out;
  }
  // The "type" of each message.
  std::vector<std::string> message_types() {
    std::vector<std::string> out;
    // This empties the same queue, so a call to messages() afterwards does not return these texts
    // again.
    for (const auto& m : messages()) {
      auto pos = m.find("\"type\":\"");
      if (pos == std::string::npos) continue;
      // Skips the 8 characters of the search text. In {"type":"ConfigChanged"} the match is at 1,
      // the value starts at 9 and the closing quote is at 22, which gives 13 characters.
      pos += 8;
      out.push_back(m.substr(pos, m.find('"', pos) - pos));
    }
    return out;
  }

  // to_string() adds the quotes and escapes the name, so any quotes inside it keep the body valid.
  static std::string json_name(const std::string& name) { return "{\"name\":" + nusk_core::json::to_string(name) + "}"; }

  Song create_song(const std::string& name) {
    auto r = call("POST", "/api/songs", json_name(name));
    EXPECT_EQ(r.status, 200) << r.body;
    auto song = nusk_core::songs::song_from_json(r.body);
    EXPECT_TRUE(song.ok()) << r.body;
    // gtest's ASSERT macros cannot be used in a function that returns a value, so a failure is
    // recorded and an empty song is returned.
    return song.ok() ? *song : Song{};
  }

  Setlist current() {
    auto r = call("GET", "/api/setlists/current");
    EXPECT_EQ(r.status, 200);
    auto s = nusk_core::songs::setlist_from_json(r.body);
    EXPECT_TRUE(s.ok()) << r.body;
    return s.ok() ? *s : Setlist{};
  }

  std::vector<std::string> listed_song_names() {
    auto r = call("GET", "/api/songs");
    EXPECT_EQ(r.status, 200);
    auto metas = nusk_core::json::parse<std::vector<SongMeta>>(r.body);
    EXPECT_TRUE(metas.ok()) << r.body;
    std::vector<std::string> names;
    if (metas.ok())
      for (const auto& m : *metas) names.push_back(m.name);
    // Keeps the order of the answer, which the sorting test depends on.
    return names;
  }

  // Every file and folder under the data folder with the file's bytes, links as their targets.
  std::map<std::string, std::string> tree() const {
    // The map sorts by path, so two pictures compare equal whatever order the directory is read
    // in.
    std::map<std::string, std::string> out;
    if (!fs::exists(nusk())) return out;
    for (auto it = fs::recursive_directory_iterator(nusk()); it != fs::recursive_directory_iterator(); ++it) {
      const std::string rel = fs::relative(it->path(), nusk()).string();
      // Links are tested first, because is_directory() follows them and would record a link to a
      // folder as a plain folder.
      if (it->is_symlink())
        out[rel] = "link:" + fs::read_symlink(it->path()).string();
      else if (it->is_directory())
        out[rel] = "<dir>";
      else
        out[rel] = read(it->path());
    }
    return out;
  }

  fs::path songs() const { return nusk() / "songs"; }
  fs::path setlists() const { return nusk() / "setlists"; }

 private:
  // Members are destroyed in reverse order, so the receiver and the router go before the state
  // they were built on.
  std::optional<nusk_test::StateRig> rig_;
  std::unique_ptr<nusk_ws_server::http::Router> router_;
  std::optional<nusk_ws_server::BroadcastRx> rx_;
};

}  // namespace nusk_test_library_api
