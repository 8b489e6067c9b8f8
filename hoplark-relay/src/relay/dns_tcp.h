// The DNS service's TCP side: each message framed by its length in two
// bytes, answered in turn. A client holds its connection for at most a
// whole-connection deadline, its reads and its writes included, and must ask
// its next question whole within the idle limit of the last answer; the
// connections are capped in all and per source and count in the process's
// descriptor budget. Runs on the relay's one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "base/clock.h"
#include "relay/admission.h"

namespace hoplark::relay {

struct DnsTcpLimits {
  std::size_t max_clients = 256;
  // A resolver asks over TCP now and then, a few connections at a time; one
  // address (an IPv6 /64) holding more is holding them from others.
  std::size_t max_clients_per_source = 8;
  // The same for one network (an IPv4 /24, an IPv6 /56), a sixteenth of the
  // places: a holder of a /56 has 256 /64s to spread over, and it takes
  // sixteen networks to hold every place.
  std::size_t max_clients_per_network = 16;
  // And for one IPv6 /48, which spans 256 /56s: an eighth.
  std::size_t max_clients_per_site = 32;
  // New clients admitted from one site (an IPv6 /48, an IPv4 /24): a
  // resolver's questions over TCP follow its truncated answers, a few at a
  // time.
  ArrivalRate new_clients_per_site{.per_second = 50, .burst = 100};
  // The longest a client keeps its connection, however busy: a slow reader
  // or a steady trickle of questions cannot hold a place for ever.
  std::chrono::milliseconds deadline{30'000};
  // The time from accepting, or from the last answer, to the next whole
  // question.
  std::chrono::milliseconds idle{10'000};
  std::shared_ptr<DescriptorBudget> budget;
};

// The answer to one message from a client at this address, or nothing for a
// message that deserves none.
using DnsAnswerer =
    std::function<std::optional<std::vector<std::uint8_t>>(std::span<const std::uint8_t>, const asio::ip::address&)>;

class DnsTcpService {
 public:
  // Serves on an acceptor that already listens, timing the arrivals on
  // `clock`.
  static std::shared_ptr<DnsTcpService> start(asio::ip::tcp::acceptor acceptor, DnsTcpLimits limits,
                                              std::shared_ptr<const Clock> clock, DnsAnswerer answer);
  // Clients held now.
  std::size_t clients() const { return admitted_->open(); }
  // Closes the acceptor and every client; idempotent.
  void stop();

 private:
  DnsTcpService(asio::ip::tcp::acceptor acceptor, DnsTcpLimits limits, std::shared_ptr<const Clock> clock,
                DnsAnswerer answer);
  static asio::awaitable<void> accept_loop(std::shared_ptr<DnsTcpService> self);
  static asio::awaitable<void> serve(std::shared_ptr<DnsTcpService> self, std::shared_ptr<asio::ip::tcp::socket> socket,
                                     [[maybe_unused]] Admission place);

  asio::ip::tcp::acceptor acceptor_;
  DnsTcpLimits limits_;
  DnsAnswerer answer_;
  std::shared_ptr<ConnectionLimits> admitted_;
  std::list<std::weak_ptr<asio::ip::tcp::socket>> sockets_;
  bool stopped_ = false;
};

}  // namespace hoplark::relay
