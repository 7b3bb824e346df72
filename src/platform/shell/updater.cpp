/*
 * Finds, downloads, verifies and installs program updates, and offers this to pages as two plugin
 * calls. The check call asks the configured endpoints for a manifest, keeps a newer release under
 * a numeric handle and returns that handle; the install call must present it. Installing streams
 * the package into a temporary file beside the program, reads it back, verifies its minisign
 * signature and only then renames it over the old program. Both calls work in spawned tasks and
 * share the table of releases under a mutex. The running process is not restarted here.
 */
#include "platform/shell/updater.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/json/json.hpp"
#include "core/log.hpp"

namespace nusk_platform::shell::updater {

using nusk_core::Error;
using nusk_core::Result;
using nusk_core::Status;
using nusk_core::json::Value;

namespace {

constexpr std::string_view kLog = "nusk_platform::updater";

// ---- versions ----

struct Version {
  // "1.2.3-beta.4" is held as core {1, 2, 3} and pre {"beta", "4"}; an empty pre means a full
  // release.
  uint64_t core[3] = {0, 0, 0};
  std::vector<std::string> pre;
};

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<Version> parse_version(std::string_view s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.remove_prefix(1);
  // Build metadata is cut off before the dash is looked for, so the dash in "1.0.0+a-b" does not
  // start a pre-release. Versions that differ only after the plus therefore compare equal.
  if (size_t plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  std::string_view pre;
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    pre = s.substr(dash + 1);
    s = s.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  Version v;
  for (int i = 0; i < 3; ++i) {
    size_t dot = s.find('.');
    std::string_view part = i < 2 ? s.substr(0, dot) : s;
    if ((i < 2 && dot == std::string_view::npos) || !all_digits(part)) return std::nullopt;
    auto r = std::from_chars(part.data(), part.data() + part.size(), v.core[i]);
    // A number too large for 64 bits makes the version invalid instead of wrapping round.
    if (r.ec != std::errc()) return std::nullopt;
    if (i < 2) s = s.substr(dot + 1);
  }
  while (!pre.empty()) {
    size_t dot = pre.find('.');
    std::string_view id = pre.substr(0, dot);
    if (id.empty()) return std::nullopt;
    v.pre.emplace_back(id);
    pre = dot == std::string_view::npos ? std::string_view() : pre.substr(dot + 1);
    // A dot with nothing after it, as in "1.0.0-rc.", would otherwise end the loop unnoticed.
    if (dot != std::string_view::npos && pre.empty()) return std::nullopt;
  }
  return v;
}

// Orders two pre-release identifiers as -1, 0 or 1. Numbers compare by length first, so "9" ranks
// below "10" without conversion and numbers of any length work; other text compares byte by byte,
// which puts upper case before lower case.
int compare_identifiers(const std::string& a, const std::string& b) {
  bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;  // no leading zeros assumed
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (na != nb) return na ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// ---- base64 and keys ----

std::optional<std::string> base64_decode(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  // The decoder works on whole groups of four characters, and each group yields three bytes, which
  // sizes the buffer below.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes. "QQ==" gives n = 3 with two padding characters,
  // so the result is cut to the single byte "A".
  size_t pad = text.ends_with("==") ? 2 : (text.ends_with('=') ? 1 : 0);
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Splits at line feeds and drops a carriage return before them: "a\r\nb\n" gives "a" and "b", with
// no empty last line. The views point into the text, which must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// False covers both a wrong signature and a failure inside OpenSSL, so callers cannot tell these
// apart.
bool ed25519_verify(const uint8_t key[32], const uint8_t sig[64], std::string_view msg) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key, 32);
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // No digest is named because Ed25519 does its own hashing; the message therefore has to be
  // passed in one piece.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, sig, 64, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

std::string hex_id(const uint8_t id[8]) {
  // minisign shows key ids as the little-endian 64-bit number in upper-case hex.
  std::string s;
  // Walks from the last byte to the first: bytes 01 02 03 04 05 06 07 08 print as
  // "0807060504030201".
  for (int i = 7; i >= 0; --i) s += fmt::format("{:02X}", id[i]);
  return s;
}

// ---- HTTPS ----

void curl_init_once() {
  // Checks and installs may run on several threads at once, and call_once makes the later ones
  // wait until curl's global set-up is done.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Carries the caller's settings into write_cb and the outcome back to fetch(). The flags record
// why a transfer was stopped, because curl reports any refused chunk as the same write error.
struct FetchSink {
  std::function<bool(std::string_view)> write;  // false aborts
  // The most body bytes accepted. With the default of 0 any non-empty body is refused, so a caller
  // must set it.
  uint64_t limit = 0;
  uint64_t received = 0;
  bool too_large = false;
  bool aborted = false;
  // Called once, when the response headers are known: before the first body bytes are written, or
  // after the transfer when the body is empty.
  std::function<void(CURL*)> first_chunk;
  CURL* curl = nullptr;
  bool started = false;
};

size_t write_cb(char* ptr, size_t size, size_t nmemb, void* user) {
  auto* sink = static_cast<FetchSink*>(user);
  size_t n = size * nmemb;
  if (!sink->started) {
    sink->started = true;
    if (sink->first_chunk) sink->first_chunk(sink->curl);
  }
  // Tested before the write, so the caller never receives more than the limit: with a limit of 100
  // and 90 received, a chunk of 20 is refused whole.
  if (sink->received + n > sink->limit) {
    sink->too_large = true;
    // Returning a count other than n makes curl end the transfer.
    return 0;
  }
  sink->received += n;
  if (!sink->write(std::string_view(ptr, n))) {
    sink->aborted = true;
    return 0;
  }
  return n;
}

// GETs `url` over HTTPS only (redirects included), certificates checked. Answers the HTTP status.
Result<long> fetch(const std::string& url, const std::string& ca_file, FetchSink& sink, std::string_view what) {
  if (!url.starts_with("https://"))
    return Error(fmt::format("the {} address must use HTTPS: {}", what, url));
  curl_init_once();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Error("could not start an HTTPS request");
  CURL* c = curl.get();
  sink.curl = c;
  // Curl writes its detailed message here during the transfer, so the buffer has to live until the
  // handle is done. It stays empty when there is no detail, and the generic text is used instead.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
  // Keeps curl from using signals for timeouts, which would be unsound in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);  // a stalled transfer ends after a minute
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  // This refuses a body whose declared length is already too big; write_cb enforces the same limit
  // on the bytes that arrive, for answers that declare no length.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.limit));
  curl_easy_setopt(c, CURLOPT_USERAGENT, "nusk-updater");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_cb);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(c);
  // The sink's own reasons are tested before rc, since both also make rc an error and would
  // otherwise be reported as a plain fetch failure.
  if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    return Error(fmt::format("the {} is larger than {} bytes", what, sink.limit));
  if (sink.aborted) return Error(fmt::format("could not store the {}", what));
  if (rc != CURLE_OK)
    return Error(fmt::format("could not fetch the {} from {}: {}", what, url,
                             errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // An empty body never reaches write_cb, so the callback is made up for here.
  if (!sink.started && sink.first_chunk) sink.first_chunk(c);
  // An HTTP error such as 404 is still a successful fetch, with its body passed to the sink;
  // callers must check the status.
  return status;
}

// A member of another type counts as missing. The pointer refers into v and is valid only as long
// as v is.
const std::string* string_member(const Value& v, std::string_view key) {
  const Value* m = v.find(key);
  return m && m->kind() == Value::Kind::String ? &m->as_string() : nullptr;
}

// Has three outcomes: an error for an unusable manifest, an empty optional when its version is not
// newer, and a filled Release otherwise.
Result<std::optional<Release>> read_manifest(std::string_view text, const Config& config) {
  auto parsed = nusk_core::json::parse_value(text);
  if (!parsed) return Error(fmt::format("the release manifest is not valid JSON: {}", parsed.error().message));
  const Value& doc = *parsed;
  if (doc.kind() != Value::Kind::Object) return Error("the release manifest is not a JSON object");
  const std::string* version = string_member(doc, "version");
  if (!version) return Error("the release manifest has no version");
  auto cmp = compare_versions(*version, config.current_version);
  if (!cmp) return Error(fmt::format("the release manifest's version is not a version: {}", *version));
  // Decided before the package is looked up, so a manifest for the current version is no error
  // even if it lists nothing for this target.
  if (*cmp <= 0) return std::optional<Release>();
  Release r;
  r.version = *version;
  if (auto* s = string_member(doc, "notes")) r.notes = *s;
  if (auto* s = string_member(doc, "pub_date")) r.pub_date = *s;
  // The url and signature come from the entry for this target under "platforms"; without such an
  // object they are looked for at the top level, which also admits a manifest for a single
  // platform.
  const Value* package = &doc;
  if (const Value* platforms = doc.find("platforms"); platforms && platforms->kind() == Value::Kind::Object) {
    const Value* p = platforms->find(config.target);
    if (p && p->kind() == Value::Kind::Object) package = p;
  }
  const std::string* url = string_member(*package, "url");
  const std::string* sig = string_member(*package, "signature");
  if (!url || !sig)
    return Error(fmt::format("the release manifest has no package for {}", config.target));
  r.url = *url;
  r.signature = *sig;
  r.raw = doc;
  return std::optional<Release>(std::move(r));
}

std::filesystem::path install_target(const Config& config) {
  // A configured path wins over everything that is detected.
  if (!config.install_path.empty()) return config.install_path;
  // A program started from an AppImage runs from a read-only mount; the image is what is replaced.
  if (const char* image = std::getenv("APPIMAGE"); image && *image) return image;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // An empty path means the program could not be located, and the caller must test for it.
  return ec ? std::filesystem::path() : exe;
}

// Owns the download file: every early return closes and deletes it. Clearing path cancels the
// deletion, which is needed once the file has been renamed into place.
struct TempFile {
  std::string path;
  int fd = -1;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// write() may take only part of the data, so the loop goes on with the rest, and a call
// interrupted by a signal is repeated.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Result<std::string> read_all(int fd, uint64_t size) {
  std::string out(size, '\0');
  size_t done = 0;
  while (done < size) {
    // Reads at explicit offsets, because the descriptor's own position is at the end of the file
    // after the download was written.
    ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before the expected size, which is a failure just like a read
    // error.
    if (n <= 0) return Error("could not read the downloaded update");
    done += static_cast<size_t>(n);
  }
  return out;
}

}  // namespace

// Gives -1, 0 or 1, or nothing when either text is not a version, so callers must test the
// optional before the number.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a), vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  for (int i = 0; i < 3; ++i)
    if (va->core[i] != vb->core[i]) return va->core[i] < vb->core[i] ? -1 : 1;
  // A pre-release ranks below its release.
  if (va->pre.empty() != vb->pre.empty()) return va->pre.empty() ? 1 : -1;
  // The first differing identifier decides. If one list runs out first, the longer one ranks
  // higher: "1.0.0-rc" is below "1.0.0-rc.1".
  for (size_t i = 0; i < std::min(va->pre.size(), vb->pre.size()); ++i)
    if (int c = compare_identifiers(va->pre[i], vb->pre[i])) return c;
  if (va->pre.size() != vb->pre.size()) return va->pre.size() < vb->pre.size() ? -1 : 1;
  return 0;
}

Result<PublicKey> parse_public_key(std::string_view base64_file) {
  // There are two layers of base64: the setting is a whole key file encoded as one text, and the
  // second line of that file is the key, encoded again.
  auto file = base64_decode(base64_file);
  if (!file) return Error("the public key is not base64 text");
  auto lines = split_lines(*file);
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:"))
    return Error("the public key is not a minisign public-key file");
  auto raw = base64_decode(lines[1]);
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key itself, which gives the
  // offsets 2 and 10 used below.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
    return Error("the public key is not an Ed25519 minisign key");
  PublicKey k;
  std::memcpy(k.key_id, raw->data() + 2, 8);
  std::memcpy(k.key, raw->data() + 10, 32);
  if (std::all_of(std::begin(k.key), std::end(k.key), [](uint8_t b) { return b == 0; }))
    return Error("the public key is a placeholder");
  return k;
}

// Checks two signatures with the same key: one over the data and one over the first signature
// together with the trusted comment. Both must hold.
Status verify_signature(const PublicKey& key, std::string_view signature_base64, std::string_view data) {
  auto file = base64_decode(signature_base64);
  if (!file) return Error("the update's signature is not base64 text");
  auto lines = split_lines(*file);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrusted))
    return Error("the update's signature is not a minisign signature");
  auto sig = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature, so the signature
  // starts at byte 10. The global signature is the bare 64 bytes.
  if (!sig || sig->size() != 74 || !global || global->size() != 64)
    return Error("the update's signature is not a minisign signature");
  const auto* sb = reinterpret_cast<const uint8_t*>(sig->data());
  bool prehashed;
  // The case of the second letter matters: "ED" means the signature is over the BLAKE2b-512 hash
  // of the data, "Ed" over the data itself.
  if (sig->compare(0, 2, "ED") == 0) prehashed = true;
  else if (sig->compare(0, 2, "Ed") == 0) prehashed = false;
  else return Error("the update's signature uses an unknown algorithm");
  // Comparing ids gives a clear message when another key was used; it proves nothing by itself, as
  // the id is not secret.
  if (std::memcmp(sb + 2, key.key_id, 8) != 0)
    return Error(fmt::format("the update is signed with key {}, not with the configured key {}",
                             hex_id(sb + 2), hex_id(key.key_id)));
  // Declared outside the block because message becomes a view of it and is still used after the
  // block ends.
  std::string hashed;
  std::string_view message = data;
  if (prehashed) {
    unsigned char digest[64];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_blake2b512(), nullptr) != 1 || len != 64)
      return Error("could not hash the update");
    hashed.assign(reinterpret_cast<char*>(digest), 64);
    message = hashed;
  }
  if (!ed25519_verify(key.key, sb + 10, message)) return Error("the update's signature does not match it");
  // The global signature covers the signature and the trusted comment.
  std::string global_msg(sig->data() + 10, 64);
  // Only the text after the "trusted comment: " prefix is signed, without the line ending that
  // split_lines removed.
  global_msg.append(lines[2].substr(kTrusted.size()));
  if (!ed25519_verify(key.key, reinterpret_cast<const uint8_t*>(global->data()), global_msg))
    return Error("the update's trusted comment does not match its signature");
  return {};
}

