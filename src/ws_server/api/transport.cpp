/*
 * Runs one transport command per request: the JSON body becomes a TransportRequest, run_transport
 * picks the transport coroutine that matches the action text, and the outcome becomes an HTTP
 * status. The commands act on the shared ServerState and are awaited before the reply is made.
 */
#include "ws_server/api/transport.hpp"

#include "core/json/record.hpp"
#include "ws_server/transport_commands.hpp"

namespace nusk_ws_server::api {

using nusk_core::HttpReply;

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

// Actions are matched exactly, so "Play" is refused as unknown with 400. The position counts for
// seek alone and is ignored with the other actions. Of the four commands, record is the one whose
// failure is reported.
kit::Task<HttpReply> run_transport(ServerState& state, TransportRequest req) {
  if (req.action == "play") {
    co_await transport_play(state, TransportLog::Quiet);
  } else if (req.action == "stop") {
    co_await transport_stop(state, TransportLog::Quiet);
  } else if (req.action == "record") {
    // A recording that cannot start is refused with the reason the WebSocket client gets.
    if (auto started = co_await transport_record(state, TransportLog::Quiet); !started.ok())
      co_return HttpReply{500, nusk_core::kTextContentType, started.error().message};
  } else if (req.action == "seek") {
    // A missing position seeks to the start.
    co_await transport_seek(state, req.position_secs.value_or(0.0), TransportLog::Quiet);
  } else {
    co_return HttpReply{400, nusk_core::kTextContentType, "Unknown transport action: " + req.action};
  }
  co_return HttpReply{200, "", ""};
}

void bind_transport_routes(http::Router& router, SharedState state) {
  router.bind_json<TransportRequest>(
      http::RouteId::Transport,
      [state](http::RequestContext&, TransportRequest req) -> kit::Task<HttpReply> {
        // run_transport takes the request by value, so its coroutine frame owns the text after
        // this lambda has returned.
        return run_transport(*state, std::move(req));
      });
}

}  // namespace nusk_ws_server::api
