// The default gateway from the IPv4 route table.
#include "link/portmap/gateway_os.h"

// Winsock first: the route table's header builds on it.
#include <winsock2.h>

#include <iphlpapi.h>

#include <array>
#include <cstring>
#include <vector>

namespace hoplark::link {

Result<asio::ip::address_v4> default_gateway() {
  ULONG size = 0;
  if (GetIpForwardTable(nullptr, &size, FALSE) != ERROR_INSUFFICIENT_BUFFER)
    return fail("there is no default gateway (no route table)");
  std::vector<std::uint8_t> buffer(size);
  auto* table = reinterpret_cast<MIB_IPFORWARDTABLE*>(buffer.data());
  if (DWORD r = GetIpForwardTable(table, &size, FALSE); r != NO_ERROR)
    return fail("there is no default gateway", Error::windows("GetIpForwardTable", r));
  const MIB_IPFORWARDROW* best = nullptr;
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const auto& row = table->table[i];
    if (row.dwForwardDest != 0 || row.dwForwardMask != 0 || row.dwForwardNextHop == 0) continue;
    if (best == nullptr || row.dwForwardMetric1 < best->dwForwardMetric1) best = &row;
  }
  if (best == nullptr) return fail("there is no default gateway");
  // The route table holds addresses in network order.
  std::array<std::uint8_t, 4> b{};
  std::memcpy(b.data(), &best->dwForwardNextHop, 4);
  return asio::ip::address_v4(b);
}

}  // namespace hoplark::link
