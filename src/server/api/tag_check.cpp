/*
 * Collects the content tags a request names, in its If-Match header and in its JSON body, and
 * compares them with the current tag. claimed_tags comes first; unless it answers with a refusal,
 * its result goes to refusal_unless_current, which uses if_match_holds for the header part.
 * Nothing is kept between calls, so the caller must pass a tag that is still current when it acts
 * on the answer.
 */
#include "server/api/tag_check.hpp"

#include "core/content_tag.hpp"
#include "core/json/json.hpp"
#include "core/json/record.hpp"
#include "server/http/extract.hpp"

namespace nusk_ws_server::api {

namespace {

namespace json = nusk_core::json;

// The one member of a body this reads: the tag.
struct BodyTag {
  std::optional<std::string> tag;
};
const auto kBodyTag = json::record<BodyTag>("struct BodyTag", "struct BodyTag with 1 element",
                                            json::field(nusk_core::kTagKey, &BodyTag::tag).optional());

bool is_ows(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::variant<ClaimedTags, http::HttpReply> claimed_tags(const http::Request& req) {
  ClaimedTags claimed;
  for (const auto& [name, value] : req.headers) {
    if (name != "if-match") continue;
    if (claimed.if_match)
      *claimed.if_match += ", " + value;
    else
      claimed.if_match = value;
  }
  // Only an object carries members; a record sent in its array form carries no tag.
  const std::string_view body = req.body;
  const size_t first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || body[first] != '{') return claimed;
  json::TextSource src(body, true);
  BodyTag read;
  if (!json::read_record(src, read, kBodyTag)) {
    const http::Response refusal = http::json_body_refusal(body, src.error);
    return http::HttpReply{refusal.status, http::kTextContentType, refusal.body};
  }
  claimed.in_body = std::move(read.tag);
  return claimed;
}

// Walks the list one entry per turn, skipping spaces, tabs and commas. With current b2, the field
// W/"a1", "b2" passes over the weak a1 and holds at b2; with current a1 it does not hold.
bool if_match_holds(std::string_view field, std::string_view current) {
  // An empty current tag matches nothing, so even * fails here.
  if (current.empty()) return false;
  size_t i = 0;
  while (i < field.size()) {
    if (is_ows(field[i]) || field[i] == ',') {
      ++i;
      continue;
    }
    if (field[i] == '*') return true;
    bool weak = false;
    if (field.substr(i, 2) == "W/") {
      weak = true;
      i += 2;
    }
    std::string_view tag;
    if (i < field.size() && field[i] == '"') {
      // The search runs to the closing quote, so a comma inside the quotes stays part of the tag.
      const size_t end = field.find('"', i + 1);
      if (end == std::string_view::npos) return false;  // an unended tag: nothing after it can be read
      tag = field.substr(i + 1, end - i - 1);
      i = end + 1;
    } else {
      size_t end = i;
      while (end < field.size() && field[end] != ',' && !is_ows(field[end])) ++end;
      tag = field.substr(i, end - i);
      i = end;
    }
    if (!weak && tag == current) return true;
  }
  return false;
}

std::optional<http::HttpReply> refusal_unless_current(const ClaimedTags& claimed, std::string_view current,
                                                      std::string_view changed) {
  // If-Match is checked first: a request that fails on both tags gets 412, not 409.
  if (claimed.if_match && !if_match_holds(*claimed.if_match, current))
    return http::HttpReply{412, http::kTextContentType, std::string(changed)};
  if (claimed.in_body && (current.empty() || *claimed.in_body != current))
    return http::HttpReply{409, http::kTextContentType, std::string(changed)};
  return std::nullopt;
}

}  // namespace nusk_ws_server::api
