// A page from elsewhere on this computer (invariant 9): requests from this computer, on loopback
// and (when it has one) to its network address from that same address, that carry a foreign
// Origin ("http://evil.example") or a Host naming another DNS name (a rebinding page,
// "rebind.evil.example:3001"): the deletion of a song, a song creation and a settings post, and
// with access control off a WebSocket upgrade and a CORS preflight. With access control off each
// is refused with 403 (the preflight allows no such origin); with it on the page is another
// device without a token, refused with 401 (its upgrade would knock, and its preflight is
// answered as another device's is, so neither is sent). None changes the library or the running
// settings. Then a chunked request whose trailer passes its byte bound in a few long fields, from
// the phones' side (or loopback, as the engineer, under access control): refused with 400,
// nothing created; and heads and trailers of thousands of fields (fields.cpp). Meanwhile the
// band's devices go on.
#include <fmt/format.h>

#include "core/json/json.hpp"
#include "core/library_json.hpp"
#include "core/songs.hpp"
#include "core/text.hpp"
#include "core/types.hpp"
#include "server/http/text.hpp"
#include "soak/soak.hpp"

namespace nusk_soak {

namespace {

constexpr double kBound = 10;
constexpr const char* kEvilOrigin = "http://evil.example";
constexpr const char* kRebindHost = "rebind.evil.example:3001";
// A trailer over its byte bound in few fields (its bytes alone refuse it): 16 of 1100 bytes.
constexpr size_t kLongTrailerFields = 16;
constexpr size_t kLongTrailerField = 1100;

// How the page shows itself: its Host and Origin lines.
struct Disguise {
  const char* what;
  std::string lines;    // the request's Host (and Origin) header lines
  std::string origin;   // the Origin a preflight names
};

// One request on a connection of its own from `address` to that same address (this computer,
// whichever address it is), written as given; the answer with its headers.
HttpResult send_raw(const std::string& address, const std::string& bytes) {
  RawConnection c(address, address);
  HttpResult out;
  if (!c.send(bytes)) return out;
  std::tie(out.status, out.body) = c.answer(kBound);
  const std::string& head = c.head();
  for (size_t at = head.find("\r\n"); at != std::string::npos;) {
    const size_t end = head.find("\r\n", at + 2);
    const std::string line = head.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
    if (const size_t colon = line.find(':'); colon != std::string::npos) {
      const size_t value = line.find_first_not_of(' ', colon + 1);
      out.headers.emplace_back(nusk_ws_server::http::ascii_lower(std::string_view(line).substr(0, colon)),
                               value == std::string::npos ? std::string() : line.substr(value));
    }
    at = end;
  }
  return out;
}

std::string http(const std::string& method, const std::string& target, const std::string& lines,
                 const std::string& body = {}, const std::string& more = {}, const std::string& connection = "close") {
  std::string r = method + " " + target + " HTTP/1.1\r\n" + lines + more + "Connection: " + connection + "\r\n";
  if (!body.empty()) r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}


}  // namespace

void Run::page_from_elsewhere() {
  // As a device acts (the checks come between the operations, never in them).
  std::shared_lock q(quiesce, std::defer_lock);
  if (!q.try_lock_for(std::chrono::seconds(20)) || stopping.load()) return;
  const uint64_t n = ++names;
  auto refused = [&](const std::string& what, const HttpResult& s, int want, Symptom symptom) {
    log(fmt::format("elsewhere {} -> {} {}", what, s.status, s.body.substr(0, 80)));
    count_check(9);
    if (s.status != want)
      add_break(9, symptom, fmt::format("{} answered {} {} (it must be refused with {})", what, s.status,
                                        s.body.substr(0, 80), want));
  };
  auto song_names = [&] {
    std::set<std::string> out;
    const auto r = rest("check", request("GET", "/api/songs"), kBound);
    if (const auto metas = answer_as<std::vector<nusk_core::songs::SongMeta>>(r))
      for (const auto& m : *metas) out.insert(m.name);
    return out;
  };

  // The page, on loopback and at this computer's own address.
  [&] {
    // The song the page tries to delete, made for it: the soak's model (and so the devices) hears
    // of it, and of what the page made all the same, once the page is done.
    const HttpResult made =
        rest("soak", request("POST", "/api/songs", new_song_body(fmt::format("Bait {}", n))), kBound);
    const auto bait = answer_as<nusk_core::songs::Song>(made);
    if (!bait) return;
    std::vector<HttpResult> songs_made = {made};
    const auto cfg_got = rest("soak", request("GET", "/api/config"), kBound);
    auto cfg = nusk_core::json::parse<nusk_core::types::ServerConfig>(cfg_got.body);
    // Where the page runs: on loopback, and at this computer's network address from that address.
    std::vector<std::string> addresses = {kLoopback};
    if (const std::string own = network_address(); own != kLoopback) {
      addresses.push_back(own);
    } else {
      log("this computer has no network address: the page that reaches it by its own address is left out");
    }
    const int want = access_ ? 401 : 403;
    std::vector<std::string> names_tried;
    for (const std::string& address : addresses) {
      const std::string own_host = "Host: " + address + ":3001\r\n";
      const Disguise disguises[] = {
          {"with a foreign Origin", own_host + "Origin: " + kEvilOrigin + "\r\n", kEvilOrigin},
          {"with a rebinding Host", std::string("Host: ") + kRebindHost + "\r\n", std::string("http://") + kRebindHost},
      };
      for (const auto& d : disguises) {
        const std::string what = fmt::format("{} to {}", d.what, address);
        const std::string name = fmt::format("Elsewhere {}-{}", n, names_tried.size() + 1);
        names_tried.push_back(name);
        const std::string target = "/api/songs/" + bait->id;
        refused(fmt::format("DELETE of '{}' {}", bait->name, what),
                send_raw(address, http("DELETE", target + "?delete_files=true", d.lines)), want,
                Symptom::RequestFromElsewhereServed);
        const HttpResult created = send_raw(address, http("POST", "/api/songs", d.lines, new_song_body(name)));
        refused(fmt::format("POST /api/songs {}", what), created, want, Symptom::RequestFromElsewhereServed);
        songs_made.push_back(created);
        if (cfg.ok() && !cfg->channel_names.empty()) {
          auto changed = *cfg;
          changed.channel_names[0] = name;
          refused(fmt::format("POST /api/config {}", what),
                  send_raw(address, http("POST", "/api/config", d.lines, nusk_core::json::to_string(changed))), want,
                  Symptom::RequestFromElsewhereServed);
        }
        if (access_) continue;
        const HttpResult upgrade = send_raw(
            address, http("GET", "/ws", d.lines, {},
                          "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: "
                          "dGhlIHNhbXBsZSBub25jZQ==\r\n",
                          "Upgrade"));
        refused(fmt::format("GET /ws (an upgrade) {}", what), upgrade, 403, Symptom::RequestFromElsewhereServed);
        // The preflight of a DELETE: whatever its status, it allows no page of that origin.
        const std::string host_line = d.lines.substr(0, d.lines.find("\r\n") + 2);
        const HttpResult preflight = send_raw(
            address, http("OPTIONS", target, host_line, {},
                          "Origin: " + d.origin + "\r\nAccess-Control-Request-Method: DELETE\r\n"));
        const std::string allowed = preflight.header("access-control-allow-origin").value_or("");
        log(fmt::format("elsewhere CORS preflight of a DELETE {} -> {}{}", what, preflight.status,
                        allowed.empty() ? "" : ", allowing " + allowed));
        count_check(9);
        if (allowed == "*" || allowed == d.origin)
          add_break(9, Symptom::PreflightAllowsElsewhere,
                    fmt::format("the CORS preflight of a DELETE {} answered {} allowing the origin '{}'", what,
                                preflight.status, allowed));
      }
    }
    // Nothing of it was done: the bait is there with its folder, no song and no channel of those names.
    count_check(9);
    const bool listed = rest("check", request("GET", "/api/songs/" + bait->id), kBound).status == 200;
    const bool folder = fs::exists(home / "NUSK" / "songs" / nusk_core::paths::sanitize_name(bait->name));
    for (const auto& answer : songs_made) note_new_song(model, answer);
    if (!listed || !folder) {
      if (!listed) model.mark_deleted(bait->id, !folder);
      add_break(9, Symptom::RefusedRequestActed,
                fmt::format("a page from elsewhere deleted '{}' ({}listed, its folder {})", bait->name,
                            listed ? "still " : "no longer ", folder ? "there" : "gone"));
    }
    const auto now_named = song_names();
    const auto running = rest("check", request("GET", "/api/config"), kBound);
    for (const auto& name : names_tried) {
      if (now_named.count(name))
        add_break(9, Symptom::RefusedRequestActed, fmt::format("a page from elsewhere created the song '{}'", name));
      if (running.body.find('"' + name + '"') != std::string::npos)
        add_break(9, Symptom::RefusedRequestActed,
                  fmt::format("a page from elsewhere named a channel '{}' in the running settings", name));
    }
  }();

  // A trailer past its byte bound, from the phones' side (a phone without a token could not send
  // a body under access control: there it comes from the engineer).
  const std::string address = access_ ? std::string(kLoopback) : network_address();
  const std::string name = fmt::format("Trailer {}", n);
  const std::string body = new_song_body(name);
  std::string req = "POST /api/songs HTTP/1.1\r\nHost: " + address +
                    ":3001\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
                    fmt::format("{:x}\r\n", body.size()) + body + "\r\n0\r\n";
  std::string fields;
  for (size_t i = 0; i < kLongTrailerFields; ++i)
    fields += fmt::format("X-Trailer-{:02}: {}\r\n", i, std::string(kLongTrailerField - 17, 't'));
  RawConnection c(address);
  HttpResult trailer;
  if (c.send(req + fields + "\r\n")) std::tie(trailer.status, trailer.body) = c.answer(kBound);
  refused(fmt::format("a chunked POST /api/songs from {} with a trailer over its byte bound ({} fields, {} bytes)",
                      address, kLongTrailerFields, fields.size()),
          trailer, 400, Symptom::OversizedTrailerServed);
  note_new_song(model, trailer);
  count_check(9);
  if (song_names().count(name))
    add_break(9, Symptom::RefusedRequestActed,
              fmt::format("a chunked request with an oversized trailer created the song '{}'", name));

  many_fields(*this, n);
}

}  // namespace nusk_soak
