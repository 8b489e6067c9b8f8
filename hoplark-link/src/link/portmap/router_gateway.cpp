#include "link/portmap/router_gateway.h"

#include <array>
#include <cstdlib>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include "base/random.h"
#include "link/portmap/gateway_os.h"
#include "link/portmap/pcp.h"

namespace hoplark::link {

namespace {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;

// miniupnpc names the errors it knows; others are numbers.
std::string upnp_error(int r) {
  const char* text = strupnperror(r);
  return text != nullptr ? std::string(text) : fmt::format("error {}", r);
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
        return natpmp_map(internal_port, previous ? previous->port() : internal_port,
                          static_cast<std::uint32_t>(lifetime.count()), options_.wait);
      case MapProtocol::Upnp:
        if (!options_.upnp) return fail("UPnP is not asked");
        return upnp_map(internal_port, previous ? previous->port() : internal_port, lifetime);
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
      case MapProtocol::NatPmp:
        return natpmp_unmap(internal_port, options_.wait);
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

  Result<MappingAnswer> upnp_map(std::uint16_t internal_port, std::uint16_t wanted_port,
                                 std::chrono::seconds lifetime) {
    if (auto ok = find_igd(); !ok) return std::unexpected(ok.error());
    auto result = upnp_add(internal_port, wanted_port, lifetime);
    // The gateway may have restarted at another place: find it again once.
    if (!result) {
      forget_igd();
      if (auto ok = find_igd(); !ok) return std::unexpected(ok.error());
      result = upnp_add(internal_port, wanted_port, lifetime);
    }
    return result;
  }

  Result<MappingAnswer> upnp_add(std::uint16_t internal_port, std::uint16_t wanted_port,
                                 std::chrono::seconds lifetime) {
    constexpr int kOnlyPermanentLeases = 725;
    constexpr int kConflictInMappingEntry = 718;
    std::array<char, 40> external_ip{};
    int r = UPNP_GetExternalIPAddress(urls_.controlURL, data_.first.servicetype, external_ip.data());
    if (r != UPNPCOMMAND_SUCCESS) return fail(fmt::format("UPnP GetExternalIPAddress: {}", upnp_error(r)));
    std::error_code ec;
    auto external = asio::ip::make_address_v4(external_ip.data(), ec);
    if (ec || external.is_unspecified())
      return fail(fmt::format("UPnP gives the external address \"{}\"", external_ip.data()));
    auto in_port = std::to_string(internal_port);
    auto ext_port = std::to_string(wanted_port);
    auto lease = std::to_string(lifetime.count());
    auto add = [&](const char* lease_text) {
      return UPNP_AddPortMapping(urls_.controlURL, data_.first.servicetype, ext_port.c_str(), in_port.c_str(),
                                 lan_address_.c_str(), "Hoplark", "UDP", nullptr, lease_text);
    };
    r = add(lease.c_str());
    // Older gateways keep only permanent mappings; renewing still finds a
    // changed address, and deleting at the end removes it.
    if (r == kOnlyPermanentLeases) {
      lease = "0";
      r = add(lease.c_str());
    }
    std::uint16_t granted_port = wanted_port;
    // Another machine holds that port: a gateway of the second version
    // picks a free one.
    if (r == kConflictInMappingEntry) {
      std::array<char, 6> reserved{};
      r = UPNP_AddAnyPortMapping(urls_.controlURL, data_.first.servicetype, ext_port.c_str(), in_port.c_str(),
                                 lan_address_.c_str(), "Hoplark", "UDP", nullptr, lease.c_str(), reserved.data());
      if (r == UPNPCOMMAND_SUCCESS) {
        auto port = std::strtoul(reserved.data(), nullptr, 10);
        if (port == 0 || port > 65535) return fail("UPnP AddAnyPortMapping reserved no port");
        granted_port = static_cast<std::uint16_t>(port);
      }
    }
    if (r != UPNPCOMMAND_SUCCESS) return fail(fmt::format("UPnP AddPortMapping: {}", upnp_error(r)));
    MappingAnswer out;
    out.external = udp::endpoint(external, granted_port);
    out.lifetime = lifetime;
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
