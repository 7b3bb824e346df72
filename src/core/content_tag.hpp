#pragma once
// Content tags: what the running settings and the current setlist are handed out with, so that a
// copy a client sends back can be told current or not.
//
// A tag is derived from the record's compact JSON text (and, for the settings, the song they
// belong to): every change of the content changes it, whoever made the change, and the same
// content has the same tag after a restart. It travels as an ETag over HTTP and as one added
// member of the record's JSON object, kTagKey, which a client that sends back what it read, with
// its changes, sends along without knowing of it. The tag is no field of any record: the record
// readers pass the key over, and no library file ever holds it.
#include <string>
#include <string_view>

#include "core/json/fwd.hpp"

namespace nusk_core {

// The member that carries the tag in a record's JSON object.
inline constexpr std::string_view kTagKey = "etag";

// The tag of a record whose compact JSON text is `json`: 32 lower-case hexadecimal digits (empty
// in the unlikely case that no digest could be made: a tag sent back never matches it). `kind`
// names what is tagged ("settings", "setlist"), so tags of two kinds never meet; `owner` is whose
// the record is (the song the settings belong to; empty for none).
std::string content_tag(std::string_view kind, std::string_view owner, std::string_view json);

// A record as handed out: written as the record's JSON object with kTagKey added as its last
// member (left out while `tag` is empty); read back with the tag the object carried (empty when it
// carried none, or not as a text). Defined for ServerConfig and Setlist.
template <class T>
struct Tagged {
  T record;
  std::string tag;
  bool operator==(const Tagged&) const = default;
};

template <class T>
bool json_read(json::Source& s, Tagged<T>& v);
template <class T>
void json_write(json::Writer& w, const Tagged<T>& v);

}  // namespace nusk_core
