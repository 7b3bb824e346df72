/*
 * Answers the routes that describe this computer to a remote client. Slow enumeration of audio
 * devices and MIDI ports runs on the blocking pool, while channel counts and host details are read
 * directly in the handler. For the host reply, the system's interface list is copied into plain
 * records first, and choosing an address works only on that copy. No handler uses the shared
 * server state.
 */
#include "server/api/devices.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/utsname.h>

#include <filesystem>

#include "audio_engine/device.hpp"
#include "core/json/writer.hpp"
#include "core/text.hpp"
#include "server/api/replies.hpp"
#include "show/midi/midi_playback.hpp"

namespace nusk_ws_server::api {

namespace device = nusk_audio_engine::device;

namespace {

struct DeviceChannelsResponse {
  uint32_t input_count = 0;
  uint32_t output_count = 0;
};
void json_write(nusk_core::json::Writer& w, const DeviceChannelsResponse& v) {
  w.begin_object();
  w.key("input_count");
  w.u64(v.input_count);
  w.key("output_count");
  w.u64(v.output_count);
  w.end_object();
}

HttpReply not_found(std::string text) { return text_reply(404, std::move(text)); }

}  // namespace

void json_write(nusk_core::json::Writer& w, const HostInfo& v) {
  w.begin_object();
  w.key("hostname");
  w.string(v.hostname);
  w.key("ip");
  w.string(v.ip);
  w.key("port");
  w.u64(v.port);
  w.end_object();
}

std::optional<std::vector<InterfaceAddress>> list_interface_addresses() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return std::nullopt;
  std::vector<InterfaceAddress> out;
  // IPv6 entries are kept although their address text stays empty, because pick_host_ip checks the
  // name of every listed interface.
  for (ifaddrs* it = head; it; it = it->ifa_next) {
    // getifaddrs may give an entry without an address, so this must come before the family is
    // read.
    if (!it->ifa_addr) continue;
    const int family = it->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    InterfaceAddress a;
    a.name = it->ifa_name ? it->ifa_name : "";
    a.ipv4 = family == AF_INET;
    a.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    if (a.ipv4) {
      char buf[INET_ADDRSTRLEN] = {};
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) a.address = buf;
    }
    out.push_back(std::move(a));
  }
  ::freeifaddrs(head);
  // Every name and address was copied into a std::string, so nothing returned points into the
  // freed list.
  return out;
}

std::string pick_host_ip(const std::optional<std::vector<InterfaceAddress>>& list) {
  if (!list) return {};
  // The names are checked in a pass of their own: one that is not UTF-8 gives an empty result even
  // when a usable address stands before it.
  for (const auto& a : *list)
    if (!nusk_core::paths::is_valid_utf8(a.name)) return {};
  for (const auto& a : *list)
    if (a.ipv4 && !a.loopback) return a.address;
  return {};
}

std::string local_host_name(std::string_view node) {
  std::string name = nusk_core::paths::path_text(std::filesystem::path(std::string(node)));
  constexpr std::string_view kSuffix = ".local";
  // The length test comes first because the subtraction would wrap for a shorter name. "studio"
  // becomes "studio.local", "studio.local" stays as it is, and an empty node name gives ".local".
  if (name.size() < kSuffix.size() || name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
    name += kSuffix;
  return name;
}

void bind_device_routes(http::Router& router, SharedState) {
  router.bind(http::RouteId::ListDevices, [](http::RequestContext&) -> kit::Task<HttpReply> {
    auto devices = co_await kit::run_blocking([] { return device::enumerate_devices(); });
    std::vector<device::AudioDevice> list;
    // A failed enumeration is answered with 200 and an empty list, not with an error.
    if (devices) list = std::move(*devices);
    co_return json_reply(list);
  });
  router.bind(http::RouteId::GetDeviceChannels, [](http::RequestContext& ctx) -> kit::Task<HttpReply> {
    // A missing id is looked up as device 0. Both directions must succeed: an error from either
    // one answers 404 with its message.
    const uint32_t id = ctx.param_u32.value_or(0);
    auto in = device::get_channel_count(id, true);
    if (!in) co_return not_found(in.error().message);
    auto out = device::get_channel_count(id, false);
    if (!out) co_return not_found(out.error().message);
    co_return json_reply(DeviceChannelsResponse{*in, *out});
  });
  router.bind(http::RouteId::ListMidiPorts, [](http::RequestContext&) -> kit::Task<HttpReply> {
    auto ports = co_await kit::run_blocking([] { return enumerate_midi_ports(); });
    co_return json_reply(ports);
  });
  router.bind(http::RouteId::Host, [](http::RequestContext&) -> kit::Task<HttpReply> {
    HostInfo info;
    utsname u{};
    // When uname fails the node name is empty, so the reply carries ".local". The port keeps
    // HostInfo's default.
    info.hostname = local_host_name(::uname(&u) == 0 ? std::string_view(u.nodename) : std::string_view());
    info.ip = pick_host_ip(list_interface_addresses());
    co_return json_reply(info);
  });
}

}  // namespace nusk_ws_server::api