// Tries the endpoints in order and lets the first that answers 200 or 204 decide. A failed fetch
// or another status moves on to the next, and only the last such error is returned.
Result<std::optional<Release>> check(const Config& config) {
  if (config.endpoints.empty() || !parse_public_key(config.pubkey)) return Error(std::string(kNotConfigured));
  std::string last_error;
  for (const auto& endpoint : config.endpoints) {
    // Body and sink are new for each endpoint, so part of a failed answer cannot end up in front
    // of the next one.
    std::string body;
    FetchSink sink;
    sink.limit = config.max_manifest_bytes;
    sink.write = [&](std::string_view chunk) {
      body.append(chunk);
      return true;
    };
    auto status = fetch(endpoint, config.ca_file, sink, "release manifest");
    if (!status) {
      last_error = status.error().message;
      continue;
    }
    if (*status == 204) return std::optional<Release>();  // the server has nothing newer
    if (*status != 200) {
      last_error = fmt::format("the release server answered {} for {}", *status, endpoint);
      continue;
    }
    // A manifest that arrives but cannot be used ends the check with its error; later endpoints
    // are not asked.
    return read_manifest(body, config);
  }
  nusk_core::logf(nusk_core::LogLevel::Warn, kLog, "Update check failed: {}", last_error);
  return Error(last_error);
}

