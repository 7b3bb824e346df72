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

// ---- The steps of the admission gate -----------------------------------------------------------

namespace {

// Tells the client that it may not stay, and why.
kit::Task<void> deny(WsSender& sender, std::string_view reason) {
  auto sending = send_msg(sender, ServerMessage{ServerMessage::AccessDenied{std::string(reason)}});
  co_await std::move(sending);
}

// Tells the client that it needs a token, or a scope to ask for approval with.
kit::Task<void> require_auth(WsSender& sender) {
  auto sending = send_msg(sender, ServerMessage{ServerMessage::AuthRequired{}});
  co_await std::move(sending);
}

bool param_too_long(const std::optional<std::string>& param) {
  return param && param->size() > kMaxConnectParamBytes;
}

// A client back with the token of an earlier approval gets the scope and bus the token carries,
// while that bus still exists.
kit::Task<std::optional<Admission>> admit_by_token(ServerState& state, const GateClient& client,
                                                   const std::string& token) {
  auto check = state.auth->validate_token(token);
  if (auto* err = std::get_if<auth::AuthError>(&check)) {
    if (client.log) logf(LogLevel::Info, kHandlersLogTarget, "[AUTH] Token invalid: {}", err->to_string());
    co_await require_auth(client.sender);
    co_return std::nullopt;
  }
  const auto& claims = std::get<auth::TokenClaims>(check);
  if (claims.bus_id) {
    const size_t buses = co_await state.config.get([](const ServerConfig& c) { return c.bus_names.size(); });
    if (*claims.bus_id >= buses) {
      co_await deny(client.sender, kBusGoneReason);
      co_return std::nullopt;
    }
  }
  if (client.log)
    logf(LogLevel::Info, kHandlersLogTarget, "[AUTH] Token reconnect OK: scope={}, bus={}",
         auth::to_string(claims.scope), bus_debug(claims.bus_id));
  client.accept_token();
  co_return Admission{claims.scope, claims.bus_id};
}

// An address whose last request was not approved waits before it may ask again. True while it
// waits: the client was then told for how long.
kit::Task<bool> refused_while_cooling_down(ServerState& state, Connections& connections, const GateClient& client) {
  const auto wait = connections.knock_cooldowns.remaining(client.peer_ip, state.clock->now());
  if (wait <= wait.zero()) co_return false;
  const auto secs = std::chrono::ceil<std::chrono::seconds>(wait).count();
  if (client.log)
    logf(LogLevel::Info, kHandlersLogTarget, "[AUTH] Refusing an access request from {} for {} s more",
         client.peer_ip, secs);
  const std::string reason = fmt::format(fmt::runtime(kCoolingDownReason), secs);
  co_await deny(client.sender, reason);
  co_return true;
}

// What a client without a token asks the engineer for.
struct WaitingRequest {
  std::string connection_id;
  std::string scope;
  std::optional<uint64_t> bus_id;
  std::optional<std::string> bus_name;
};

// The bus the `bus` parameter names, and that bus's name.
kit::Task<void> resolve_requested_bus(ServerState& state, const std::string& param, WaitingRequest& request) {
  {
    auto cfg = co_await state.config.read();
    request.bus_id = resolve_bus_param(param, cfg->bus_names);
  }
  if (request.bus_id) {
    auto cfg = co_await state.config.read();
    if (*request.bus_id < cfg->bus_names.size()) request.bus_name = cfg->bus_names[*request.bus_id];
  }
}

// Stores the request's entry among the waiting connections, with the sender of the engineer's
// answer. The entry is stored under the same lock that counts the waiting connections, so the
// caps hold however many clients arrive at once. False when a cap is reached: nothing was stored
// and the client was told.
kit::Task<bool> enter_waiting_list(Connections& connections, const GateClient& client, const WaitingRequest& request,
                                   kit::OneshotSender<bool>& reply_tx) {
  bool refused = false;
  {
    auto pending = co_await connections.pending_connections.write();
    size_t same_peer = 0;
    for (const auto& [id, p] : *pending)
      if (p.peer_ip == client.peer_ip) ++same_peer;
    if (pending->size() >= kMaxPendingTotal || same_peer >= kMaxPendingPerPeer) {
      refused = true;
    } else {
      pending->insert_or_assign(request.connection_id,
                                PendingConnection{request.scope, request.bus_id, request.bus_name,
                                                  std::move(reply_tx), client.peer_ip});
    }
  }
  if (!refused) co_return true;
  if (client.log)
    logf(LogLevel::Info, kHandlersLogTarget, "[AUTH] Too many pending connections, refusing {} (scope={})",
         request.connection_id, request.scope);
  co_await deny(client.sender, kTooManyPendingReason);
  co_return false;
}

// Tells the client that it waits; only the connections that may approve hear of the request (and
// of its end).
kit::Task<void> announce_request(Connections& connections, const GateClient& client, const WaitingRequest& request) {
  {
    auto sending = send_msg(client.sender, ServerMessage{ServerMessage::AccessPending{}});
    co_await std::move(sending);
  }
  const size_t receivers = connections.approvers.send(ServerMessage{ServerMessage::AccessRequest{
      request.connection_id, request.scope, request.bus_id, request.bus_name}});
  if (client.log)
    logf(LogLevel::Info, kHandlersLogTarget, "[AUTH] Broadcasting AccessRequest for {} (scope={}, bus={}, receivers={})",
         request.connection_id, request.scope, bus_debug(request.bus_id), receivers);
}

// How the wait for the engineer ended: the slot's wake reason, and whether the engineer approved.
struct WaitOutcome {
  int reason;
  bool approved;
};

// Announces the request and waits for the first of: the engineer's answer, the time limit, the
// client going away. The time limit runs from the request's entry: it is set before anything is
// said about it.
kit::Task<WaitOutcome> wait_for_answer(ServerState& state, Connections& connections, const GateClient& client,
                                       const WaitingRequest& request, kit::OneshotReceiver<bool>& reply_rx) {
  auto slot = kit::detail::make_slot();
  const uint64_t time_limit = state.clock->call_at(state.clock->now() + kApprovalTimeout,
                                                   [slot] { slot->wake(kit::detail::WakeSlot::kTimedOut); });
  co_await announce_request(connections, client, request);

  auto decision = std::make_shared<std::optional<bool>>();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, await_decision(std::move(reply_rx), decision, slot), asio::detached);
  client.watch_gone(slot);
  const int reason = co_await slot->wait();
  if (reason != kit::detail::WakeSlot::kTimedOut) state.clock->cancel(time_limit);
  co_return WaitOutcome{reason, reason == kit::detail::WakeSlot::kWoken && decision->value_or(false)};
}

