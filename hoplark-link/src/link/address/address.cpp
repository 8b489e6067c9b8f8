// URLs as the endpoint keeps them, and transport addresses.
#include "link/address/address.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/text.h"

namespace hoplark::link {

using asio::ip::udp;

namespace {

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

}  // namespace

Result<Url> parse_url(std::string_view text) {
  Url url;
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return fail("no scheme");
  auto scheme = text.substr(0, colon);
  if (!((scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z')) ||
      !std::all_of(scheme.begin(), scheme.end(), is_scheme_char))
    return fail("invalid scheme");
  url.scheme = ascii_lower(scheme);
  auto rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return fail("no authority");
  rest.remove_prefix(2);
  auto path_at = rest.find_first_of("/?#");
  auto authority = rest.substr(0, path_at);
  url.path = path_at == std::string_view::npos ? "/" : std::string(rest.substr(path_at));
  if (authority.find('@') != std::string_view::npos) return fail("user information is not taken");
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("unclosed IPv6 address");
    host = authority.substr(0, close + 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail("invalid character after the host");
      port = after.substr(1);
      if (port.empty()) return fail("empty port");
    }
    std::error_code ec;
    auto v6 = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    if (ec) return fail("invalid IPv6 address");
    (void)v6;
  } else {
    auto pc = authority.rfind(':');
    if (pc != std::string_view::npos) {
      host = authority.substr(0, pc);
      port = authority.substr(pc + 1);
      if (port.empty()) return fail("empty port");
    }
    if (host.empty()) return fail("empty host");
    if (!std::all_of(host.begin(), host.end(), is_host_char)) return fail("invalid character in the host");
    if (host.starts_with('.') || host.find("..") != std::string_view::npos) return fail("empty label in the host");
  }
  if (!port.empty()) {
    std::uint32_t value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return fail("invalid port");
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) return fail("port out of range");
    }
    url.port = static_cast<std::uint16_t>(value);
  }
  url.host = ascii_lower(host);
  for (unsigned char c : url.path) {
    if (c <= 0x20 || c >= 0x7f) return fail("invalid character in the path");
  }
  return url;
}

udp::endpoint relay_peer_address(const EndpointId& peer) {
  asio::ip::address_v6::bytes_type b{};
  b[0] = 0xfd;
  b[1] = 0x68;
  b[2] = 0x6c;
  b[3] = 0x72;
  std::copy_n(peer.begin(), 12, b.begin() + 4);
  auto port = load_be16(peer.data() + 12);
  return udp::endpoint(asio::ip::address_v6(b), port == 0 ? 1 : port);
}

bool is_relay_peer_address(const udp::endpoint& address) {
  if (!address.address().is_v6()) return false;
  auto b = address.address().to_v6().to_bytes();
  return b[0] == 0xfd && b[1] == 0x68 && b[2] == 0x6c && b[3] == 0x72;
}

std::string Url::text() const {
  std::string out = scheme + "://" + host;
  if (port) out += fmt::format(":{}", *port);
  out += path;
  return out;
}

TransportAddress TransportAddress::from_ip(udp::endpoint ep) {
  TransportAddress a;
  a.kind = Kind::Ip;
  a.ip = ep;
  return a;
}

TransportAddress TransportAddress::from_relay(std::shared_ptr<const Url> url) {
  TransportAddress a;
  a.kind = Kind::Relay;
  a.relay = std::move(url);
  return a;
}

bool operator==(const TransportAddress& a, const TransportAddress& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case TransportAddress::Kind::Ip:
      return a.ip == b.ip;
    case TransportAddress::Kind::Relay:
      return a.relay && b.relay ? *a.relay == *b.relay : a.relay == b.relay;
    case TransportAddress::Kind::Other:
      return a.other == b.other;
  }
  return false;
}

}  // namespace hoplark::link
