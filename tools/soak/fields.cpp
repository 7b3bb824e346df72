// Heads and trailers of thousands of fields from the phones' side (invariant 9): a song creation, a
// settings post and a WebSocket upgrade whose heads hold thousands of one-letter fields within the
// byte bound of a head, or just one field past the field bound; and a chunked song creation whose
// trailer holds thousands of them within the byte bound of a trailer. Each is refused with 400 and
// its connection closed by the program (a trailer from the engineer under access control, where a
// phone without a token could send no body), and none changes the library or the running settings.
#include <fmt/format.h>

#include <set>
#include <string>

#include "core/json/json.hpp"
#include "core/songs.hpp"
#include "core/types.hpp"
#include "soak/soak.hpp"

namespace nusk_soak {

namespace {

constexpr double kBound = 10;
constexpr size_t kFieldBound = 100;     // what the program takes in a head or a trailer
constexpr size_t kTinyBytes = 16000;    // of one-letter fields: 4,000, within the 16 KiB bounds

// Field lines of four bytes ("a:\r\n"), `bytes` of them.
std::string tiny_fields(size_t bytes) {
  std::string out;
  while (out.size() + 4 <= bytes) out += "a:\r\n";
  return out;
}

// `n` field lines "X-Field-<i>: v".
std::string fields(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += fmt::format("X-Field-{}: v\r\n", i);
  return out;
}

struct Refusal {
  HttpResult answer;
  bool closed = false;  // the program closed the connection after its answer
};

// Sends `bytes` from `address` on a connection the client keeps open, and reads the answer and
// whether the program closed the connection after it.
Refusal send_and_watch(const std::string& address, const std::string& bytes) {
  RawConnection c(address);
  Refusal r;
  if (!c.send(bytes)) return r;
  std::tie(r.answer.status, r.answer.body) = c.answer(kBound);
  r.closed = r.answer.answered() && c.read_until([] { return false; }, kBound);
  return r;
}

}  // namespace

void many_fields(Run& run, uint64_t n) {
  const std::string phone = network_address();
  if (phone == kLoopback)
    run.log("this computer has no network address: the heads of many fields come from loopback, as this computer's "
            "(which they are refused from all the same)");
  const std::string host = "Host: " + phone + ":3001\r\n";
  auto refused = [&](const std::string& what, const Refusal& r, Symptom symptom) {
    const HttpResult& a = r.answer;
    run.log(fmt::format("fields {} -> {} {}{}", what, a.status, a.body.substr(0, 80), r.closed ? ", closed" : ""));
    run.count_check(9);
    if (a.status != 400 || !r.closed)
      run.add_break(9, symptom,
                    fmt::format("{} answered {} {}{} (it must be refused with 400 and closed)", what, a.status,
                                a.body.substr(0, 80), r.closed ? "" : ", its connection left open"));
    note_new_song(run.model, a);  // what a song creation served all the same made
  };
  auto json_post = [&](const std::string& target, const std::string& head_fields, const std::string& body) {
    return "POST " + target + " HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + head_fields + "\r\n" + body;
  };

  const std::string created = fmt::format("Fields {}-1", n);
  refused(fmt::format("POST /api/songs from {} with a head of {} tiny fields", phone, kTinyBytes / 4),
          send_and_watch(phone, json_post("/api/songs", tiny_fields(kTinyBytes), new_song_body(created))),
          Symptom::ManyFieldHeadServed);

  const std::string channel = fmt::format("Fields {}-2", n);
  const auto cfg_got = run.rest("check", request("GET", "/api/config"), kBound);
  if (auto cfg = nusk_core::json::parse<nusk_core::types::ServerConfig>(cfg_got.body);
      cfg.ok() && !cfg->channel_names.empty()) {
    cfg->channel_names[0] = channel;
    refused(fmt::format("POST /api/config from {} with a head of {} fields", phone, kFieldBound + 1),
            send_and_watch(phone, json_post("/api/config", fields(kFieldBound - 2), nusk_core::json::to_string(*cfg))),
            Symptom::ManyFieldHeadServed);
  }

  refused(fmt::format("GET /ws (an upgrade) from {} with a head of {} tiny fields", phone, kTinyBytes / 4),
          send_and_watch(phone, "GET /ws?scope=stage HTTP/1.1\r\n" + host +
                                    "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
                                    tiny_fields(kTinyBytes) + "\r\n"),
          Symptom::ManyFieldHeadServed);

  // The trailer: from the phones' side, or from the engineer under access control.
  const std::string from = run.access_on() ? std::string(kLoopback) : phone;
  const std::string trailed = fmt::format("Fields {}-3", n);
  const std::string body = new_song_body(trailed);
  const Refusal trailer = send_and_watch(
      from, "POST /api/songs HTTP/1.1\r\nHost: " + from +
                ":3001\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
                fmt::format("{:x}\r\n", body.size()) + body + "\r\n0\r\n" + tiny_fields(kTinyBytes) + "\r\n");
  refused(fmt::format("a chunked POST /api/songs from {} with a trailer of {} tiny fields", from, kTinyBytes / 4),
          trailer, Symptom::OversizedTrailerServed);

  // Nothing of it was done.
  run.count_check(9);
  std::set<std::string> named;
  if (const auto metas =
          answer_as<std::vector<nusk_core::songs::SongMeta>>(run.rest("check", request("GET", "/api/songs"), kBound)))
    for (const auto& m : *metas) named.insert(m.name);
  for (const auto& name : {created, trailed})
    if (named.count(name))
      run.add_break(9, Symptom::RefusedRequestActed,
                    fmt::format("a request of many fields created the song '{}'", name));
  if (run.rest("check", request("GET", "/api/config"), kBound).body.find('"' + channel + '"') != std::string::npos)
    run.add_break(9, Symptom::RefusedRequestActed,
                  fmt::format("a request of many fields named a channel '{}' in the running settings", channel));
}

}  // namespace nusk_soak
