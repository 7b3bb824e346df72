#include "core/content_tag.hpp"

#include <openssl/evp.h>

#include "core/hex.hpp"
#include "core/json/json.hpp"
#include "core/setlists.hpp"
#include "core/types.hpp"

namespace nusk_core {

namespace {

// Passes a record's writing through to `out` and adds one member to its outermost object, last.
class MemberAdder final : public json::Writer {
 public:
  MemberAdder(json::Writer& out, std::string_view key, std::string_view value) : out_(out), key_(key), value_(value) {}
  void null() override { out_.null(); }
  void boolean(bool v) override { out_.boolean(v); }
  void u64(uint64_t v) override { out_.u64(v); }
  void i64(int64_t v) override { out_.i64(v); }
  void f32(float v) override { out_.f32(v); }
  void f64(double v) override { out_.f64(v); }
  void string(std::string_view v) override { out_.string(v); }
  void begin_object() override {
    ++depth_;
    out_.begin_object();
  }
  void key(std::string_view k) override { out_.key(k); }
  void end_object() override {
    if (--depth_ == 0) {
      out_.key(key_);
      out_.string(value_);
    }
    out_.end_object();
  }
  void begin_array() override {
    ++depth_;
    out_.begin_array();
  }
  void end_array() override {
    --depth_;
    out_.end_array();
  }

 private:
  json::Writer& out_;
  std::string_view key_, value_;
  int depth_ = 0;
};

}  // namespace

std::string content_tag(std::string_view kind, std::string_view owner, std::string_view json) {
  // SHA-256 over the three parts, each ended by a line feed (no kind or id holds one), cut to 128
  // bits: a tag that matches is the same content.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  for (std::string_view part : {kind, owner, json}) {
    ok = ok && EVP_DigestUpdate(ctx, part.data(), part.size()) == 1 && EVP_DigestUpdate(ctx, "\n", 1) == 1;
  }
  ok = ok && EVP_DigestFinal_ex(ctx, digest, &len) == 1 && len >= 16;
  EVP_MD_CTX_free(ctx);
  // Without a digest (OpenSSL out of memory) there is no tag: the record goes out without one, and
  // nothing sent back matches it.
  if (!ok) return {};
  return to_hex(std::span<const uint8_t>(digest, 16));
}

template <class T>
bool json_read(json::Source& s, Tagged<T>& v) {
  json::Value whole;
  if (!s.read_any(whole)) return false;
  json::ValueSource inner(whole);
  if (!json::Codec<T>::read(inner, v.record)) return s.fail_from(inner.error);
  v.tag.clear();
  if (whole.kind() != json::Value::Kind::Object) return true;
  if (const json::Value* tag = whole.find(kTagKey); tag && tag->kind() == json::Value::Kind::String)
    v.tag = tag->as_string();
  return true;
}

template <class T>
void json_write(json::Writer& w, const Tagged<T>& v) {
  if (v.tag.empty()) return json::Codec<T>::write(w, v.record);
  MemberAdder adder(w, kTagKey, v.tag);
  json::Codec<T>::write(adder, v.record);
}

template bool json_read(json::Source&, Tagged<types::ServerConfig>&);
template void json_write(json::Writer&, const Tagged<types::ServerConfig>&);
template bool json_read(json::Source&, Tagged<songs::Setlist>&);
template void json_write(json::Writer&, const Tagged<songs::Setlist>&);

}  // namespace nusk_core
