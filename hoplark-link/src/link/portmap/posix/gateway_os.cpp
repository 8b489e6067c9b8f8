// NAT-PMP through libnatpmp, which also finds the default gateway.
#include "link/portmap/gateway_os.h"

#include <array>
#include <cstring>
#include <thread>

#include <natpmp.h>

#include <fmt/format.h>

#include "link/portmap/natpmp_answer.h"

// libnatpmp exports how it finds the gateway, without a header for it.
extern "C" int getdefaultgateway(in_addr_t* addr);

namespace hoplark::link {

namespace {

using Clock = std::chrono::steady_clock;

// libnatpmp's socket to the gateway for one exchange, closed after it.
class NatPmpSession {
 public:
  Result<void> open() {
    int r = initnatpmp(&n_, 0, 0);
    if (r < 0) return fail(fmt::format("NAT-PMP cannot start ({})", r));
    open_ = true;
    return {};
  }
  ~NatPmpSession() {
    if (open_) closenatpmp(&n_);
  }
  natpmp_t& get() { return n_; }

 private:
  natpmp_t n_{};
  bool open_ = false;
};

// The answer to the request pending: libnatpmp sends it again on its own
// schedule while we ask, and its socket never blocks.
Result<natpmpresp_t> wait_answer(natpmp_t& n, Clock::time_point deadline) {
  natpmpresp_t response{};
  for (;;) {
    int r = readnatpmpresponseorretry(&n, &response);
    if (r == 0) return response;
    if (r == NATPMP_ERR_RECVFROM) return fail("the gateway refuses NAT-PMP (nothing listens)");
    if (r != NATPMP_TRYAGAIN) return fail(fmt::format("the gateway's NAT-PMP answer failed ({})", r));
    if (Clock::now() >= deadline) return fail("no answer from the gateway");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

NatPmpFields fields_of(const natpmpresp_t& r) {
  NatPmpFields f;
  f.type = r.type;
  f.result = r.resultcode;
  f.epoch = r.epoch;
  if (r.type == NATPMP_RESPTYPE_PUBLICADDRESS) {
    std::memcpy(f.address.data(), &r.pnu.publicaddress.addr, 4);
  } else {
    f.private_port = r.pnu.newportmapping.privateport;
    f.public_port = r.pnu.newportmapping.mappedpublicport;
    f.lifetime = r.pnu.newportmapping.lifetime;
  }
  return f;
}

}  // namespace

Result<asio::ip::address_v4> default_gateway() {
  in_addr_t gw = 0;
  if (getdefaultgateway(&gw) != 0 || gw == 0) return fail("there is no default gateway");
  // in_addr_t holds the address in network order.
  std::array<std::uint8_t, 4> b{};
  std::memcpy(b.data(), &gw, 4);
  return asio::ip::address_v4(b);
}

Result<MappingAnswer> natpmp_map(std::uint16_t internal_port, std::uint16_t wanted_port, std::uint32_t lifetime_s,
                                 std::chrono::milliseconds wait) {
  NatPmpSession n;
  if (auto ok = n.open(); !ok) return std::unexpected(ok.error());
  auto deadline = Clock::now() + wait;
  if (sendpublicaddressrequest(&n.get()) < 0) return fail("the NAT-PMP request cannot be sent");
  auto address = wait_answer(n.get(), deadline);
  if (!address) return std::unexpected(address.error());
  if (sendnewportmappingrequest(&n.get(), NATPMP_PROTOCOL_UDP, internal_port, wanted_port, lifetime_s) < 0)
    return fail("the NAT-PMP request cannot be sent");
  auto mapping = wait_answer(n.get(), deadline);
  if (!mapping) return std::unexpected(mapping.error());
  return read_natpmp_answer(fields_of(*address), fields_of(*mapping), internal_port);
}

Result<void> natpmp_unmap(std::uint16_t internal_port, std::chrono::milliseconds wait) {
  NatPmpSession n;
  if (auto ok = n.open(); !ok) return ok;
  if (sendnewportmappingrequest(&n.get(), NATPMP_PROTOCOL_UDP, internal_port, 0, 0) < 0)
    return fail("the NAT-PMP request cannot be sent");
  auto answer = wait_answer(n.get(), Clock::now() + wait);
  if (!answer) return std::unexpected(answer.error());
  return {};
}

}  // namespace hoplark::link
