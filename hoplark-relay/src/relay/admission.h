// Who may hold a TCP connection to the relay: caps on the connections a
// service holds in all, from one source, from one source's network and from
// its site, a rate of new connections per site, a descriptor budget that
// every service of the process draws on, and the one accept policy of every
// listening socket. Used on the relay's one thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include "base/clock.h"

namespace hoplark::relay {

// Where a client comes from, for the limits per source: an IPv4 address
// (also when mapped into IPv6) or the /64 prefix of an IPv6 address, which is
// what one subscriber usually holds.
std::string source_of(const asio::ip::address& address);

// The network a source belongs to, for the cap on them together: an IPv4
// /24 or an IPv6 /56. A household or a small site is commonly given a /56,
// in which one holder has 256 /64s to spread its connections over.
std::string network_of(const asio::ip::address& address);

// The widest block one holder is taken to have: an IPv6 /48, what a site is
// given (and some providers give every home), over which one holder can
// spread its connections across 256 networks; for IPv4 its /24 again, the
// smallest block routed on its own.
std::string site_of(const asio::ip::address& address);

// How fast newcomers from one key may arrive: `per_second` on average, and
// `burst` at once after a quiet spell. A rate or a burst of 0 admits no one.
struct ArrivalRate {
  double per_second = 0;
  std::size_t burst = 0;
};

// Arrivals per key within their rate: a token bucket per key, kept as the
// time at which the key's bucket will be full again (whole nanoseconds, so
// that a rate holds exactly however the arrivals fall). A full bucket says
// nothing a fresh one would not, so it is forgotten: the table holds only
// the keys that arrived within about the last burst / per_second seconds.
class ArrivalLimit {
 public:
  explicit ArrivalLimit(ArrivalRate rate);
  // Counts one arrival from `key` at `now` when its bucket has room; false,
  // counting nothing, when it has none.
  bool take(const std::string& key, MonoTime now);
  // Keys whose buckets are held.
  std::size_t tracked() const { return full_at_.size(); }

 private:
  // The time between arrivals at the rate, and how far ahead of now a
  // bucket's full time may run (a burst's worth less one arrival).
  std::chrono::nanoseconds interval_{0};
  std::chrono::nanoseconds slack_{0};
  std::map<std::string, MonoTime> full_at_;
  MonoTime swept_{};
};

// The caps of one service. For IPv4 the site is the network itself, so a
// /24 holds the lower of the two caps.
struct ConnectionCaps {
  std::size_t total = 0;
  std::size_t per_source = 0;
  std::size_t per_network = 0;
  std::size_t per_site = 0;
  // Connections admitted from one site. A connection refused by a cap costs
  // only its accept and is not counted; an admitted one costs a handshake.
  ArrivalRate new_per_site;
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
  // The address the connection comes from.
  const asio::ip::address& from() const { return from_; }

 private:
  friend class ConnectionLimits;
  struct Keys {
    std::string source, network, site;
  };
  Admission(std::shared_ptr<ConnectionLimits> limits, asio::ip::address from, Keys keys)
      : limits_(std::move(limits)), from_(from), keys_(std::move(keys)) {}
  void release();
  std::shared_ptr<ConnectionLimits> limits_;
  asio::ip::address from_;
  Keys keys_;
};

// The connections one service holds, in all, by source, by network and by
// site, and the rate at which each site opens new ones.
class ConnectionLimits : public std::enable_shared_from_this<ConnectionLimits> {
 public:
  // The arrivals are timed on `clock`'s monotonic time.
  static std::shared_ptr<ConnectionLimits> make(ConnectionCaps caps, std::shared_ptr<DescriptorBudget> budget = nullptr,
                                                std::shared_ptr<const Clock> clock = system_clock());
  // A place for a connection from `from`, or none when the service, that
  // source, its network, its site or the process's budget is full, or its
  // site is opening connections faster than its rate.
  std::optional<Admission> admit(const asio::ip::address& from);
  std::size_t open() const { return open_; }
  std::size_t open_from(const asio::ip::address& from) const;
  // Sites whose arrivals are still counted.
  std::size_t sites_timed() const { return arrivals_.tracked(); }

 private:
  friend class Admission;
  ConnectionLimits(ConnectionCaps caps, std::shared_ptr<DescriptorBudget> budget, std::shared_ptr<const Clock> clock);
  void release(const Admission::Keys& keys);

  ConnectionCaps caps_;
  std::shared_ptr<DescriptorBudget> budget_;
  std::shared_ptr<const Clock> clock_;
  ArrivalLimit arrivals_;
  std::size_t open_ = 0;
  std::map<std::string, std::size_t> per_source_;
  std::map<std::string, std::size_t> per_network_;
  std::map<std::string, std::size_t> per_site_;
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
