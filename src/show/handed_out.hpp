#pragma once
// The running settings and the current setlist as they are handed out to clients: each with the
// tag of its content (core/content_tag.hpp), so that a copy sent back can be told current or not.
// The settings' tag covers the song they belong to as well: the same settings of another song are
// another song's.
#include <optional>
#include <string>

#include "core/content_tag.hpp"
#include "core/setlists.hpp"
#include "core/types.hpp"
#include "kit/wake.hpp"

namespace nusk_ws_server {

struct ServerState;

using TaggedConfig = nusk_core::Tagged<nusk_core::types::ServerConfig>;
using TaggedSetlist = nusk_core::Tagged<nusk_core::songs::Setlist>;

// The tag of the settings `cfg` of `song` (nothing: settings that belong to no song).
std::string settings_tag(const nusk_core::types::ServerConfig& cfg, const std::optional<std::string>& song);
// `cfg` with that tag.
TaggedConfig settings_as_handed_out(nusk_core::types::ServerConfig cfg, const std::optional<std::string>& song);

// The tag of a setlist, and the setlist with it.
std::string setlist_tag(const nusk_core::songs::Setlist& s);
TaggedSetlist setlist_as_handed_out(nusk_core::songs::Setlist s);

// The running settings with their tag, for whoever hands them out without the show-operations
// lock: tagged with the song the last show operation left them to. While an operation changes them
// the tag may pair its new settings with the song before it; such a tag matches nothing, so a copy
// sent back with it is refused, never taken for another's.
kit::Task<TaggedConfig> running_settings_as_handed_out(ServerState& state);

}  // namespace nusk_ws_server
