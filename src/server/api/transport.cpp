#include "server/api/transport.hpp"

#include "core/json/record.hpp"
#include "server/api/replies.hpp"
#include "show/transport_commands.hpp"

namespace nusk_ws_server::api {


namespace {

const auto kTransportRequest = nusk_core::json::record<TransportRequest>(
    "struct TransportRequest", "struct TransportRequest with 2 elements",
    nusk_core::json::field("action", &TransportRequest::action),
    nusk_core::json::field("position_secs", &TransportRequest::position_secs).optional());

}  // namespace

bool json_read(nusk_core::json::Source& s, TransportRequest& v) {
  return nusk_core::json::read_record(s, v, kTransportRequest);
}
void json_write(nusk_core::json::Writer& w, const TransportRequest& v) {
  nusk_core::json::write_record(w, v, kTransportRequest);
}

kit::Task<HttpReply> run_transport(ServerState& state, TransportRequest req) {
  // A command that did not happen (no engine to play or record, an engine that did not take it)
  // is refused with the reason the WebSocket client gets.
  nusk_core::Status done;
  if (req.action == "play") {
    done = co_await transport_play(state, TransportLog::Quiet);
  } else if (req.action == "stop") {
    done = co_await transport_stop(state, TransportLog::Quiet);
  } else if (req.action == "record") {
    done = co_await transport_record(state, TransportLog::Quiet);
  } else if (req.action == "seek") {
    // A missing position seeks to the start.
    done = co_await transport_seek(state, req.position_secs.value_or(0.0), TransportLog::Quiet);
  } else {
    co_return text_reply(400, "Unknown transport action: " + req.action);
  }
  if (!done.ok()) co_return text_reply(500, done.error().message);
  co_return HttpReply{200, "", ""};
}

void bind_transport_routes(http::Router& router, SharedState state) {
  router.bind_json<TransportRequest>(
      http::RouteId::Transport,
      [state](http::RequestContext&, TransportRequest req) -> kit::Task<HttpReply> {
        return run_transport(*state, std::move(req));
      });
}

}  // namespace nusk_ws_server::api
