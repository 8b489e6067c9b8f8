// The libraries' headers bring the platform's socket headers with them;
// everything else here is portable (Asio for PCP's socket).
#include "link/portmap/router_gateway.h"

#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <fmt/format.h>

#if defined(_WIN32) && !defined(WIN32)
#define WIN32  // libnatpmp's header picks Winsock by this name
#endif
#include <natpmp.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include "base/random.h"
#include "link/portmap/natpmp_answer.h"
#include "link/portmap/pcp.h"

// libnatpmp finds the default gateway for itself and exports how, without a
// header for it.
extern "C" int getdefaultgateway(in_addr_t* addr);

namespace hoplark::link {

namespace {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;

Result<asio::ip::address_v4> default_gateway() {
  in_addr_t gw = 0;
  if (getdefaultgateway(&gw) != 0 || gw == 0) return fail("there is no default gateway");
  // in_addr_t holds the address in network order.
  std::array<std::uint8_t, 4> b{};
  std::memcpy(b.data(), &gw, 4);
  return asio::ip::address_v4(b);
}

// One PCP exchange: the request, sent again after 250, 500 and 1000 ms,
// until an answer for it or the wait ends.
Result<PcpMapAnswer> pcp_exchange(const asio::ip::address_v4& gateway, PcpMapRequest request,
                                  std::chrono::milliseconds wait) {
  asio::io_context io;
  udp::socket socket(io);
  std::error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) socket.connect(udp::endpoint(gateway, kPcpServerPort), ec);
  if (ec) return fail(fmt::format("no socket to the gateway {}: {}", gateway.to_string(), ec.message()));
  auto local = socket.local_endpoint(ec);
  if (ec) return fail(fmt::format("no socket to the gateway {}: {}", gateway.to_string(), ec.message()));
  request.client = local.address();
  auto bytes = write_pcp_map_request(request);
  std::array<std::uint8_t, kPcpMaxSize> in{};
  auto deadline = Clock::now() + wait;
  auto resend = std::chrono::milliseconds(250);
  std::optional<Result<PcpMapAnswer>> got;
  std::optional<std::string> last_refusal;
  while (!got && Clock::now() < deadline) {
    socket.send(asio::buffer(bytes), 0, ec);
    if (ec) return fail(fmt::format("PCP to {}: {}", gateway.to_string(), ec.message()));
    auto until = std::min(deadline, Clock::now() + resend);
    resend *= 2;
    while (!got && Clock::now() < until) {
      bool done = false;
      std::size_t n = 0;
      std::error_code rec;
      socket.async_receive(asio::buffer(in), [&](std::error_code e, std::size_t len) {
        done = true;
        rec = e;
        n = len;
      });
      io.restart();
      io.run_until(until);
      if (!done) {
        socket.cancel(ec);
        io.restart();
        io.run();
        break;
      }
      // A refused port (ICMP) means nothing listens there.
      if (rec == asio::error::connection_refused) return fail("the gateway refuses PCP (nothing listens)");
      if (rec) continue;
      auto answer = read_pcp_map_answer(std::span(in.data(), n), request.nonce, request.internal_port);
      if (answer) {
        got = std::move(answer);
      } else {
        last_refusal = answer.error().to_string();
        // A gateway that speaks only NAT-PMP answers in its own version.
        if (n >= 2 && in[0] == 0) return fail("the gateway speaks NAT-PMP, not PCP");
      }
    }
  }
  if (got) return std::move(*got);
  if (last_refusal) return fail(*last_refusal);
  return fail(fmt::format("no answer from {} within {} ms", gateway.to_string(), wait.count()));
}

// Waits for libnatpmp's answer to the request it has pending: it sends
// again on its own schedule while we ask.
Result<natpmpresp_t> natpmp_wait(natpmp_t& n, Clock::time_point deadline) {
  natpmpresp_t response{};
  for (;;) {
    int r = readnatpmpresponseorretry(&n, &response);
    if (r == 0) return response;
    if (r != NATPMP_TRYAGAIN) return fail(fmt::format("the gateway's NAT-PMP answer failed ({})", r));
    if (Clock::now() >= deadline) return fail("no NAT-PMP answer in time");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// miniupnpc names the errors it knows; others are numbers.
std::string upnp_error(int r) {
  const char* text = strupnperror(r);
  return text != nullptr ? std::string(text) : fmt::format("error {}", r);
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

// One NAT-PMP session: the library's socket to the gateway, closed after.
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

class RouterGateway : public MappingGateway {
 public:
  explicit RouterGateway(RouterGatewayOptions options) : options_(options) {}
  ~RouterGateway() override { forget_igd(); }

  Result<MappingAnswer> map(MapProtocol protocol, std::uint16_t internal_port, std::chrono::seconds lifetime,
                            const std::optional<udp::endpoint>& previous) override {
    switch (protocol) {
      case MapProtocol::Pcp:
        if (!options_.pcp) return fail("PCP is not asked");
        return pcp_map(internal_port, static_cast<std::uint32_t>(lifetime.count()), previous);
      case MapProtocol::NatPmp:
        if (!options_.natpmp) return fail("NAT-PMP is not asked");
        return natpmp_map(internal_port, static_cast<std::uint32_t>(lifetime.count()), previous);
      case MapProtocol::Upnp:
        if (!options_.upnp) return fail("UPnP is not asked");
        return upnp_map(internal_port, lifetime);
    }
    return fail("an unknown protocol");
  }

  Result<void> unmap(MapProtocol protocol, std::uint16_t internal_port, const udp::endpoint& external) override {
    switch (protocol) {
      case MapProtocol::Pcp: {
        auto r = pcp_map(internal_port, 0, external);
        if (!r) return std::unexpected(r.error());
        return {};
      }
      case MapProtocol::NatPmp: {
        NatPmpSession n;
        if (auto ok = n.open(); !ok) return ok;
        if (sendnewportmappingrequest(&n.get(), NATPMP_PROTOCOL_UDP, internal_port, 0, 0) < 0)
          return fail("the NAT-PMP request cannot be sent");
        auto r = natpmp_wait(n.get(), Clock::now() + options_.wait);
        if (!r) return std::unexpected(r.error());
        return {};
      }
      case MapProtocol::Upnp: {
        if (auto ok = find_igd(); !ok) return ok;
        auto port = std::to_string(external.port());
        int r = UPNP_DeletePortMapping(urls_.controlURL, data_.first.servicetype, port.c_str(), "UDP", nullptr);
        if (r != UPNPCOMMAND_SUCCESS) return fail(fmt::format("UPnP DeletePortMapping: {}", upnp_error(r)));
        return {};
      }
    }
    return fail("an unknown protocol");
  }

 private:
  Result<MappingAnswer> pcp_map(std::uint16_t internal_port, std::uint32_t lifetime,
                                const std::optional<udp::endpoint>& previous) {
    auto gateway = default_gateway();
    if (!gateway) return std::unexpected(gateway.error());
    PcpMapRequest request;
    // A renewal and a deletion repeat the nonce of the mapping they speak of.
    if (!nonce_ || !previous) {
      PcpNonce fresh{};
      if (auto ok = fill_random(fresh); !ok) return fail("no random nonce", ok.error());
      nonce_ = fresh;
    }
    request.nonce = *nonce_;
    request.internal_port = internal_port;
    request.lifetime_s = lifetime;
    if (previous) {
      request.suggested_port = previous->port();
      request.suggested_address = previous->address();
    }
    auto answer = pcp_exchange(*gateway, request, options_.wait);
    if (!answer) return std::unexpected(answer.error());
    if (answer->result != kPcpSuccess)
      return fail(fmt::format("the gateway refuses: {}", pcp_result_text(answer->result)));
    MappingAnswer out;
    out.external = answer->external;
    out.lifetime = std::chrono::seconds(answer->lifetime_s);
    out.epoch = answer->epoch_s;
    return out;
  }

  Result<MappingAnswer> natpmp_map(std::uint16_t internal_port, std::uint32_t lifetime,
                                   const std::optional<udp::endpoint>& previous) {
    NatPmpSession n;
    if (auto ok = n.open(); !ok) return std::unexpected(ok.error());
    auto deadline = Clock::now() + options_.wait;
    if (sendpublicaddressrequest(&n.get()) < 0) return fail("the NAT-PMP request cannot be sent");
    auto address = natpmp_wait(n.get(), deadline);
    if (!address) return std::unexpected(address.error());
    std::uint16_t wanted = previous ? previous->port() : internal_port;
    if (sendnewportmappingrequest(&n.get(), NATPMP_PROTOCOL_UDP, internal_port, wanted, lifetime) < 0)
      return fail("the NAT-PMP request cannot be sent");
    auto mapping = natpmp_wait(n.get(), deadline);
    if (!mapping) return std::unexpected(mapping.error());
    return read_natpmp_answer(fields_of(*address), fields_of(*mapping), internal_port);
  }

  void forget_igd() {
    if (have_igd_) FreeUPNPUrls(&urls_);
    have_igd_ = false;
  }

  Result<void> find_igd() {
    if (have_igd_) return {};
    // Internet gateways only, each search type waited for in turn: the whole
    // discovery stays within the protocol's wait.
    static const char* const kGatewayTypes[] = {"urn:schemas-upnp-org:device:InternetGatewayDevice:2",
                                                 "urn:schemas-upnp-org:device:InternetGatewayDevice:1", nullptr};
    int error = 0;
    int delay = static_cast<int>(options_.wait.count()) / 2;
    UPNPDev* devices =
        upnpDiscoverDevices(kGatewayTypes, delay, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error, 0);
    if (devices == nullptr) return fail("no UPnP gateway answers");
    std::array<char, 64> lan{};
    int found = UPNP_GetValidIGD(devices, &urls_, &data_, lan.data(), static_cast<int>(lan.size()));
    freeUPNPDevlist(devices);
    if (found == 0) return fail("no UPnP gateway answers");
    if (found != 1) {
      FreeUPNPUrls(&urls_);
      return fail("the UPnP device is no connected internet gateway");
    }
    have_igd_ = true;
    lan_address_ = lan.data();
    return {};
  }

  Result<MappingAnswer> upnp_map(std::uint16_t internal_port, std::chrono::seconds lifetime) {
    if (auto ok = find_igd(); !ok) return std::unexpected(ok.error());
    auto result = upnp_add(internal_port, lifetime);
    // The gateway may have restarted at another place: find it again once.
    if (!result) {
      forget_igd();
      if (auto ok = find_igd(); !ok) return std::unexpected(ok.error());
      result = upnp_add(internal_port, lifetime);
    }
    return result;
  }

  Result<MappingAnswer> upnp_add(std::uint16_t internal_port, std::chrono::seconds lifetime) {
    std::array<char, 40> external_ip{};
    int r = UPNP_GetExternalIPAddress(urls_.controlURL, data_.first.servicetype, external_ip.data());
    if (r != UPNPCOMMAND_SUCCESS) return fail(fmt::format("UPnP GetExternalIPAddress: {}", upnp_error(r)));
    std::error_code ec;
    auto external = asio::ip::make_address_v4(external_ip.data(), ec);
    if (ec || external.is_unspecified()) return fail(fmt::format("UPnP gives the external address \"{}\"", external_ip.data()));
    auto port = std::to_string(internal_port);
    auto lease = std::to_string(lifetime.count());
    r = UPNP_AddPortMapping(urls_.controlURL, data_.first.servicetype, port.c_str(), port.c_str(),
                            lan_address_.c_str(), "Hoplark", "UDP", nullptr, lease.c_str());
    // Older gateways keep only permanent mappings; renewing still finds a
    // changed address, and deleting at the end removes it.
    std::chrono::seconds granted = lifetime;
    if (r == 725) {
      r = UPNP_AddPortMapping(urls_.controlURL, data_.first.servicetype, port.c_str(), port.c_str(),
                              lan_address_.c_str(), "Hoplark", "UDP", nullptr, "0");
    }
    if (r != UPNPCOMMAND_SUCCESS) return fail(fmt::format("UPnP AddPortMapping: {}", upnp_error(r)));
    MappingAnswer out;
    out.external = udp::endpoint(external, internal_port);
    out.lifetime = granted;
    return out;
  }

  RouterGatewayOptions options_;
  std::optional<PcpNonce> nonce_;
  bool have_igd_ = false;
  UPNPUrls urls_{};
  IGDdatas data_{};
  std::string lan_address_;
};

}  // namespace

std::shared_ptr<MappingGateway> make_router_gateway(RouterGatewayOptions options) {
  return std::make_shared<RouterGateway>(options);
}

}  // namespace hoplark::link