Status download_and_install(const Config& config, const Release& release, const Progress& progress) {
  auto key = parse_public_key(config.pubkey);
  if (!key) return Error(std::string(kNotConfigured));
  // The version is compared again here, so this function refuses the same or an older version
  // whatever release the caller passes.
  auto cmp = compare_versions(release.version, config.current_version);
  if (!cmp || *cmp <= 0)
    return Error(fmt::format("version {} is not newer than the running {}; it is not installed", release.version,
                             config.current_version));
  std::filesystem::path target = install_target(config);
  if (target.empty()) return Error("could not find the installed program");

  // The temporary file sits next to the target so that the final rename replaces it in one step.
  TempFile tmp;
  // For /opt/app the pattern is /opt/.app.update-XXXXXX. mkstemp replaces the X characters in
  // place, so tmp.path then holds the real name.
  tmp.path = (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
  tmp.fd = ::mkstemp(tmp.path.data());
  if (tmp.fd < 0) {
    // The error text is saved before anything else can change errno. The path is then cleared
    // because no file was created for the destructor to delete.
    std::string err = std::strerror(errno);
    tmp.path.clear();
    return Error(fmt::format("could not create the download file next to {}: {}", target.string(), err));
  }
  FetchSink sink;
  sink.limit = config.max_package_bytes;
  sink.write = [&](std::string_view chunk) {
    if (!write_all(tmp.fd, chunk)) return false;
    if (progress.chunk) progress.chunk(chunk.size());
    return true;
  };
  sink.first_chunk = [&](CURL* c) {
    // Curl gives -1 when the length is unknown; the progress callback gets 0 in that case.
    curl_off_t length = -1;
    curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (progress.started) progress.started(length > 0 ? static_cast<uint64_t>(length) : 0);
  };
  auto status = fetch(release.url, config.ca_file, sink, "update");
  if (!status) return status.take_error();
  if (*status != 200) return Error(fmt::format("the release server answered {} for {}", *status, release.url));
  // Reports the end of the download only. The signature check and the installation follow and can
  // still fail.
  if (progress.finished) progress.finished();

  // What gets verified is read back from the file that will be installed, through the same
  // descriptor, not from the chunks as they arrived.
  auto data = read_all(tmp.fd, sink.received);
  if (!data) return data.take_error();
  if (auto v = verify_signature(*key, release.signature, *data); !v) {
    nusk_core::logf(nusk_core::LogLevel::Error, kLog, "Update {} refused: {}", release.version, v.error().message);
    return v;
  }
  data->clear();

  struct stat st {};
  // mkstemp creates the file for its owner alone, so the old program's permission bits are copied,
  // with 0755 when there is none. Adding 0700 keeps it runnable by the owner: 0644 becomes 0744.
  mode_t mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
  // The contents are flushed to disk before the rename, otherwise a crash could leave the
  // program's name on an incomplete file.
  if (::fchmod(tmp.fd, mode | 0700) != 0 || ::fsync(tmp.fd) != 0)
    return Error(fmt::format("could not prepare the update: {}", std::strerror(errno)));
  // The old build stays in place until this rename swaps the new one in.
  if (::rename(tmp.path.c_str(), target.c_str()) != 0)
    return Error(fmt::format("could not install the update over {}: {}", target.string(), std::strerror(errno)));
  // The name now belongs to the installed program, so the destructor must not delete it.
  tmp.path.clear();
  // Flushing the directory makes the rename itself last through a crash. This is best effort: the
  // update is already in place, so a failure here is ignored.
  if (int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  nusk_core::logf(nusk_core::LogLevel::Info, kLog, "Installed update {} at {}", release.version, target.string());
  return {};
}

// Builds the answer to a successful check. An empty date or notes text becomes a default Value
// instead of an empty string, and rid is what the page hands back to install this release.
Value release_record(uint64_t rid, const Release& release, const Config& config) {
  Value v = Value::object();
  auto& o = v.as_object();
  o.push_back({"rid", Value::u64(rid)});
  o.push_back({"currentVersion", Value::string(config.current_version)});
  o.push_back({"version", Value::string(release.version)});
  o.push_back({"date", release.pub_date.empty() ? Value() : Value::string(release.pub_date)});
  o.push_back({"body", release.notes.empty() ? Value() : Value::string(release.notes)});
  o.push_back({"rawJson", release.raw});
  return v;
}

Plugin updater_plugin(std::optional<Config> config) {
  // Shared by the plugin's handler and its tasks through a shared_ptr, since a task may outlive
  // the call that started it. Entries stay after use, so a page can retry a failed installation
  // with the same rid.
  struct State {
    std::mutex mu;
    std::map<uint64_t, Release> releases;
    uint64_t next_rid = 1;
  };
  auto state = std::make_shared<State>();
  // A configuration given to the plugin is used as it is; otherwise one is built from the
  // application's context at each call. Tasks get their own copy.
  auto make_config = [config = std::move(config)](const AppHandle& app) {
    if (config) return *config;
    Config c;
    c.endpoints = app.context().updater.endpoints;
    c.pubkey = app.context().updater.pubkey;
    c.current_version = app.context().version;
    return c;
  };
  return Plugin{"updater", [state, make_config](const AppHandle& app, Invoke& call) {
                  if (call.cmd == "plugin:updater|check") {
                    // The resolver is captured by value because call is only a reference to the
                    // caller's object, while the answer comes later.
                    app.spawn([state, cfg = make_config(app), resolver = call.resolver] {
                      auto r = check(cfg);
                      if (!r) return resolver.reject(r.error().message);
                      if (!*r) return resolver.resolve(Value());
                      std::lock_guard lk(state->mu);
                      uint64_t rid = state->next_rid++;
                      // The release is stored before the answer goes out, so the page can use the
                      // rid as soon as it has it.
                      state->releases.emplace(rid, **r);
                      resolver.resolve(release_record(rid, **r, cfg));
                    });
                    return true;
                  }
                  if (call.cmd != "plugin:updater|download_and_install") return false;
                  std::optional<Release> release;
                  if (const Value* rid = call.args.find("rid");
                      rid && rid->kind() == Value::Kind::U64) {
                    std::lock_guard lk(state->mu);
                    auto it = state->releases.find(rid->as_u64());
                    // Copied out under the lock, so the long download runs without holding it and
                    // other checks are not blocked.
                    if (it != state->releases.end()) release = it->second;
                  }
                  if (!release) {
                    call.resolver.reject("the update handle is not valid; check for updates again");
                    return true;
                  }
                  // Without a usable channel id in onEvent the installation runs all the same,
                  // only without progress events.
                  std::optional<uint64_t> channel;
                  if (const Value* on = call.args.find("onEvent"); on && on->kind() == Value::Kind::Object)
                    if (const Value* id = on->find("__channel"); id && id->kind() == Value::Kind::U64)
                      channel = id->as_u64();
                  app.spawn([app, cfg = make_config(app), release = std::move(*release), channel,
                             window = call.window_label, resolver = call.resolver] {
                    auto send = [&](Value payload) {
                      // A failed send is ignored on purpose: closing the window must not stop the
                      // installation.
                      if (channel) (void)app.send_channel(window, *channel, payload);
                    };
                    // Builds messages such as {"event": "Progress", "data": {"chunkLength":
                    // 4096}}; "Finished" has no data member.
                    auto event = [](std::string_view name, std::optional<std::pair<std::string, uint64_t>> data) {
                      Value v = Value::object();
                      v.as_object().push_back({"event", Value::string(std::string(name))});
                      if (data) {
                        Value d = Value::object();
                        d.as_object().push_back({data->first, Value::u64(data->second)});
                        v.as_object().push_back({"data", std::move(d)});
                      }
                      return v;
                    };
                    Progress p;
                    // These callbacks hold references to locals of the task, which is sound
                    // because download_and_install calls them only while it runs.
                    p.started = [&](uint64_t n) { send(event("Started", std::pair{"contentLength", n})); };
                    p.chunk = [&](uint64_t n) { send(event("Progress", std::pair{"chunkLength", n})); };
                    p.finished = [&] { send(event("Finished", std::nullopt)); };
                    auto r = download_and_install(cfg, release, p);
                    if (!r) return resolver.reject(r.error().message);
                    resolver.resolve(Value());
                  });
                  return true;
                }};
}

}  // namespace nusk_platform::shell::updater
