/*
 * Holds the constant route table and tells which routes a request's path reaches, how large its
 * body may be and whether that body is streamed. body_limit_for and streams_body cut the target
 * with split_target and pass the path to match_path, which compares it with the table's patterns
 * through segments and rank. The method is looked at only afterwards, among the routes of the
 * winning pattern. The pattern and routes in a PathMatch point into the table, which never changes
 * while the program runs.
 */
#include "server/http/routes.hpp"

#include <algorithm>
#include <array>

namespace nusk_ws_server::http {
namespace {

// Route::query is a span and only points at its fields, so these arrays need the same static
// lifetime as the table.
constexpr std::array<QueryField, 3> kWsQuery{{
    {"token", QueryKind::Text},
    {"bus", QueryKind::Text},
    {"scope", QueryKind::Text},
}};
constexpr std::array<QueryField, 1> kDeleteSongQuery{{{"delete_files", QueryKind::Bool}}};
constexpr std::array<QueryField, 1> kUploadQuery{{{"overwrite", QueryKind::Bool}}};

using enum RouteId;
// The rows below are filled by position, so a row that sets a later field must give the ones
// before it too: the /ws row needs P0 and N to reach its limit and query keys.
constexpr auto T = ParamKind::Text;
constexpr auto J = BodyKind::Json;
constexpr auto M = BodyKind::Multipart;
constexpr auto N = BodyKind::None;
constexpr auto P0 = ParamKind::None;
constexpr auto kLib = kLibraryBodyLimit;

// Row order must follow RouteId, because route() indexes with the id: GetState has the value 1 and
// sits second. A new route goes to the same place in both, with kRouteCount raised; a missing row
// would leave an empty Route at the end instead of failing to compile.
const std::array<Route, kRouteCount> kRoutes{{
    {WsUpgrade, "GET", "/ws", "ws_upgrade_handler", P0, N, kUpgradeBodyLimit, kWsQuery},
    {GetState, "GET", "/api/state", "api_get_state"},
    {ListDevices, "GET", "/api/devices", "api_list_devices"},
    {GetDeviceChannels, "GET", "/api/devices/:id/channels", "api_get_device_channels", ParamKind::U32},
    {GetConfig, "GET", "/api/config", "api_get_config"},
    {PostConfig, "POST", "/api/config", "api_post_config", P0, J, kConfigBodyLimit},
    {ListSongs, "GET", "/api/songs", "api_list_songs"},
    {CreateSong, "POST", "/api/songs", "api_create_song", P0, J, kLib},
    {GetSong, "GET", "/api/songs/:id", "api_get_song", T},
    {RenameSong, "PUT", "/api/songs/:id", "api_rename_song", T, J, kLib},
    {DeleteSong, "DELETE", "/api/songs/:id", "api_delete_song", T, N, kControlBodyLimit, kDeleteSongQuery},
    {SaveSongState, "PUT", "/api/songs/:id/save", "api_save_song_state", T},
    {LoadSong, "POST", "/api/songs/:id/load", "api_load_song", T},
    {DuplicateSong, "POST", "/api/songs/:id/duplicate", "api_duplicate_song", T, J, kLib},
    {ListTemplates, "GET", "/api/templates", "api_list_templates"},
    {CreateTemplate, "POST", "/api/templates", "api_create_template", P0, J, kLib},
    {GetTemplate, "GET", "/api/templates/:id", "api_get_template", T},
    {RenameTemplate, "PUT", "/api/templates/:id", "api_rename_template", T, J, kLib},
    {DeleteTemplate, "DELETE", "/api/templates/:id", "api_delete_template", T},
    {Transport, "POST", "/api/transport", "api_transport", P0, J},
    {UploadAudio, "POST", "/api/audio/upload", "api_upload_audio", P0, M, kAudioUploadLimit, kUploadQuery},
    {Host, "GET", "/api/host", "api_host"},
    {ListMidiPorts, "GET", "/api/midi/ports", "api_list_midi_ports"},
    {UploadMidi, "POST", "/api/midi/upload", "api_upload_midi", P0, M, kMidiUploadLimit, kUploadQuery},
    {UploadRegions, "POST", "/api/uploads/regions", "api_upload_regions", P0, M, kRegionsUploadLimit,
     kUploadQuery},
    {DeleteRegions, "DELETE", "/api/regions", "api_delete_regions"},
    {ListSetlists, "GET", "/api/setlists", "api_list_setlists"},
    {CreateSetlist, "POST", "/api/setlists", "api_create_setlist", P0, J, kLib},
    {DuplicateCurrentSetlist, "POST", "/api/setlists/current/duplicate", "api_duplicate_current_setlist",
     P0, J, kLib},
    {GetCurrentSetlist, "GET", "/api/setlists/current", "api_get_current_setlist"},
    {UpdateCurrentSetlist, "PUT", "/api/setlists/current", "api_update_current_setlist", P0, J, kLib},
    {LoadSetlist, "POST", "/api/setlists/:name/load", "api_load_setlist", T},
    {RenameSetlist, "PUT", "/api/setlists/:name/rename", "api_rename_setlist", T, J, kLib},
    {DeleteSetlist, "DELETE", "/api/setlists/:name", "api_delete_setlist", T},
}};

// Splits "/a/b/c" into "a", "b", "c" (the leading slash dropped; empty segments kept).
std::vector<std::string_view> segments(std::string_view path) {
  // The pieces are views into `path`, whose text must outlive them. "/api/songs/" gives "api",
  // "songs" and ""; only a path without a leading slash gives no segments, which match_path takes
  // as no match.
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// How well a pattern matches: one flag per segment, literal (1) ranked above parameter (0).
// Nothing when it does not match at all.
std::optional<std::vector<bool>> rank(std::string_view pattern, const std::vector<std::string_view>& segs,
                                      std::string& param) {
  auto pat = segments(pattern);
  if (pat.size() != segs.size()) return std::nullopt;
  std::vector<bool> literal(segs.size());
  for (size_t i = 0; i < segs.size(); ++i) {
    if (!pat[i].empty() && pat[i].front() == ':') {
      // Keeps "/api/songs/" from reaching "/api/songs/:id" with an empty id.
      if (segs[i].empty()) return std::nullopt;
      // Set even when a later segment then fails to match, so the caller passes a fresh string for
      // each pattern.
      param = std::string(segs[i]);
      literal[i] = false;
    } else if (pat[i] == segs[i]) {
      literal[i] = true;
    } else {
      return std::nullopt;
    }
  }
  return literal;
}

}  // namespace

std::span<const Route> routes() { return kRoutes; }

// The index is not checked: `id` must be one of the enum's values.
const Route& route(RouteId id) { return kRoutes[static_cast<size_t>(id)]; }

std::optional<PathMatch> match_path(std::string_view path) {
  auto segs = segments(path);
  if (segs.empty()) return std::nullopt;
  std::optional<PathMatch> best;
  std::vector<bool> best_rank;
  for (const Route& r : kRoutes) {
    // A further route of the winning pattern adds its method to the match. Ranked again, it would
    // only tie with the best and be dropped.
    if (best && r.pattern == best->pattern) {
      best->routes.push_back(&r);
      continue;
    }
    std::string param;
    auto rk = rank(r.pattern, segs, param);
    if (!rk) continue;
    // Segment by segment, the first literal-against-parameter difference decides.
    if (!best || *rk > best_rank) {
      // The flags compare lexicographically: for "/api/setlists/current" the literal pattern ranks
      // 1,1,1 and "/api/setlists/:name" 1,1,0, so the literal wins wherever it stands in the
      // table.
      best = PathMatch{r.pattern, {&r}, std::move(param)};
      best_rank = std::move(*rk);
    }
  }
  return best;
}

uint64_t body_limit_for(std::string_view method, std::string_view target) {
  auto parts = split_target(target);
  auto m = parts ? match_path(parts->path) : std::nullopt;
  if (!m) return kControlBodyLimit;
  const Route* get = nullptr;
  for (const Route* r : m->routes) {
    if (r->method == method) return r->body_limit;
    if (r->method == "GET") get = r;
  }
  // HEAD on /ws takes the GET route's 0, while a method the path does not list, such as PATCH on
  // /api/config, gets 16 KiB.
  return method == "HEAD" && get ? get->body_limit : kControlBodyLimit;
}

bool streams_body(std::string_view method, std::string_view target) {
  auto parts = split_target(target);
  if (!parts) return false;
  auto m = match_path(parts->path);
  if (!m) return false;
  for (const Route* r : m->routes) {
    if (r->method == method && r->body == BodyKind::Multipart) return true;
  }
  return false;
}

std::optional<TargetParts> split_target(std::string_view target) {
  std::string_view rest = target;
  if (rest.empty()) return std::nullopt;
  if (rest.front() != '/') {
    // Absolute form: scheme "://" authority, then the path.
    size_t sep = rest.find("://");
    // Turns away "*", which has no separator, and "://h/a", which has no scheme.
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    rest.remove_prefix(sep + 3);
    size_t start = rest.find_first_of("/?");
    if (start == std::string_view::npos) return TargetParts{"/", std::nullopt};
    rest.remove_prefix(start);
    if (rest.front() == '?') {
      return TargetParts{"/", std::string(rest.substr(1))};
    }
  }
  // Only the first '?' cuts, so "/a?x?y" has the query "x?y". "/a?" has an empty query, which is
  // kept apart from the missing one of "/a".
  size_t q = rest.find('?');
  if (q == std::string_view::npos) return TargetParts{std::string(rest), std::nullopt};
  return TargetParts{std::string(rest.substr(0, q)), std::string(rest.substr(q + 1))};
}

}  // namespace nusk_ws_server::http
