/*
 * Lists, creates, reads, renames and deletes stored templates over HTTP, with each handler a
 * coroutine that does its file work inside kit::run_blocking. Creating is the one operation that
 * reads the server state: it copies the running mixer and settings before it touches a file, while
 * the others work on the template files alone. Create, rename and delete share one mutex, held for
 * their whole file step. Errors from the template library come back as results and are turned into
 * status codes here.
 */
#include "server/api/template_routes.hpp"

#include <mutex>

#include "core/json/record.hpp"
#include "core/paths.hpp"
#include "core/song_settings.hpp"
#include "core/text.hpp"
#include "core/templates.hpp"
#include "server/api/replies.hpp"
#include "kit/blocking.hpp"

namespace nusk_ws_server::api {

namespace {
using namespace nusk_core::json;
// A missing description reads as an empty string, while name has no default and must be sent.
const auto kCreateRequest = record<CreateTemplateRequest>(
    "struct CreateTemplateRequest", "struct CreateTemplateRequest with 2 elements",
    field("name", &CreateTemplateRequest::name), field("description", &CreateTemplateRequest::description).or_default());
// Fields left out stay std::nullopt, which rename_template takes as "leave unchanged".
const auto kRenameRequest = record<RenameTemplateRequest>(
    "struct RenameTemplateRequest", "struct RenameTemplateRequest with 2 elements",
    field("name", &RenameTemplateRequest::name).or_default(),
    field("description", &RenameTemplateRequest::description).or_default());
}  // namespace

bool json_read(Source& s, CreateTemplateRequest& v) { return read_record(s, v, kCreateRequest); }
void json_write(Writer& w, const CreateTemplateRequest& v) { write_record(w, v, kCreateRequest); }
bool json_read(Source& s, RenameTemplateRequest& v) { return read_record(s, v, kRenameRequest); }
void json_write(Writer& w, const RenameTemplateRequest& v) { write_record(w, v, kRenameRequest); }

namespace {

namespace templates = nusk_core::templates;

// Serialises the template file work of every request.
std::mutex& template_files_mutex() {
  // A function-local static is built on first use, thread-safely. Locking it blocks the thread, so
  // it is taken inside run_blocking jobs and never held across a co_await.
  static std::mutex m;
  return m;
}

// A failed save: 409 when the name belongs to another template's file, 400 when it is too long for
// the file system, else 500.
HttpReply save_failure(const nusk_core::Error& e) { return library_error(500, e); }

kit::Task<HttpReply> list_templates() {
  auto metas = co_await kit::run_blocking([] { return templates::list_templates(); });
  if (!metas) co_return text_reply(500, metas.error().message);
  co_return json_reply(*metas);
}

kit::Task<HttpReply> create_template(std::shared_ptr<ServerState> state, CreateTemplateRequest req) {
  const std::string name(nusk_core::paths::trim_unicode_ws(req.name));
  if (name.empty()) co_return text_reply(400, "Template name cannot be empty");
  // The file job below works on these local values, not on the running state.
  nusk_core::audio_types::MixerState mix = co_await state->mixer_state.get();
  nusk_core::types::ServerConfig cfg = co_await state->config.get();
  templates::SessionTemplate t;
  t.name = name;
  t.description = std::move(req.description);
  t.built_in = false;
  nusk_core::songs::store_running_settings_in_template(t, cfg);
  t.mixer_state = std::move(mix);
  // Peaks are momentary readings of the running mixer; zeroing them in this copy keeps them out of
  // the saved template and leaves the mixer itself alone.
  for (auto& ch : t.mixer_state.channels) ch.peak_l = ch.peak_r = 0;

  auto saved = co_await kit::run_blocking([&]() -> nusk_core::Result<templates::SessionTemplate> {
    std::lock_guard lock(template_files_mutex());
    // The template is moved into the result only after the save has used it; the reply is built
    // from that result.
    if (auto st = templates::save_template(t); !st) return st.take_error();
    return std::move(t);
  });
  if (!saved) co_return save_failure(saved.error());
  co_return template_json_response(*saved);
}

kit::Task<HttpReply> get_template(std::string id) {
  auto t = co_await kit::run_blocking([&] { return templates::load_template(id); });
  // Every load failure is answered 404, with the loader's text as the body.
  if (!t) co_return text_reply(404, t.error().message);
  co_return template_json_response(*t);
}

// Finds, changes and stores the template under one hold of the lock, so no other create, rename or
// delete from these routes can come between the read and the write.
kit::Task<HttpReply> rename_template(std::string id, RenameTemplateRequest req) {
  co_return co_await kit::run_blocking([&]() -> HttpReply {
    std::lock_guard lock(template_files_mutex());
    auto found = templates::find_template(id);
    if (!found) return text_reply(404, found.error().message);
    templates::SessionTemplate& t = found->t;
    if (t.built_in) return text_reply(400, "Cannot modify built-in templates");
    if (req.name) {
      // A name that trims to nothing is ignored, not refused as in create_template: a body with
      // the name "  " and the description "Loud" changes just the description.
      std::string trimmed(nusk_core::paths::trim_unicode_ws(*req.name));
      if (!trimmed.empty()) t.name = std::move(trimmed);
    }
    // Taken untrimmed; an empty string clears the description.
    if (req.description) t.description = *req.description;
    // The file the template was read from is rewritten and moved to the name's file: never a
    // second file holding the id, whatever moment a crash comes.
    if (auto st = templates::store_changed_template(t, found->file); !st) return save_failure(st.error());
    return template_json_response(t);
  });
}

kit::Task<HttpReply> delete_template(std::string id) {
  co_return co_await kit::run_blocking([&]() -> HttpReply {
    std::lock_guard lock(template_files_mutex());
    // Whatever error the library returns is answered 400 with its message.
    if (auto st = templates::delete_template(id); !st) return text_reply(400, st.error().message);
    return HttpReply{200, "", ""};
  });
}

}  // namespace

void bind_template_routes(http::Router& router, std::shared_ptr<ServerState> state) {
  router.bind(http::RouteId::ListTemplates, [](http::RequestContext&) { return list_templates(); });
  // The shared_ptr is passed by value, so the coroutine keeps its own share of the state while it
  // is suspended.
  router.bind_json<CreateTemplateRequest>(
      http::RouteId::CreateTemplate,
      [state](http::RequestContext&, CreateTemplateRequest req) { return create_template(state, std::move(req)); });
  // When the request carries no id, the handler gets an empty string and the lookup decides the
  // answer.
  router.bind(http::RouteId::GetTemplate,
              [](http::RequestContext& ctx) { return get_template(ctx.param.value_or(std::string())); });
  router.bind_json<RenameTemplateRequest>(
      http::RouteId::RenameTemplate, [](http::RequestContext& ctx, RenameTemplateRequest req) {
        return rename_template(ctx.param.value_or(std::string()), std::move(req));
      });
  router.bind(http::RouteId::DeleteTemplate,
              [](http::RequestContext& ctx) { return delete_template(ctx.param.value_or(std::string())); });
}

}  // namespace nusk_ws_server::api
