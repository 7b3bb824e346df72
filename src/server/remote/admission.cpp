#include "server/remote/admission.hpp"

#include <charconv>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/ids.hpp"
#include "core/log.hpp"

namespace nusk_ws_server {

namespace asio = boost::asio;
using nusk_core::LogLevel;
using nusk_core::logf;
using protocol::ServerMessage;

namespace {

std::string bus_debug(const std::optional<uint64_t>& bus) {
  return bus ? fmt::format("Some({})", *bus) : std::string("None");
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// An unsigned 64-bit decimal: digits only, one leading '+' allowed.
std::optional<uint64_t> parse_index(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string new_connection_id() {
  auto id = nusk_core::ids::new_uuid_v4();
  if (id.ok()) return std::move(id).value();
  // The random source failed: fall back to a fixed pattern made unique by a counter.
  static std::atomic<uint64_t> n{0};
  return fmt::format("00000000-0000-4000-8000-{:012x}", n.fetch_add(1) + 1);
}

// Waits for the engineer's answer and wakes the gate with it.
kit::Task<void> await_decision(kit::OneshotReceiver<bool> rx, std::shared_ptr<std::optional<bool>> out,
                               kit::detail::WakeSlotPtr slot) {
  auto v = co_await rx.wait();
  *out = v;
  slot->wake(kit::detail::WakeSlot::kWoken);
}

}  // namespace

std::string bus_slug(std::string_view name) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  u.toLower(icu::Locale::getRoot());
  std::string lower;
  u.toUTF8String(lower);
  std::string out;
  bool pending_sep = false;
  for (char c : lower) {
    if (is_ascii_alnum(c)) {
      if (pending_sep && !out.empty()) out += '-';
      pending_sep = false;
      out += c;
    } else {
      pending_sep = true;
    }
  }
  return out;
}

std::optional<uint64_t> resolve_bus_param(std::string_view param, const std::vector<std::string>& bus_names) {
  if (auto idx = parse_index(param); idx && *idx < bus_names.size()) return idx;
  for (size_t i = 0; i < bus_names.size(); ++i)
    if (bus_slug(bus_names[i]) == param) return i;
  return std::nullopt;
}

std::vector<protocol::PendingInfo> pending_infos(const std::map<std::string, PendingConnection>& pending) {
  std::vector<protocol::PendingInfo> out;
  out.reserve(pending.size());
  for (const auto& [id, p] : pending) out.push_back({id, p.scope, p.bus_id, p.bus_name});
  return out;
}

kit::Task<std::optional<Admission>> run_auth_gate(ServerState& state, GateClient client,
                                                  const http::WsConnectParams& params, bool is_localhost) {
  bool access_control = co_await state.config.get(&ServerConfig::access_control);
  if (!access_control || is_localhost) co_return Admission{};

  const auto too_long = [](const std::optional<std::string>& p) { return p && p->size() > kMaxConnectParamBytes; };
  if (too_long(params.scope) || too_long(params.bus)) {
    {
      auto sending = send_msg(client.sender, ServerMessage{ServerMessage::AccessDenied{std::string(kParamTooLongReason)}});
      co_await std::move(sending);
    }
    co_return std::nullopt;
  }

  if (params.token) {
    auto check = state.auth->validate_token(*params.token);
    if (auto* err = std::get_if<auth::AuthError>(&check)) {
      if (client.log) logf(LogLevel::Info, kHandlersLogTarget, "[AUTH] Token invalid: {}", err->to_string());
      {
        auto sending = send_msg(client.sender, ServerMessage{ServerMessage::AuthRequired{}});
        co_await std::move(sending);
      }
      co_return std::nullopt;
    }
    const auto& claims = std::get<auth::TokenClaims>(check);
    if (claims.bus_id) {
      const size_t buses = co_await state.config.get([](const ServerConfig& c) { return c.bus_names.size(); });
      if (*claims.bus_id >= buses) {
        {
          auto sending = send_msg(client.sender, ServerMessage{ServerMessage::AccessDenied{std::string(kBusGoneReason)}});
          co_await std::move(sending);
        }
        co_return std::nullopt;
      }
    }
    if (client.log)
      logf(LogLevel::Info, kHandlersLogTarget, "[AUTH] Token reconnect OK: scope={}, bus={}",
           auth::to_string(claims.scope), bus_debug(claims.bus_id));
    co_return Admission{claims.scope, claims.bus_id};
  }

  if (!params.scope) {
    {
      auto sending = send_msg(client.sender, ServerMessage{ServerMessage::AuthRequired{}});
      co_await std::move(sending);
    }
    co_return std::nullopt;
  }
  const std::string& scope = *params.scope;

  // An address whose last request was not approved waits before it may ask again.
  if (const auto wait = state.knock_cooldowns.remaining(client.peer_ip, state.clock->now()); wait > wait.zero()) {
    const auto secs = std::chrono::ceil<std::chrono::seconds>(wait).count();
    if (client.log)
      logf(LogLevel::Info, kHandlersLogTarget, "[AUTH] Refusing an access request from {} for {} s more",
           client.peer_ip, secs);
    {
      auto sending = send_msg(client.sender, ServerMessage{ServerMessage::AccessDenied{
                                                 fmt::format(fmt::runtime(kCoolingDownReason), secs)}});
      co_await std::move(sending);
    }
    co_return std::nullopt;
  }

  const std::string connection_id = new_connection_id();

  std::optional<uint64_t> bus_id;
  std::optional<std::string> bus_name;
  if (params.bus) {
    {
      auto cfg = co_await state.config.read();
      bus_id = resolve_bus_param(*params.bus, cfg->bus_names);
    }
    if (bus_id) {
      auto cfg = co_await state.config.read();
      if (*bus_id < cfg->bus_names.size()) bus_name = cfg->bus_names[*bus_id];
    }
  }

  // The entry is stored under the same lock that counts the waiting connections, so the caps
  // hold however many clients arrive at once; it is announced once it is stored.
  auto [reply_tx, reply_rx] = kit::oneshot<bool>();
  bool refused = false;
  {
    auto pending = co_await state.pending_connections.write();
    size_t same_peer = 0;
    for (const auto& [id, p] : *pending)
      if (p.peer_ip == client.peer_ip) ++same_peer;
    if (pending->size() >= kMaxPendingTotal || same_peer >= kMaxPendingPerPeer) {
      refused = true;
    } else {
      pending->insert_or_assign(connection_id,
                                PendingConnection{scope, bus_id, bus_name, std::move(reply_tx), client.peer_ip});
    }
  }
  if (refused) {
    if (client.log)
      logf(LogLevel::Info, kHandlersLogTarget, "[AUTH] Too many pending connections, refusing {} (scope={})",
           connection_id, scope);
    {
      auto sending = send_msg(client.sender, ServerMessage{ServerMessage::AccessDenied{std::string(kTooManyPendingReason)}});
      co_await std::move(sending);
    }
    co_return std::nullopt;
  }

  // The time limit runs from the request's entry: it is set before anything is said about it.
  auto slot = kit::detail::make_slot();
  const uint64_t time_limit = state.clock->call_at(state.clock->now() + kApprovalTimeout,
                                                   [slot] { slot->wake(kit::detail::WakeSlot::kTimedOut); });
  {
    auto sending = send_msg(client.sender, ServerMessage{ServerMessage::AccessPending{}});
    co_await std::move(sending);
  }
  // Only the connections that may approve hear of the request (and of its end).
  const size_t receivers = state.approvers.send(ServerMessage{ServerMessage::AccessRequest{connection_id, scope, bus_id, bus_name}});
  if (client.log)
    logf(LogLevel::Info, kHandlersLogTarget, "[AUTH] Broadcasting AccessRequest for {} (scope={}, bus={}, receivers={})",
         connection_id, scope, bus_debug(bus_id), receivers);

  // Wait for the first of: the engineer's answer, the time limit, the client going away.
  auto decision = std::make_shared<std::optional<bool>>();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, await_decision(std::move(reply_rx), decision, slot), asio::detached);
  client.watch_gone(slot);
  const int reason = co_await slot->wait();
  if (reason != kit::detail::WakeSlot::kTimedOut) state.clock->cancel(time_limit);

