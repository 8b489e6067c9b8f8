// The route toward an address from the kernel's IPv4 route table.
#include "link/portmap/posix/route_table.h"

#include <net/if.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "link/portmap/gateway_os.h"

namespace hoplark::link {

namespace {

// The kernel prints an address as the number its bytes in network order make
// in this machine's own order; this gives it as an address.
asio::ip::address_v4 printed_address(unsigned long printed) {
  auto word = static_cast<std::uint32_t>(printed);
  asio::ip::address_v4::bytes_type b{};
  std::memcpy(b.data(), &word, 4);
  return asio::ip::address_v4(b);
}

}  // namespace

std::optional<TableRoute> route_in(std::string_view route_table, const asio::ip::address_v4& destination) {
  constexpr unsigned long kUp = 0x1;
  constexpr unsigned long kGateway = 0x2;
  constexpr unsigned long kReject = 0x200;
  std::istringstream in{std::string(route_table)};
  std::string line;
  std::getline(in, line);  // the column names
  std::optional<TableRoute> best;
  bool best_rejects = false;
  int best_prefix = -1;
  unsigned long best_metric = std::numeric_limits<unsigned long>::max();
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string iface, net, gateway, flags, refcnt, use, metric, mask;
    if (!(row >> iface >> net >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    unsigned long dest = 0, via = 0, flag = 0, cost = 0, netmask = 0;
    try {
      dest = std::stoul(net, nullptr, 16);
      via = std::stoul(gateway, nullptr, 16);
      flag = std::stoul(flags, nullptr, 16);
      cost = std::stoul(metric, nullptr, 10);
      netmask = std::stoul(mask, nullptr, 16);
    } catch (...) {
      continue;
    }
    if ((flag & kUp) == 0) continue;
    const std::uint32_t m = printed_address(netmask).to_uint();
    if ((destination.to_uint() & m) != (printed_address(dest).to_uint() & m)) continue;
    const int prefix = std::popcount(m);
    if (prefix < best_prefix || (prefix == best_prefix && cost >= best_metric)) continue;
    best = TableRoute{iface, (flag & kGateway) != 0 ? printed_address(via) : asio::ip::address_v4()};
    best_rejects = (flag & kReject) != 0;
    best_prefix = prefix;
    best_metric = cost;
  }
  if (best_rejects) return std::nullopt;
  return best;
}

Result<InternetRoute> route_toward(const asio::ip::address_v4& destination) {
  std::ifstream file("/proc/net/route");
  if (!file) return fail("no route table");
  std::stringstream text;
  text << file.rdbuf();
  auto route = route_in(text.str(), destination);
  if (!route) return fail("the route table has no route to " + destination.to_string());
  InternetRoute out;
  out.interface_index = if_nametoindex(route->interface.c_str());
  out.next_hop = route->next_hop.to_bytes();
  return out;
}

}  // namespace hoplark::link
