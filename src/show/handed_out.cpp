/*
 * Serialises settings or a setlist to JSON, derives a content tag from that text, and hands the
 * value and its tag back as one pair.
 */
#include "show/handed_out.hpp"

#include <utility>

#include "core/json/json.hpp"
#include "show/state/server_state.hpp"

namespace nusk_ws_server {

namespace json = nusk_core::json;

std::string settings_tag(const nusk_core::types::ServerConfig& cfg, const std::optional<std::string>& song) {
  return nusk_core::content_tag("settings", song.value_or(std::string()), json::to_string(cfg));
}

TaggedConfig settings_as_handed_out(nusk_core::types::ServerConfig cfg, const std::optional<std::string>& song) {
  // The tag has to be computed before the move, since afterwards `cfg` no longer holds the
  // settings it should describe.
  std::string tag = settings_tag(cfg, song);
  return TaggedConfig{std::move(cfg), std::move(tag)};
}

std::string setlist_tag(const nusk_core::songs::Setlist& s) {
  return nusk_core::content_tag("setlist", {}, json::to_string(s));
}

TaggedSetlist setlist_as_handed_out(nusk_core::songs::Setlist s) {
  // Tagged before the move, for the same reason as the settings.
  std::string tag = setlist_tag(s);
  return TaggedSetlist{std::move(s), std::move(tag)};
}

kit::Task<TaggedConfig> running_settings_as_handed_out(ServerState& state) {
  nusk_core::types::ServerConfig cfg = co_await state.config.get();
  co_return settings_as_handed_out(std::move(cfg), state.show_ops.settings_song());
}

}  // namespace nusk_ws_server
