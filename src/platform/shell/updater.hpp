#pragma once
// The updater plugin: "plugin:updater|check" fetches the release manifest over HTTPS and answers
// null or the newer release's record; "plugin:updater|download_and_install" streams the package to
// a temporary file next to the installed program (progress on the page's channel), verifies its
// minisign signature against the configured public key and only then moves it into place with one
// rename. A release not newer than the running version is never installed; without a usable key
// nothing is installed ("updates are not configured").
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "core/result.hpp"
#include "platform/shell/shell.hpp"

namespace nusk_platform::shell::updater {

inline constexpr std::string_view kNotConfigured = "updates are not configured";

struct Config {
  std::vector<std::string> endpoints;  // HTTPS addresses of the release manifest, tried in order
  std::string pubkey;                  // base64 text of a minisign public-key file
  std::string current_version;         // the running version ("0.70.0")
  std::string target = "linux-x86_64"; // the manifest's platform key
  std::filesystem::path install_path;  // the file an update replaces; empty: the running program
  std::string ca_file;                 // extra trust anchors (PEM); empty: the system's
  size_t max_manifest_bytes = 1 << 20;
  uint64_t max_package_bytes = uint64_t{1} << 30;
};

// A newer release read from the manifest.
struct Release {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;  // base64 text of a minisign signature file
  nusk_core::json::Value raw;
};

// Semantic-version precedence: <0, 0 or >0; nullopt when either text is not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// A minisign public key: the 8-byte key id and the Ed25519 key.
struct PublicKey {
  uint8_t key_id[8];
  uint8_t key[32];
};
// Reads the base64 text of a public-key file (comment line and key line). Fails on an empty,
// malformed or all-zero (placeholder) key.
nusk_core::Result<PublicKey> parse_public_key(std::string_view base64_file);

// Checks `data` against the base64 text of a minisign signature file: the key id, the signature
// ("Ed": of the data, "ED": of its BLAKE2b-512 hash) and the global signature of the trusted
// comment.
nusk_core::Status verify_signature(const PublicKey& key, std::string_view signature_base64,
                                   std::string_view data);

// Fetches the manifest (endpoints in order) and answers the release when it is newer than the
// running version, nullopt when there is none.
nusk_core::Result<std::optional<Release>> check(const Config& config);

// Download progress: `content_length` once (0 when unknown) before the first chunk, then each chunk.
struct Progress {
  std::function<void(uint64_t content_length)> started;
  std::function<void(uint64_t chunk_length)> chunk;
  std::function<void()> finished;
};

// Downloads, verifies and installs `release`; nothing is replaced unless every step succeeds.
nusk_core::Status download_and_install(const Config& config, const Release& release,
                                       const Progress& progress);

// The record a check answers to the page: {rid, version, body, date, currentVersion, rawJson}.
nusk_core::json::Value release_record(uint64_t rid, const Release& release, const Config& config);

// The plugin over the application context's updater settings (or `config` when given).
Plugin updater_plugin(std::optional<Config> config = std::nullopt);

}  // namespace nusk_platform::shell::updater