  if (reason == kit::detail::WakeSlot::kWoken && decision->value_or(false)) {
    const auto granted = scope == "stage" ? auth::ClientScope::Stage : auth::ClientScope::Musician;
    uint64_t ttl = co_await state.config.get(&ServerConfig::token_ttl_hours);
    std::string token = state.auth->create_token(connection_id, granted, bus_id, ttl);
    {
      auto sending = send_msg(client.sender, ServerMessage{ServerMessage::AccessGranted{std::move(token)}});
      co_await std::move(sending);
    }
    if (client.log)
      logf(LogLevel::Info, kHandlersLogTarget, "[AUTH] Connection {} approved: scope={}, bus={}", connection_id,
           scope, bus_debug(bus_id));
    co_return Admission{granted, bus_id};
  }

  if (reason != kit::detail::WakeSlot::kWoken) {
    // Timed out or gone: the entry is still ours to remove (unless an answer raced in).
    if (reason == kClientGone && client.log)
      logf(LogLevel::Info, kHandlersLogTarget, "[AUTH] Client disconnected while pending: {}", connection_id);
    {
      auto pending = co_await state.pending_connections.write();
      pending->erase(connection_id);
    }
    // Connections showing the request drop it, whether the client left or the time ran out.
    state.approvers.send(ServerMessage{ServerMessage::AccessRequestCancelled{connection_id}});
  }
  // Rejected, timed out or abandoned (a knock dropped at once included): the address waits.
  state.knock_cooldowns.start(client.peer_ip, state.clock->now());
  {
    auto sending = send_msg(client.sender, ServerMessage{ServerMessage::AccessDenied{std::string(kNotApprovedReason)}});
    co_await std::move(sending);
  }
  if (client.log) logf(LogLevel::Info, kHandlersLogTarget, "[AUTH] Connection {} rejected/timed out", connection_id);
  co_return std::nullopt;
}

}  // namespace nusk_ws_server
