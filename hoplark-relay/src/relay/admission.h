// Who may hold a TCP connection to the relay: caps on the connections a
// service holds in all, from one source and from one source's network, a
// descriptor budget that every service of the process draws on, and the one
// accept policy of every listening socket. Used on the relay's one thread
// only.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

namespace hoplark::relay {

// Where a client comes from, for the limits per source: an IPv4 address
// (also when mapped into IPv6) or the /64 prefix of an IPv6 address, which is
// what one subscriber usually holds.
std::string source_of(const asio::ip::address& address);

// The network a source belongs to, for the cap on them together: an IPv4
// /24 or an IPv6 /56. A household or a small site is commonly given a /56,
// in which one holder has 256 /64s to spread its connections over.
std::string network_of(const asio::ip::address& address);

// The caps of one service.
struct ConnectionCaps {
  std::size_t total = 0;
  std::size_t per_source = 0;
  std::size_t per_network = 0;
};

// Connections the whole process may hold at once, whichever service holds
// them: the program sets it below its descriptor limit, so that a flood on
// one port cannot leave the process without descriptors.
class DescriptorBudget {
 public:
  explicit DescriptorBudget(std::size_t limit) : limit_(limit) {}
  std::size_t limit() const { return limit_; }
  std::size_t used() const { return used_; }

 private:
  friend class ConnectionLimits;
  std::size_t limit_;
  std::size_t used_ = 0;
};

class ConnectionLimits;

// One connection's place in the counts, given back when it is destroyed.
class Admission {
 public:
  Admission(Admission&& other) noexcept = default;
  Admission& operator=(Admission&& other) noexcept;
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;
  ~Admission();
  const std::string& source() const { return source_; }

 private:
  friend class ConnectionLimits;
  Admission(std::shared_ptr<ConnectionLimits> limits, std::string source, std::string network)
      : limits_(std::move(limits)), source_(std::move(source)), network_(std::move(network)) {}
  void release();
  std::shared_ptr<ConnectionLimits> limits_;
  std::string source_;
  std::string network_;
};

// The connections one service holds, in all, by source and by network.
class ConnectionLimits : public std::enable_shared_from_this<ConnectionLimits> {
 public:
  static std::shared_ptr<ConnectionLimits> make(ConnectionCaps caps,
                                                std::shared_ptr<DescriptorBudget> budget = nullptr);
  // A place for a connection from `from`, or none when the service, that
  // source, its network or the process's budget is full.
  std::optional<Admission> admit(const asio::ip::address& from);
  std::size_t open() const { return open_; }
  std::size_t open_from(const asio::ip::address& from) const;

 private:
  friend class Admission;
  ConnectionLimits(ConnectionCaps caps, std::shared_ptr<DescriptorBudget> budget)
      : caps_(caps), budget_(std::move(budget)) {}
  void release(const std::string& source, const std::string& network);

  ConnectionCaps caps_;
  std::shared_ptr<DescriptorBudget> budget_;
  std::size_t open_ = 0;
  std::map<std::string, std::size_t> per_source_;
  std::map<std::string, std::size_t> per_network_;
};

// An accepted connection and its place.
struct Admitted {
  asio::ip::tcp::socket socket;
  Admission place;
};

// The next connection on `acceptor` that `limits` admits, or none once the
// acceptor is closed or `stopped` is set. A connection past a limit is closed
// as it comes, before any work is spent on it. When the process or the
// system has no descriptor or memory to spare, the pending connection stays
// queued and accepting again at once would only spin: the accept pauses
// instead, longer each time up to a second.
asio::awaitable<std::optional<Admitted>> accept_admitted(asio::ip::tcp::acceptor& acceptor, ConnectionLimits& limits,
                                                         const bool& stopped);

}  // namespace hoplark::relay
