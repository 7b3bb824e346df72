#pragma once
// The template routes: GET and POST /api/templates, GET, PUT and DELETE /api/templates/:id.
//
//   api::bind_template_routes(*router, state);
//
// Template file work (creating, renaming, deleting) runs on the blocking pool, one request at a
// time, so two requests never write the templates folder together. A name whose file belongs to
// another template answers 409 instead of overwriting it.
#include <memory>
#include <optional>
#include <string>

#include "core/json/fwd.hpp"

#include "server/http/router.hpp"
#include "show/state/server_state.hpp"

namespace nusk_ws_server::api {

struct CreateTemplateRequest {
  std::string name;
  std::string description;
};

struct RenameTemplateRequest {
  std::optional<std::string> name;
  std::optional<std::string> description;
};

bool json_read(nusk_core::json::Source& s, CreateTemplateRequest& v);
void json_write(nusk_core::json::Writer& w, const CreateTemplateRequest& v);
bool json_read(nusk_core::json::Source& s, RenameTemplateRequest& v);
void json_write(nusk_core::json::Writer& w, const RenameTemplateRequest& v);

void bind_template_routes(http::Router& router, std::shared_ptr<ServerState> state);

}  // namespace nusk_ws_server::api
