#pragma once
// The route table of the server: 33 routes under /api and the WebSocket route, with each route's
// inputs (path parameter, query keys, body kind and size limit) and path matching.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nusk_ws_server::http {

// One per route, named after the handler that serves it.
enum class RouteId : uint8_t {
  WsUpgrade,
  GetState,
  ListDevices,
  GetDeviceChannels,
  GetConfig,
  PostConfig,
  ListSongs,
  CreateSong,
  GetSong,
  RenameSong,
  DeleteSong,
  SaveSongState,
  LoadSong,
  DuplicateSong,
  ListTemplates,
  CreateTemplate,
  GetTemplate,
  RenameTemplate,
  DeleteTemplate,
  Transport,
  UploadAudio,
  Host,
  ListMidiPorts,
  UploadMidi,
  UploadRegions,
  DeleteRegions,
  ListSetlists,
  CreateSetlist,
  DuplicateCurrentSetlist,
  GetCurrentSetlist,
  UpdateCurrentSetlist,
  LoadSetlist,
  RenameSetlist,
  DeleteSetlist,
};
inline constexpr size_t kRouteCount = 34;

enum class BodyKind : uint8_t { None, Json, Multipart };
enum class ParamKind : uint8_t { None, Text, U32 };
enum class QueryKind : uint8_t { Text, Bool };

struct QueryField {
  std::string_view key;
  QueryKind kind;
};

// The largest body each route takes, by what its content needs: the WebSocket upgrade takes none
// (its body would be read before the admission gate has seen a token); a transport command or a
// route without a body fits in 16 KiB; a configuration with the most channels, buses and mappings
// the stream settings allow, with names, colours and tracks, stays well below 1 MiB; songs,
// setlists and templates may carry a whole mix.
inline constexpr uint64_t kUpgradeBodyLimit = 0;
inline constexpr uint64_t kControlBodyLimit = 16 * 1024;     // 16 KiB
inline constexpr uint64_t kConfigBodyLimit = 1024 * 1024;    // 1 MiB
inline constexpr uint64_t kLibraryBodyLimit = 2097152;       // 2 MiB
inline constexpr uint64_t kAudioUploadLimit = 524288000;     // 500 MiB
inline constexpr uint64_t kMidiUploadLimit = 52428800;       // 50 MiB
inline constexpr uint64_t kRegionsUploadLimit = 10485760;    // 10 MiB

struct Route {
  RouteId id;
  std::string_view method;   // "GET", "POST", "PUT" or "DELETE"
  std::string_view pattern;  // "/api/songs/:id"; a segment starting with ':' is the parameter
  std::string_view handler;  // the handler's name, for messages about unbound routes
  ParamKind param = ParamKind::None;
  BodyKind body = BodyKind::None;
  uint64_t body_limit = kControlBodyLimit;
  std::span<const QueryField> query = {};
};

// The table in registration order.
std::span<const Route> routes();
const Route& route(RouteId id);

// The routes of one path pattern (a path with several methods has one route per method).
struct PathMatch {
  std::string_view pattern;
  std::vector<const Route*> routes;  // in table order
  std::string raw_param;             // the parameter segment as sent (still percent-encoded)
};

// Matches an encoded path ("/api/songs/abc") against the table. A literal segment is preferred to
// a parameter at the same place; a parameter takes one non-empty segment.
std::optional<PathMatch> match_path(std::string_view path);

// The body limit of the route a request reaches ("POST", "/api/midi/upload?x" → 50 MiB); a HEAD
// request takes its GET route's. A request that reaches no route (answered from its header) gets
// the smallest limit.
uint64_t body_limit_for(std::string_view method, std::string_view target);

// True for the requests whose body the handler reads as a stream (the multipart uploads): the
// session hands them over with their body unread.
bool streams_body(std::string_view method, std::string_view target);

// The path part of a request target: origin form ("/a/b?q") or absolute form ("http://h/a/b?q").
// Nothing when the target has neither form.
struct TargetParts {
  std::string path;
  std::optional<std::string> query;  // without the '?'; nothing when the target has none
};
std::optional<TargetParts> split_target(std::string_view target);

}  // namespace nusk_ws_server::http
