// Keeps the endpoint asking the relays' address-discovery services where its
// packets come from: one connection per service and address family, from
// the endpoint's own socket, made again with backoff when it fails or ends.
// What the services say reaches the endpoint's relayed connections as
// candidates (QuicEndpoint::discover).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "link/quic/quic.h"

namespace hoplark::link {

struct AddressDiscoveryOptions {
  std::chrono::milliseconds first_backoff{1'000};
  std::chrono::milliseconds max_backoff{60'000};
  // Called with the address of each service a connection was made to.
  std::function<void(const asio::ip::address&)> on_reached;
};

class AddressDiscovery : public std::enable_shared_from_this<AddressDiscovery> {
 public:
  // Asks every relay with a QUIC port; relays without one are left out.
  static std::shared_ptr<AddressDiscovery> start(asio::any_io_executor ex, QuicEndpoint endpoint,
                                                 const std::vector<RelayServer>& relays,
                                                 AddressDiscoveryOptions options = {});
  AddressDiscovery(const AddressDiscovery&) = delete;
  AddressDiscovery& operator=(const AddressDiscovery&) = delete;
  ~AddressDiscovery();
  // Ends the connections and the asking again; idempotent.
  void stop();

 private:
  AddressDiscovery(asio::any_io_executor ex, QuicEndpoint endpoint, AddressDiscoveryOptions options);
  asio::awaitable<void> ask(RelayServer relay, asio::ip::udp family);
  bool stopped() const;

  asio::any_io_executor ex_;
  QuicEndpoint endpoint_;
  AddressDiscoveryOptions options_;
  mutable std::mutex mu_;
  bool stopped_ = false;
  std::vector<QuicConnection> open_;
  std::vector<std::shared_ptr<asio::steady_timer>> waits_;  // under mu_: a task may resume off the strand
};

}  // namespace hoplark::link
