/*
 * Lets a test play a whole update exchange on the local machine: it fills a table of paths with
 * Responses, points its client at url with ca_file as the trusted root, and signs the served data
 * with a MinisignKey. The server is already listening when its constructor returns, so a request
 * may follow at once. A single background thread takes the connections one after another; it
 * shares the routes with the test under a mutex, and the stop flag and request count as atomics.
 */
#pragma once
// Test helpers of the updater: a loopback HTTPS server with a certificate made at test time, and a
// minisign signer over an Ed25519 key made at test time.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace nusk_test {

inline std::string b64(std::string_view bytes) {
  // Every started group of three bytes becomes four characters, and EVP_EncodeBlock adds a NUL,
  // hence the extra byte. Four input bytes need 4 * 2 + 1 = 9; the returned count of 8 leaves the
  // NUL out, and resize drops it.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

inline std::string unb64(std::string_view text) {
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // EVP_DecodeBlock counts padding as zero bytes, so they are cut off here: "TQ==" decodes to 3
  // bytes, less 2 for the padding, which leaves 1. Malformed input gives a negative count and an
  // empty result.
  size_t pad = text.ends_with("==") ? 2 : (text.ends_with('=') ? 1 : 0);
  out.resize(n < 0 ? 0 : static_cast<size_t>(n) - pad);
  return out;
}

// A minisign key pair: public-key files and signature files in minisign's text formats.
class MinisignKey {
 public:
  MinisignKey() {
    key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    // The id is random and not derived from the key, so it only serves to match a signature to a
    // public key.
    RAND_bytes(id_, sizeof id_);
  }
  ~MinisignKey() { EVP_PKEY_free(key_); }
  // A copy would free the same EVP_PKEY twice.
  MinisignKey(const MinisignKey&) = delete;
  MinisignKey& operator=(const MinisignKey&) = delete;

  std::string id_bytes() const { return std::string(reinterpret_cast<const char*>(id_), 8); }

  // The base64 text of the public-key file (the form of the updater's key setting).
  std::string pubkey() const {
    // Two tag bytes, eight id bytes and the 32-byte key make 42 bytes, or 56 base64 characters.
    // The finished file text is then encoded once more as a whole.
    std::string raw = "Ed" + id_bytes() + raw_public();
    return b64(fmt::format("untrusted comment: minisign public key {}\n{}\n", hex_id(), b64(raw)));
  }

  // The defaults give a signature that agrees with this key; the two optional fields let a test
  // make one whose visible comment or key id does not match.
  struct SignOptions {
    bool prehashed = true;                      // "ED" (BLAKE2b-512 of the data) or legacy "Ed"
    std::string trusted = "timestamp:1765700000\tfile:nusk.AppImage\thashed";
    std::optional<std::string> shown_trusted;   // a comment other than the one signed
    std::optional<std::string> key_id;          // an id other than this key's
  };

  // The base64 text of the signature file of `data`.
  std::string sign(std::string_view data, const SignOptions& o) const {
    std::string msg(data);
    // In this mode the signature covers the 64-byte digest instead of the data, and the "ED" tag
    // written below tells the verifier so.
    if (o.prehashed) {
      unsigned char d[64];
      unsigned int len = 0;
      EVP_Digest(data.data(), data.size(), d, &len, EVP_blake2b512(), nullptr);
      msg.assign(reinterpret_cast<char*>(d), len);
    }
    std::string sig = ed25519(msg);
    // The second signature covers the first one plus the trusted comment, binding the two
    // together. It uses o.trusted even when shown_trusted is printed, so such a file fails the
    // comment's check.
    std::string global = ed25519(sig + o.trusted);
    std::string line = std::string(o.prehashed ? "ED" : "Ed") + o.key_id.value_or(id_bytes()) + sig;
    return b64(fmt::format("untrusted comment: signature from minisign secret key\n{}\ntrusted comment: {}\n{}\n",
                           b64(line), o.shown_trusted.value_or(o.trusted), b64(global)));
  }

 private:
  std::string raw_public() const {
    std::string pk(32, '\0');
    size_t len = 32;
    EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(pk.data()), &len);
    return pk;
  }
  std::string hex_id() const {
    std::string s;
    // Prints the bytes from last to first, as a little-endian number reads: 01 02 up to 08 becomes
    // 0807060504030201.
    for (int i = 7; i >= 0; --i) s += fmt::format("{:02X}", id_[i]);
    return s;
  }
  std::string ed25519(std::string_view msg) const {
    std::string sig(64, '\0');
    size_t len = 64;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 does its own hashing, so the digest argument has to be null and the message goes in
    // with a single EVP_DigestSign call.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }
  EVP_PKEY* key_ = nullptr;
  uint8_t id_[8];
};

// An HTTPS server on 127.0.0.1 with a self-signed certificate for 127.0.0.1 made at start. It
// answers GET requests from a table of paths, one request per connection, and stops when destroyed
// (or after a minute at most, should a test leave it running).
class LoopbackHttps {
 public:
  struct Response {
    int status = 200;
    std::string body;
    std::string location;
  };

  explicit LoopbackHttps(const std::filesystem::path& dir) {
    ::signal(SIGPIPE, SIG_IGN);  // a client that hangs up early must not end the test
    key_ = EVP_EC_gen("P-256");
    cert_ = X509_new();
    // The field counts from zero: 2 means X.509 version 3, which extensions require.
    X509_set_version(cert_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert_), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
    X509_set_pubkey(cert_, key_);
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                               -1, 0);
    X509_set_issuer_name(cert_, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert_, cert_, nullptr, nullptr, 0);
    // Clients connect by address, so the alternative name has to carry the IP; the common name
    // does not cover it. CA:TRUE lets the same certificate act as the root in ca_file.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      // X509_add_ext stores a copy, so the extension is still ours to free.
      X509_add_ext(cert_, ext, -1);
      X509_EXTENSION_free(ext);
    }
    // Comes after all fields and extensions are set, since the signature covers them.
    X509_sign(cert_, key_, EVP_sha256());
    ca_file_ = (dir / "ca.pem").string();
    FILE* f = std::fopen(ca_file_.c_str(), "w");
    PEM_write_X509(f, cert_);
    std::fclose(f);

    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert_);
    SSL_CTX_use_PrivateKey(ctx_, key_);

    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    // The port was left at zero for the system to choose a free one; getsockname reads back which
    // it was.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because serve uses the socket and the TLS context at once.
    thread_ = std::thread([this] { serve(); });
  }

  ~LoopbackHttps() {
    stop_ = true;
    // The thread must have ended before the socket and context it uses are released. When idle it
    // sees the flag within about 20 ms; a connection in progress is finished first.
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }

  std::string url(std::string_view path) const { return fmt::format("https://127.0.0.1:{}{}", port_, path); }
  uint16_t port() const { return port_; }
  const std::string& ca_file() const { return ca_file_; }
  // Replaces an earlier response for the same path and may be called while the server runs.
  void route(std::string path, Response r) {
    std::lock_guard lk(mu_);
    routes_[std::move(path)] = std::move(r);
  }
  // Counts requests whose headers arrived in full, those answered with 404 included, but not
  // failed handshakes.
  int requests() const { return requests_; }

 private:
  void serve() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      // The short wait brings the loop back to check stop_ and the deadline even when nobody
      // connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      // Five-second limits on reads and writes keep a silent client from blocking the only thread
      // for good.
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) answer(ssl);
      SSL_free(ssl);
      ::close(c);
    }
  }

  void answer(SSL* ssl) {
    std::string req;
    char buf[4096];
    // Reads up to the blank line that ends the headers; a request body is not awaited. A client
    // that closes or times out earlier gets no answer.
    while (req.find("\r\n\r\n") == std::string::npos) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      req.append(buf, static_cast<size_t>(n));
    }
    ++requests_;
    // The path lies between the first two spaces: in "GET /a HTTP/1.1" they are at 3 and 6, giving
    // two characters from 4, "/a". A query string stays part of the lookup key.
    size_t sp = req.find(' '), sp2 = req.find(' ', sp + 1);
    std::string path = req.substr(sp + 1, sp2 - sp - 1);
    Response r{404, "not found", ""};
    {
      // The response is copied under the lock, so the slow network writes below do not hold up
      // route.
      std::lock_guard lk(mu_);
      if (auto it = routes_.find(path); it != routes_.end()) r = it->second;
    }
    std::string head = fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n", r.status,
                                   r.body.size());
    if (!r.location.empty()) head += "Location: " + r.location + "\r\n";
    std::string all = head + "\r\n" + r.body;
    for (size_t off = 0; off < all.size();) {
      // At most 65536 bytes go out per call, which also keeps the length within int: 150000 bytes
      // leave as 65536, 65536 and 18928.
      int n = SSL_write(ssl, all.data() + off, static_cast<int>(std::min<size_t>(all.size() - off, 1 << 16)));
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
    SSL_shutdown(ssl);
  }

  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::string ca_file_;
  std::mutex mu_;
  std::map<std::string, Response> routes_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace nusk_test
