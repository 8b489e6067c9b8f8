// Socket addresses written as "1.2.3.4:5" or "[::1]:5".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/udp.hpp>

namespace hoplark::phone {

std::optional<asio::ip::udp::endpoint> parse_socket_address(std::string_view text);
std::string socket_address_text(const asio::ip::udp::endpoint& ep);

}  // namespace hoplark::phone
