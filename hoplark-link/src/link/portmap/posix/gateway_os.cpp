// The default gateway from the kernel's IPv4 route table.
#include "link/portmap/posix/route_table.h"

#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "link/portmap/gateway_os.h"

namespace hoplark::link {

std::optional<asio::ip::address_v4> default_gateway_in(std::string_view route_table) {
  constexpr unsigned long kUp = 0x1;
  constexpr unsigned long kGateway = 0x2;
  std::istringstream in{std::string(route_table)};
  std::string line;
  std::getline(in, line);  // the column names
  std::optional<asio::ip::address_v4> best;
  unsigned long best_metric = std::numeric_limits<unsigned long>::max();
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string iface, destination, gateway, flags, refcnt, use, metric, mask;
    if (!(row >> iface >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    unsigned long dest = 0, via = 0, flag = 0, cost = 0, netmask = 0;
    try {
      dest = std::stoul(destination, nullptr, 16);
      via = std::stoul(gateway, nullptr, 16);
      flag = std::stoul(flags, nullptr, 16);
      cost = std::stoul(metric, nullptr, 10);
      netmask = std::stoul(mask, nullptr, 16);
    } catch (...) {
      continue;
    }
    if (dest != 0 || netmask != 0 || via == 0 || (flag & (kUp | kGateway)) != (kUp | kGateway)) continue;
    if (best && cost >= best_metric) continue;
    // The kernel prints the address as the number its bytes in network
    // order make in this machine's own order.
    auto word = static_cast<std::uint32_t>(via);
    asio::ip::address_v4::bytes_type b{};
    std::memcpy(b.data(), &word, 4);
    best = asio::ip::address_v4(b);
    best_metric = cost;
  }
  return best;
}

Result<asio::ip::address_v4> default_gateway() {
  std::ifstream file("/proc/net/route");
  if (!file) return fail("there is no default gateway (no route table)");
  std::stringstream text;
  text << file.rdbuf();
  auto gateway = default_gateway_in(text.str());
  if (!gateway) return fail("there is no default gateway");
  return *gateway;
}

}  // namespace hoplark::link
