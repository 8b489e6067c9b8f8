/*
 * Implements MappingGateway against a home router through PCP, NAT-PMP and UPnP internet gateway
 * devices. For PCP and NAT-PMP, each call finds the gateway's address, opens a new UDP socket
 * connected to it and exchanges datagrams by running a private io_context on the calling thread
 * until a deadline. The address comes from the gateway_at option or a route lookup toward the
 * configured servers. For UPnP, the object discovers a device through miniupnpc, keeps its URLs
 * and this host's LAN address across calls, and discovers again once when adding a mapping fails.
 * The object also keeps the PCP nonce of its last new mapping, which renewals and deletions
 * repeat.
 */
#include "link/portmap/router_gateway.h"

#include <array>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include "base/random.h"
#include "link/portmap/gateway_exchange.h"
#include "link/portmap/gateway_os.h"
#include "link/portmap/natpmp.h"
#include "link/portmap/pcp.h"

namespace hoplark::link {

namespace {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;

// miniupnpc names the errors it knows; others are numbers.
std::string upnp_error(int r) {
  // An unknown code such as 999 becomes "error 999".
  const char* text = strupnperror(r);
  return text != nullptr ? std::string(text) : fmt::format("error {}", r);
}

// A UDP socket connected to the gateway's PCP and NAT-PMP port for one
// request and its answer, or for the two of a NAT-PMP mapping.
class GatewaySocket final : public GatewayPort {
 public:
  // Each step runs only if the earlier ones succeeded, and one message reports whichever failed.
  // Connecting fixes the peer, so send needs no address; local_ is kept because PCP requests carry
  // the client's address.
  Result<void> open(const udp::endpoint& gateway, std::chrono::milliseconds wait) {
    gateway_ = gateway;
    wait_ = wait;
    std::error_code ec;
    socket_.open(udp::v4(), ec);
    if (!ec) socket_.connect(gateway, ec);
    if (!ec) local_ = socket_.local_endpoint(ec);
    if (ec) return fail(fmt::format("no socket to the gateway {}: {}", gateway.address().to_string(), ec.message()));
    return {};
  }
  asio::ip::address local_address() const { return local_.address(); }

  template <class Read>
  auto exchange(std::string_view protocol, std::span<const std::uint8_t> request, Clock::time_point deadline, Read read,
                std::uint8_t foreign_version, std::string_view foreign)
      -> decltype(read(std::span<const std::uint8_t>())) {
    // Answers are read into in_ with the socket's wait. The other protocol's version and its text
    // are passed along for an answer in that version.
    return exchange_with_gateway(*this, in_, gateway_.address().to_string(), wait_, protocol, request, deadline, read,
                                 foreign_version, foreign);
  }

  std::error_code send(std::span<const std::uint8_t> datagram) override {
    std::error_code ec;
    socket_.send(asio::buffer(datagram.data(), datagram.size()), 0, ec);
    return ec;
  }

  // The receive handler runs only while io_ is running, and run_until returns by `until` at the
  // latest.
  std::optional<Received> receive(std::span<std::uint8_t> into, Clock::time_point until) override {
    bool done = false;
    Received r;
    socket_.async_receive(asio::buffer(into.data(), into.size()), [&](std::error_code e, std::size_t len) {
      done = true;
      r.error = e;
      r.size = len;
    });
    // restart lets io_ run again after an earlier run ran out of work.
    io_.restart();
    io_.run_until(until);
    if (done) return r;
    std::error_code ec;
    // On a time-out, the receive is cancelled and io_ is run until its handler has completed. That
    // handler writes `done` and `r` on this stack frame, so it must not run after this call
    // returns.
    socket_.cancel(ec);
    io_.restart();
    io_.run();
    return std::nullopt;
  }

