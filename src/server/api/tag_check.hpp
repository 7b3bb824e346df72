#pragma once
// Whether a copy sent back is of what is current: the running settings and the current setlist go
// out with the tag of their content (show/handed_out.hpp), as an ETag and inside their JSON; a POST
// or PUT that names a tag, in If-Match or in the body's tag member, counts only when that tag is
// still the current one. One that names none is taken as it is.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "server/http/message.hpp"
#include "server/http/reply.hpp"

namespace nusk_ws_server::api {

// What a request says it was made from.
struct ClaimedTags {
  // The If-Match field as sent (several fields joined by ", "); nothing without one.
  std::optional<std::string> if_match;
  // The body's tag member (nusk_core::kTagKey); nothing without one, or with null.
  std::optional<std::string> in_body;
};

// The tags a request with a JSON body (already read as its record) claims; or the refusal of a
// body whose tag member is not a text or appears twice: 422, worded as the JSON reader words a
// field of the wrong type.
std::variant<ClaimedTags, http::HttpReply> claimed_tags(const http::Request& req);

// Whether an If-Match field value holds for `current`: "*", or a list of entity tags one of which
// is strongly `current` ("\"<tag>\""; a tag sent without its quotes counts too; a weak one never).
bool if_match_holds(std::string_view field, std::string_view current);

// Nothing when what the request claims is `current`, or it claims nothing; otherwise the refusal
// that only its sender hears: 412 when If-Match does not hold, else 409 when the body's tag is
// another, with the text `changed`. Nothing written or changed comes before it.
std::optional<http::HttpReply> refusal_unless_current(const ClaimedTags& claimed, std::string_view current,
                                                      std::string_view changed);

// The refusal texts.
inline constexpr std::string_view kSettingsChanged =
    "The settings have changed since they were read. Read them again (GET /api/config), make the change "
    "there and post that.";
inline constexpr std::string_view kSetlistChanged =
    "The setlist has changed since it was read. Read it again (GET /api/setlists/current), make the change "
    "there and send that.";

}  // namespace nusk_ws_server::api
