#include "phone/address.h"

#include <charconv>

namespace hoplark::phone {

std::optional<asio::ip::udp::endpoint> parse_socket_address(std::string_view text) {
  // The last colon splits off the port, so IPv6 colons stay in the host: "[::1]:5" gives host
  // "[::1]" and port "5".
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto host = text.substr(0, colon);
  auto port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // an IPv6 address needs its brackets
  }
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port_text.empty() || port > 65535)
    return std::nullopt;
  std::error_code aec;
  auto address = asio::ip::make_address(std::string(host), aec);
  if (aec) return std::nullopt;
  return asio::ip::udp::endpoint(address, static_cast<unsigned short>(port));
}

std::string socket_address_text(const asio::ip::udp::endpoint& ep) {
  // Appended piece by piece: g++ 12 at -O3 warns falsely on "[" + text.
  std::string out;
  if (ep.address().is_v6()) out.push_back('[');
  out.append(ep.address().to_string());
  if (ep.address().is_v6()) out.push_back(']');
  out.push_back(':');
  out.append(std::to_string(ep.port()));
  return out;
}

}  // namespace hoplark::phone
