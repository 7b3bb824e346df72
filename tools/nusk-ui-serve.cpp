// Serves the embedded UI table over loopback HTTP, with the same lookup, fall-backs and content
// types as the app scheme, so browser tests load the real table.
//
//   nusk-ui-serve [port]      (port 0 or none: an ephemeral port)
// Prints "listening on http://127.0.0.1:<port>/" once ready; stops on SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "platform/shell/assets.hpp"
#include "platform/shell/embedded_ui.hpp"

namespace shell = nusk_platform::shell;

namespace {

// One send may take only part of the data, so the loop drops what was accepted and sends the rest.
// MSG_NOSIGNAL turns a write to a closed peer into an error return; SIGPIPE would by default end
// the whole process.
void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// For HEAD, Content-Length still gives the size of the body that is left out.
void reply(int fd, std::string_view status, std::string_view type, std::string_view body,
           bool head) {
  std::string h = "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(type) +
                  "\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  send_all(fd, h);
  if (!head) send_all(fd, body);
}

void serve_connection(int fd) {
  std::string req;
  char buf[4096];
  // Searching the whole request again finds a blank line split across two reads. The size is
  // checked before each read, so a request can pass 65536 by just under one buffer.
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    req.append(buf, static_cast<size_t>(n));
  }
  std::string_view line = std::string_view(req).substr(0, req.find("\r\n"));
  // For "GET /a HTTP/1.1", sp1 is 3 and sp2 is 6, so the target is the 2 characters "/a". With a
  // single space both searches give the same index, which the check below answers with 400.
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  std::string_view method = line.substr(0, sp1);
  if (sp1 == std::string_view::npos || sp2 <= sp1) {
    reply(fd, "400 Bad Request", "text/plain", "bad request\n", false);
  } else if (method != "GET" && method != "HEAD") {
    reply(fd, "405 Method Not Allowed", "text/plain", "method not allowed\n", false);
  } else {
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    auto asset = shell::serve(shell::embedded_ui(), shell::uri_path(target));
    if (asset) reply(fd, "200 OK", asset->content_type, asset->bytes, method == "HEAD");
    else reply(fd, "404 Not Found", "text/plain", "not found\n", method == "HEAD");
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  unsigned port = 0;
  // A value such as 70000 fits in unsigned, so the range check must come before the narrowing to
  // 16 bits.
  if (argc > 2 || (argc == 2 && std::from_chars(argv[1], argv[1] + std::strlen(argv[1]), port).ec !=
                                    std::errc{}) || port > 65535) {
    std::fprintf(stderr, "usage: nusk-ui-serve [port]\n");
    return 2;
  }
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 64) != 0) {
    std::fprintf(stderr, "nusk-ui-serve: cannot listen on 127.0.0.1:%u: %s\n", port,
                 std::strerror(errno));
    return 1;
  }
  // With port 0 the system picks the port at bind, so the real one is read back for the message.
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("listening on http://127.0.0.1:%u/\n", ntohs(addr.sin_port));
  // Piped output is normally held in a buffer, and the loop below never returns to flush it.
  std::fflush(stdout);
  for (;;) {
    int fd = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread(serve_connection, fd).detach();
  }
}