 private:
  asio::io_context io_;
  udp::socket socket_{io_};
  udp::endpoint gateway_;
  udp::endpoint local_;
  std::chrono::milliseconds wait_{0};
  // One buffer receives every answer on this socket, sized to PCP's largest message.
  std::array<std::uint8_t, kPcpMaxSize> in_{};
};

// Picks the default route of `interface_index` from the kernel's default routes through
// default_route_of. A failure to read the table is passed through.
Result<InternetRoute> default_route_on(std::uint32_t interface_index) {
  auto routes = default_routes();
  if (!routes) return std::unexpected(routes.error());
  return default_route_of(*routes, interface_index);
}

// The versions the other protocol's answers carry: NAT-PMP's 0 is checked during PCP exchanges,
// PCP's 2 during NAT-PMP ones.
constexpr std::uint8_t kNatPmpVersion = 0;
constexpr std::uint8_t kPcpVersion = 2;

class RouterGateway : public MappingGateway {
 public:
  explicit RouterGateway(RouterGatewayOptions options) : options_(std::move(options)) {
    // An empty server list replaces a null one, so gateway_port can dereference it.
    if (!options_.servers) options_.servers = std::make_shared<ServerAddresses>();
  }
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
                          static_cast<std::uint32_t>(lifetime.count()));
      case MapProtocol::Upnp:
        if (!options_.upnp) return fail("UPnP is not asked");
        return upnp_map(internal_port, previous ? previous->port() : internal_port, lifetime);
    }
    return fail("an unknown protocol");
  }

  Result<void> unmap(MapProtocol protocol, std::uint16_t internal_port, const udp::endpoint& external) override {
    switch (protocol) {
      case MapProtocol::Pcp: {
        // A PCP deletion is a map request with lifetime 0 that names the external endpoint and
        // reuses the kept nonce; only its success matters.
        auto r = pcp_map(internal_port, 0, external);
        if (!r) return std::unexpected(r.error());
        return {};
      }
      case MapProtocol::NatPmp:
        // NAT-PMP deletes by internal port alone, so the external endpoint is not used.
        return natpmp_unmap(internal_port);
      case MapProtocol::Upnp: {
        // UPnP deletes by external port and protocol, with no remote host, after finding the
        // device if none is known.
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
  Result<udp::endpoint> gateway_port() const {
    // gateway_at skips the route lookup. Otherwise the found gateway gets PCP's server port, which
    // NAT-PMP shares.
    if (options_.gateway_at) return *options_.gateway_at;
    auto gateway = gateway_toward(*options_.servers, options_.wait, RouteLookup{route_toward, default_route_on});
    if (!gateway) return std::unexpected(gateway.error());
    return udp::endpoint(*gateway, kPcpServerPort);
  }

  Result<MappingAnswer> pcp_map(std::uint16_t internal_port, std::uint32_t lifetime,
                                const std::optional<udp::endpoint>& previous) {
    auto gateway = gateway_port();
    if (!gateway) return std::unexpected(gateway.error());
    GatewaySocket socket;
    if (auto ok = socket.open(*gateway, options_.wait); !ok) return std::unexpected(ok.error());
    PcpMapRequest request;
    request.client = socket.local_address();
    // A renewal and a deletion repeat the nonce of the mapping they speak of.
    if (!nonce_ || !previous) {
      PcpNonce fresh{};
      if (auto ok = fill_random(fresh); !ok) return fail("no random nonce", ok.error());
      nonce_ = fresh;
    }
    request.nonce = *nonce_;
    request.internal_port = internal_port;
    request.lifetime_s = lifetime;
    // Suggesting the previous address and port lets the gateway grant the same mapping again.
    if (previous) {
      request.suggested_port = previous->port();
      request.suggested_address = previous->address();
    }
    auto bytes = write_pcp_map_request(request);
    auto answer = socket.exchange(
        "PCP", bytes, Clock::now() + options_.wait,
        [&](std::span<const std::uint8_t> in) { return read_pcp_map_answer(in, request.nonce, internal_port); },
        kNatPmpVersion, "the gateway speaks NAT-PMP, not PCP");
    if (!answer) return std::unexpected(answer.error());
    // A well-formed answer with any result other than success is a refusal, named by
    // pcp_result_text.
    if (answer->result != kPcpSuccess)
      return fail(fmt::format("the gateway refuses: {}", pcp_result_text(answer->result)));
    MappingAnswer out;
    out.external = answer->external;
    out.lifetime = std::chrono::seconds(answer->lifetime_s);
    // The epoch goes along so the plan can tell when the gateway lost its state.
    out.epoch = answer->epoch_s;
    return out;
  }

  // The external address, then the mapping, on one socket within one wait.
  Result<MappingAnswer> natpmp_map(std::uint16_t internal_port, std::uint16_t wanted_port, std::uint32_t lifetime) {
    GatewaySocket socket;
    if (auto ok = open_natpmp(socket); !ok) return std::unexpected(ok.error());
    // Both exchanges share this deadline, so the whole call stays within one wait.
    auto deadline = Clock::now() + options_.wait;
    auto address = natpmp_exchange(socket, write_natpmp_address_request(), kNatPmpOpAddress, internal_port, deadline);
    if (!address) return std::unexpected(address.error());
    // A refused address request stops before any mapping is asked.
    if (address->result != kNatPmpSuccess)
      return fail(fmt::format("the gateway refuses: {}", natpmp_result_text(address->result)));
    auto mapping = natpmp_exchange(socket, write_natpmp_map_request(internal_port, wanted_port, lifetime),
                                   kNatPmpOpMapUdp, internal_port, deadline);
    if (!mapping) return std::unexpected(mapping.error());
    // natpmp_mapping builds the answer from the address reply and the mapping reply.
    return natpmp_mapping(*address, *mapping);
  }

  Result<void> natpmp_unmap(std::uint16_t internal_port) {
    GatewaySocket socket;
    if (auto ok = open_natpmp(socket); !ok) return ok;
    // External port 0 and lifetime 0 ask NAT-PMP to delete the mapping of this internal port.
    auto answer = natpmp_exchange(socket, write_natpmp_map_request(internal_port, 0, 0), kNatPmpOpMapUdp, internal_port,
                                  Clock::now() + options_.wait);
    if (!answer) return std::unexpected(answer.error());
    if (answer->result != kNatPmpSuccess)
      return fail(fmt::format("the gateway refuses: {}", natpmp_result_text(answer->result)));
    return {};
  }

  Result<void> open_natpmp(GatewaySocket& socket) {
    auto gateway = gateway_port();
    if (!gateway) return std::unexpected(gateway.error());
    return socket.open(*gateway, options_.wait);
  }

  static Result<NatPmpAnswer> natpmp_exchange(GatewaySocket& socket, std::span<const std::uint8_t> request,
                                              std::uint8_t opcode, std::uint16_t internal_port,
                                              Clock::time_point deadline) {
    return socket.exchange(
        "NAT-PMP", request, deadline,
        [&](std::span<const std::uint8_t> in) { return read_natpmp_answer(in, opcode, internal_port); }, kPcpVersion,
        "the gateway speaks PCP, not NAT-PMP");
  }

  void forget_igd() {
    // urls_ is freed only after a successful discovery. Clearing have_igd_ makes the next UPnP
    // call discover again.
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
    // Half of the wait's count goes to each of the two search types; a count of 2000 gives 1000
    // each. The null entry ends the type list.
    int delay = static_cast<int>(options_.wait.count()) / 2;
    UPNPDev* devices =
        upnpDiscoverDevices(kGatewayTypes, delay, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error, 0);
    if (devices == nullptr) return fail("no UPnP gateway answers");
    std::array<char, 64> lan{};
    // Fills urls_ and data_, and writes this host's address toward the device into lan. The result
    // 1 is the only one accepted.
    int found = UPNP_GetValidIGD(devices, &urls_, &data_, lan.data(), static_cast<int>(lan.size()));
    freeUPNPDevlist(devices);
    if (found == 0) return fail("no UPnP gateway answers");
    // Any other nonzero result found a device that is not accepted. Its URLs are freed and
    // have_igd_ stays false.
    if (found != 1) {
      FreeUPNPUrls(&urls_);
      return fail("the UPnP device is no connected internet gateway");
    }
    have_igd_ = true;
    // This LAN address becomes the internal client of every mapping added.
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
    // The external address is asked first because adding a mapping does not return it.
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
      // lease stays "0", so the AddAnyPortMapping below also asks for a permanent mapping.
      lease = "0";
      r = add(lease.c_str());
    }
    std::uint16_t granted_port = wanted_port;
    // Another machine holds that port: a gateway of the second version
    // picks a free one.
    if (r == kConflictInMappingEntry) {
      // Six bytes hold the longest port text, "65535", and its terminator.
      std::array<char, 6> reserved{};
      r = UPNP_AddAnyPortMapping(urls_.controlURL, data_.first.servicetype, ext_port.c_str(), in_port.c_str(),
                                 lan_address_.c_str(), "Hoplark", "UDP", nullptr, lease.c_str(), reserved.data());
      if (r == UPNPCOMMAND_SUCCESS) {
        // An empty or non-numeric reply parses as 0 and fails.
        auto port = std::strtoul(reserved.data(), nullptr, 10);
        if (port == 0 || port > 65535) return fail("UPnP AddAnyPortMapping reserved no port");
        granted_port = static_cast<std::uint16_t>(port);
      }
    }
    // Covers a failed add, a failed AddAnyPortMapping, and any other error code.
    if (r != UPNPCOMMAND_SUCCESS) return fail(fmt::format("UPnP AddPortMapping: {}", upnp_error(r)));
    MappingAnswer out;
    out.external = udp::endpoint(external, granted_port);
    // The asked lifetime is reported even when the lease became permanent, so the plan still
    // renews on its schedule. UPnP gives no epoch, so the plan's loss check is skipped.
    out.lifetime = lifetime;
    return out;
  }

  RouterGatewayOptions options_;
  // Shared by every PCP call of this object: set for each new mapping and repeated by renewals and
  // deletions.
  std::optional<PcpNonce> nonce_;
  bool have_igd_ = false;
  UPNPUrls urls_{};
  IGDdatas data_{};
  std::string lan_address_;
};

}  // namespace

// One object holds the UPnP device and the PCP nonce across calls, so later calls reuse them.
std::shared_ptr<MappingGateway> make_router_gateway(RouterGatewayOptions options) {
  return std::make_shared<RouterGateway>(std::move(options));
}

}  // namespace hoplark::link
