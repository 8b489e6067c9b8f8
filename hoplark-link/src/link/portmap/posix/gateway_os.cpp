// The route toward an address, and the default routes, from the kernel's IPv4
// route table.
#include "link/portmap/posix/route_table.h"

#include <net/if.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "link/portmap/gateway_os.h"

namespace hoplark::link {

namespace {

// Bits of the table's Flags column: route up, route through a gateway, route rejecting traffic.
constexpr unsigned long kUp = 0x1;
constexpr unsigned long kGateway = 0x2;
constexpr unsigned long kReject = 0x200;

// The kernel prints an address as the number its bytes in network order make
// in this machine's own order; this gives it as an address.
asio::ip::address_v4 printed_address(unsigned long printed) {
  auto word = static_cast<std::uint32_t>(printed);
  asio::ip::address_v4::bytes_type b{};
  // On a little-endian machine, "0101A8C0" reads as 0x0101A8C0, whose memory bytes C0 A8 01 01
  // give 192.168.1.1.
  std::memcpy(b.data(), &word, 4);
  return asio::ip::address_v4(b);
}

// One row of the table, its numbers read.
struct Row {
  std::string interface;
  asio::ip::address_v4 destination;
  asio::ip::address_v4 gateway;  // 0.0.0.0 without the gateway flag
  unsigned long flags = 0;
  unsigned long metric = 0;
  std::uint32_t mask = 0;
};

// The rows that are up; a garbled row is skipped.
std::vector<Row> rows_up(std::string_view route_table) {
  std::vector<Row> rows;
  std::istringstream in{std::string(route_table)};
  std::string line;
  // The header line is dropped before rows are parsed.
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string iface, net, gateway, flags, refcnt, use, metric, mask;
    // A line with fewer than eight columns is skipped; any columns after the mask are ignored.
    if (!(row >> iface >> net >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    unsigned long dest = 0, via = 0, flag = 0, cost = 0, netmask = 0;
    // std::stoul throws on text that is not a number or does not fit, and that row is skipped.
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
    rows.push_back(Row{iface, printed_address(dest),
                       (flag & kGateway) != 0 ? printed_address(via) : asio::ip::address_v4(), flag, cost,
                       printed_address(netmask).to_uint()});
  }
  return rows;
}

}  // namespace

std::optional<TableRoute> route_in(std::string_view route_table, const asio::ip::address_v4& destination) {
  const auto rows = rows_up(route_table);
  const Row* best = nullptr;
  int best_prefix = -1;
  for (const auto& row : rows) {
    // The row covers the destination when both agree on the masked bits; mask 0 covers every
    // address.
    if ((destination.to_uint() & row.mask) != (row.destination.to_uint() & row.mask)) continue;
    const int prefix = std::popcount(row.mask);
    // best is set whenever prefixes tie, since best_prefix starts at -1. On a tie, only a strictly
    // lower metric wins, so the first of equal rows stays.
    if (prefix < best_prefix || (prefix == best_prefix && row.metric >= best->metric)) continue;
    best = &row;
    best_prefix = prefix;
  }
  // A rejecting route that wins yields none rather than falling back to a broader route.
  if (best == nullptr || (best->flags & kReject) != 0) return std::nullopt;
  return TableRoute{best->interface, best->gateway};
}

std::vector<TableDefaultRoute> default_routes_in(std::string_view route_table) {
  std::vector<TableDefaultRoute> routes;
  for (const auto& row : rows_up(route_table)) {
    // Mask 0 marks a default route; the destination column is not checked.
    if (row.mask != 0 || (row.flags & kReject) != 0) continue;
    routes.push_back(TableDefaultRoute{row.interface, row.gateway, static_cast<std::uint32_t>(row.metric)});
  }
  return routes;
}

namespace {

Result<std::string> route_table() {
  std::ifstream file("/proc/net/route");
  // Fails where /proc/net/route cannot be opened, for example on a system without procfs.
  if (!file) return fail("no route table");
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

Result<InternetRoute> route_toward(const asio::ip::address_v4& destination) {
  auto table = route_table();
  if (!table) return std::unexpected(table.error());
  auto route = route_in(*table, destination);
  if (!route) return fail("the route table has no route to " + destination.to_string());
  InternetRoute out;
  // if_nametoindex gives 0 for an interface name it does not know.
  out.interface_index = if_nametoindex(route->interface.c_str());
  out.next_hop = route->next_hop.to_bytes();
  return out;
}

Result<std::vector<DefaultRoute>> default_routes() {
  auto table = route_table();
  if (!table) return std::unexpected(table.error());
  std::vector<DefaultRoute> routes;
  for (const auto& route : default_routes_in(*table))
    routes.push_back(DefaultRoute{if_nametoindex(route.interface.c_str()), route.next_hop.to_bytes(), route.metric});
  return routes;
}

}  // namespace hoplark::link
