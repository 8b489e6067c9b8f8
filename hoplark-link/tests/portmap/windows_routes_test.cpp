// Windows' routes, weighed as Windows weighs them: of the routes that cover
// an address, the longest prefix, then the lowest sum of the route's metric
// (an offset) and its interface's metric. The default routes the Windows
// build reads carry that sum (windows_route_metric), so the router checked
// on a PC is the one Windows takes first; here on tables written out, with
// the route lookup answering as GetBestRoute2 does.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <asio/ip/address_v4.hpp>

#include "link/portmap/internet_route.h"
#include "portmap/first_default_router.h"

namespace hoplark::link {
namespace {

// One row of Windows' route table: "interface destination/length next-hop
// offset", the next hop 0.0.0.0 for a route on the link.
struct Row {
  std::uint32_t interface_index = 0;
  asio::ip::address_v4 destination;
  int length = 0;
  asio::ip::address_v4 next_hop;
  std::uint32_t offset = 0;
};

Row row_of(const std::string& text) {
  std::istringstream in(text);
  Row row;
  std::string prefix, hop;
  in >> row.interface_index >> prefix >> hop >> row.offset;
  const auto slash = prefix.find('/');
  row.destination = asio::ip::make_address_v4(prefix.substr(0, slash));
  row.length = std::stoi(prefix.substr(slash + 1));
  row.next_hop = asio::ip::make_address_v4(hop);
  return row;
}

// An interface's LUID, which no index equals: the tables join on it.
std::uint64_t luid_of(std::uint32_t interface_index) {
  return 0x0006'0000'0000'0000 + interface_index;
}

WindowsRouteTable route_table(const std::vector<Row>& rows) {
  std::vector<WindowsRouteRow> table;
  for (const auto& r : rows)
    table.push_back(WindowsRouteRow{luid_of(r.interface_index), r.interface_index, static_cast<std::uint8_t>(r.length),
                                    r.next_hop.to_bytes(), r.offset});
  return table;
}

WindowsInterfaceTable interface_table(const std::map<std::uint32_t, std::uint32_t>& metrics) {
  std::vector<WindowsInterfaceMetric> table;
  for (const auto& [index, metric] : metrics) table.push_back({luid_of(index), metric});
  return table;
}

// The default routes as "interface next-hop metric", in table order, or the
// error.
std::vector<std::string> texts_of(const Result<std::vector<DefaultRoute>>& routes) {
  if (!routes) return {routes.error().to_string()};
  std::vector<std::string> texts;
  for (const auto& r : *routes)
    texts.push_back(std::to_string(r.interface_index) + " " + asio::ip::address_v4(r.next_hop).to_string() + " " +
                    std::to_string(r.metric));
  return texts;
}

// What the two reads answered decides the routes: the route table's error
// fails them, the interface table's never does. Each read answers with one
// of the errors Microsoft documents for it (GetIpForwardTable2,
// GetIpInterfaceTable: the same four), Wine with "not supported" for the
// interface table; "not found" is a table without a row.
TEST(WindowsRoutesTest, EachAnswerOfTheTwoReadsGivesTheRoutesItShould) {
  // Wi-Fi (2) at offset 0, a cable (3) at offset 10 of the lower interface
  // metric; an interface (4) that went away between the two reads.
  const std::vector<Row> rows = {row_of("2 0.0.0.0/0 192.168.1.1 0"), row_of("2 192.168.1.0/24 0.0.0.0 256"),
                                 row_of("3 0.0.0.0/0 10.0.0.1 10"), row_of("4 0.0.0.0/0 172.16.0.1 0")};
  const std::map<std::uint32_t, std::uint32_t> metrics = {{2, 50}, {3, 25}};
  constexpr std::uint32_t kNotFound = 1168;  // ERROR_NOT_FOUND
  struct Failure {
    const char* what;
    std::uint32_t code;
    const char* text;  // the route table's failure
  };
  const Failure failures[] = {
      {"not supported", 50, "GetIpForwardTable2 failed: 0x00000032"},         // ERROR_NOT_SUPPORTED
      {"no memory", 8, "GetIpForwardTable2 failed: 0x00000008"},              // ERROR_NOT_ENOUGH_MEMORY
      {"an invalid parameter", 87, "GetIpForwardTable2 failed: 0x00000057"},  // ERROR_INVALID_PARAMETER
  };
  struct Case {
    std::string what;
    WindowsRouteTable routes;
    WindowsInterfaceTable interfaces;
    std::vector<std::string> expected;
    const char* first;  // the router of the lowest metric, or none
  };
  std::vector<Case> cases = {
      {"both tables read",
       route_table(rows),
       interface_table(metrics),
       {"2 192.168.1.1 50", "3 10.0.0.1 35"},
       "10.0.0.1"},
      {"an empty route table", WindowsRouteTable{}, interface_table(metrics), {}, nullptr},
      {"the route table not found", std::unexpected(kNotFound), interface_table(metrics), {}, nullptr},
      // No interface is left for any route.
      {"an empty interface table", route_table(rows), WindowsInterfaceTable{}, {}, nullptr},
      {"the interface table not found", route_table(rows), std::unexpected(kNotFound), {}, nullptr},
  };
  for (const auto& f : failures) {
    cases.push_back({std::string("the route table: ") + f.what,
                     std::unexpected(f.code),
                     interface_table(metrics),
                     {f.text},
                     nullptr});
    cases.push_back({std::string("the interface table: ") + f.what,
                     route_table(rows),
                     std::unexpected(f.code),
                     {"2 192.168.1.1 0", "3 10.0.0.1 10", "4 172.16.0.1 0"},
                     "192.168.1.1"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto routes = windows_default_routes(c.routes, c.interfaces);
    EXPECT_EQ(texts_of(routes), c.expected);
    if (!routes) continue;
    const auto first = first_default_routers(*routes);
    EXPECT_EQ(first.empty() ? "none" : first.front().to_string(), c.first ? c.first : "none");
  }
}

TEST(WindowsRoutesTest, TheRouterWindowsTakesFirstIsTheOneChecked) {
  // Interfaces by index: 2 is Wi-Fi, 3 is a cable; their metrics differ from
  // case to case. The on-link routes Windows makes itself have the offset
  // 256 on every interface.
  constexpr const char* kWifiHome = "2 192.168.1.0/24 0.0.0.0 256";
  constexpr const char* kCableHome = "3 192.168.1.0/24 0.0.0.0 256";
  constexpr const char* kCableOffice = "3 10.0.0.0/24 0.0.0.0 256";
  struct Case {
    const char* name;
    std::map<std::uint32_t, std::uint32_t> interface_metrics;
    std::vector<std::string> rows;
    std::vector<std::string> routers;  // those Windows may take first
  };
  const Case cases[] = {
      {"one router", {{2, 50}}, {"2 0.0.0.0/0 192.168.1.1 0", kWifiHome}, {"192.168.1.1"}},
      {"one router by Wi-Fi (a DHCP route) and by cable (a hand-set offset, a lower interface metric), Wi-Fi "
       "listed first",
       {{2, 50}, {3, 25}},
       {"2 0.0.0.0/0 192.168.1.1 0", kWifiHome, "3 0.0.0.0/0 192.168.1.1 10", kCableHome},
       {"192.168.1.1"}},
      {"the same, the cable listed first",
       {{2, 50}, {3, 25}},
       {"3 0.0.0.0/0 192.168.1.1 10", kCableHome, "2 0.0.0.0/0 192.168.1.1 0", kWifiHome},
       {"192.168.1.1"}},
      {"two routers at offset 0, the one of the lower interface metric listed second",
       {{2, 50}, {3, 25}},
       {"2 0.0.0.0/0 192.168.1.1 0", kWifiHome, "3 0.0.0.0/0 10.0.0.1 0", kCableOffice},
       {"10.0.0.1"}},
      {"two routers whose offsets and interface metrics add up alike",
       {{2, 35}, {3, 25}},
       {"2 0.0.0.0/0 192.168.1.1 0", kWifiHome, "3 0.0.0.0/0 10.0.0.1 10", kCableOffice},
       {"192.168.1.1", "10.0.0.1"}},
      {"a VPN's default route on its link alone", {{4, 5}}, {"4 0.0.0.0/0 0.0.0.0 0"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Row> rows;
    for (const auto& text : c.rows) rows.push_back(row_of(text));
    // As the Windows build reads them: the default routes, each with the
    // metric Windows compares.
    const auto read = windows_default_routes(route_table(rows), interface_table(c.interface_metrics));
    ASSERT_TRUE(read) << read.error();
    const std::vector<DefaultRoute>& routes = *read;
    // GetBestRoute2, written out: the longest prefix, then the lowest sum.
    auto toward = [&](const asio::ip::address_v4& to) -> Result<InternetRoute> {
      const Row* best = nullptr;
      std::uint64_t best_sum = 0;
      for (const auto& r : rows) {
        const std::uint32_t mask = r.length == 0 ? 0 : ~std::uint32_t{0} << (32 - r.length);
        if ((to.to_uint() & mask) != (r.destination.to_uint() & mask)) continue;
        const std::uint64_t sum = std::uint64_t{r.offset} + c.interface_metrics.at(r.interface_index);
        if (best != nullptr && (r.length < best->length || (r.length == best->length && sum >= best_sum))) continue;
        best = &r;
        best_sum = sum;
      }
      if (best == nullptr) return fail("no route to " + to.to_string());
      return InternetRoute{best->interface_index, best->next_hop.to_bytes()};
    };
    EXPECT_EQ(check_first_default_routers(routes, toward), c.routers);
  }
}

}  // namespace
}  // namespace hoplark::link