// The approved client gets a token for its scope and bus, to come back with. It is a band device
// from the approval on: its AccessGranted is sent from the band devices' part of the budget, so
// devices without rights filling their own share cannot take an approval away.
kit::Task<Admission> grant_access(ServerState& state, const GateClient& client, const WaitingRequest& request) {
  const auto granted = request.scope == "stage" ? auth::ClientScope::Stage : auth::ClientScope::Musician;
  uint64_t ttl = co_await state.config.get(&ServerConfig::token_ttl_hours);
  std::string token = state.auth->create_token(request.connection_id, granted, request.bus_id, ttl);
  client.accept_token();
  {
    auto sending = send_msg(client.sender, ServerMessage{ServerMessage::AccessGranted{std::move(token)}});
    co_await std::move(sending);
  }
  if (client.log)
    logf(LogLevel::Info, kHandlersLogTarget, "[AUTH] Connection {} approved: scope={}, bus={}",
         request.connection_id, request.scope, bus_debug(request.bus_id));
  co_return Admission{granted, request.bus_id};
}

// Timed out or gone: the entry is still ours to remove (unless an answer raced in), and the
// connections showing the request drop it, whether the client left or the time ran out.
kit::Task<void> withdraw_request(Connections& connections, const GateClient& client, const WaitingRequest& request,
                                 int reason) {
  if (reason == kClientGone && client.log)
    logf(LogLevel::Info, kHandlersLogTarget, "[AUTH] Client disconnected while pending: {}", request.connection_id);
  {
    auto pending = co_await connections.pending_connections.write();
    pending->erase(request.connection_id);
  }
  connections.approvers.send(ServerMessage{ServerMessage::AccessRequestCancelled{request.connection_id}});
}

// Rejected, timed out or abandoned (a knock dropped at once included): the address waits.
kit::Task<void> turn_down(ServerState& state, Connections& connections, const GateClient& client,
                          const WaitingRequest& request, int reason) {
  if (reason != kit::detail::WakeSlot::kWoken) co_await withdraw_request(connections, client, request, reason);
  connections.knock_cooldowns.start(client.peer_ip, state.clock->now());
  co_await deny(client.sender, kNotApprovedReason);
  if (client.log)
    logf(LogLevel::Info, kHandlersLogTarget, "[AUTH] Connection {} rejected/timed out", request.connection_id);
}

// A client without a token asks the engineer to let it in, and waits for the answer.
kit::Task<std::optional<Admission>> ask_for_approval(ServerState& state, Connections& connections,
                                                     const GateClient& client,
                                                     const std::string& scope,
                                                     const std::optional<std::string>& bus) {
  WaitingRequest request{new_connection_id(), scope, std::nullopt, std::nullopt};
  if (bus) co_await resolve_requested_bus(state, *bus, request);
  auto [reply_tx, reply_rx] = kit::oneshot<bool>();
  if (!co_await enter_waiting_list(connections, client, request, reply_tx)) co_return std::nullopt;
  const WaitOutcome outcome = co_await wait_for_answer(state, connections, client, request, reply_rx);
  if (outcome.approved) {
    auto admission = co_await grant_access(state, client, request);
    co_return admission;
  }
  co_await turn_down(state, connections, client, request, outcome.reason);
  co_return std::nullopt;
}

}  // namespace

kit::Task<std::optional<Admission>> run_auth_gate(ServerState& state, Connections& connections, GateClient client,
                                                  const http::WsConnectParams& params, bool is_localhost) {
  bool access_control = co_await state.config.get(&ServerConfig::access_control);
  if (!access_control || is_localhost) co_return Admission{};

  if (param_too_long(params.scope) || param_too_long(params.bus)) {
    co_await deny(client.sender, kParamTooLongReason);
    co_return std::nullopt;
  }
  if (params.token) {
    auto admission = co_await admit_by_token(state, client, *params.token);
    co_return admission;
  }
  if (!params.scope) {
    co_await require_auth(client.sender);
    co_return std::nullopt;
  }
  if (co_await refused_while_cooling_down(state, connections, client)) co_return std::nullopt;
  auto admission = co_await ask_for_approval(state, connections, client, *params.scope, params.bus);
  co_return admission;
}

}  // namespace nusk_ws_server
