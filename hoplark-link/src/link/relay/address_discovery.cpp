/*
 * Runs one coroutine per relay and address family: each resolves the relay's host, opens a
 * discovery connection through the endpoint, waits for that connection to close, and tries again
 * after a wait that doubles each time. start builds the object on a strand and spawns these tasks.
 * Each task holds a shared pointer to the object, so the object outlives every running task. stop,
 * which the destructor also calls, sets the shared flag, closes the connections listed in open_
 * and cuts short the timers in waits_.
 */
#include "link/relay/address_discovery.h"

#include <algorithm>
#include <string>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "base/runtime.h"

namespace hoplark::link {

using asio::ip::udp;

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// A URL's host as the resolver takes it: an IPv6 literal without brackets.
std::string resolvable(const std::string& host) {
  // "[::1]" becomes "::1"; a host shorter than two characters, or without both brackets, is passed
  // on unchanged.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

AddressDiscovery::AddressDiscovery(asio::any_io_executor ex, QuicEndpoint endpoint, AddressDiscoveryOptions options)
    : ex_(asio::make_strand(ex)), endpoint_(std::move(endpoint)), options_(options) {}

AddressDiscovery::~AddressDiscovery() {
  stop();
}

std::shared_ptr<AddressDiscovery> AddressDiscovery::start(asio::any_io_executor ex, QuicEndpoint endpoint,
                                                          const std::vector<RelayServer>& relays,
                                                          AddressDiscoveryOptions options) {
  std::shared_ptr<AddressDiscovery> self(new AddressDiscovery(ex, endpoint, options));
  auto locals = endpoint.local_addresses();
  for (const auto& relay : relays) {
    // A relay whose quic_port is 0 gets no task at all.
    if (relay.quic_port == 0) continue;
    for (auto family : {udp::v4(), udp::v6()}) {
      // A family is asked only when the endpoint has a local address of that family, so with only
      // an IPv4 socket each relay gets one task, not two.
      if (std::ranges::none_of(locals, [&](const udp::endpoint& l) { return l.protocol() == family; })) continue;
      spawn_detached(self->ex_, self->ask(relay, family));
    }
  }
  return self;
}

void AddressDiscovery::stop() {
  std::vector<QuicConnection> open;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    // The connections are taken out under the lock and closed after it is released, so close never
    // runs while mu_ is held.
    open.swap(open_);
  }
  for (auto& c : open) c.close(0, {});
  // On the strand, a task either has not armed its timer yet (and sees
  // `stopped_` first) or is waiting on it now.
  asio::post(ex_, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    std::vector<std::shared_ptr<asio::steady_timer>> waits;
    {
      std::lock_guard lock(self->mu_);
      waits = self->waits_;
    }
    // Setting the expiry to the earliest time point ends a pending wait at once, so the task
    // checks stopped() and leaves its loop instead of sleeping out its backoff.
    for (auto& w : waits) w->expires_at(asio::steady_timer::time_point::min());
  });
}

bool AddressDiscovery::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

asio::awaitable<void> AddressDiscovery::ask(RelayServer relay, udp family) {
  // Holding this pointer keeps the object alive while the coroutine is suspended, even after the
  // caller drops its own.
  auto self = shared_from_this();
  auto backoff = options_.first_backoff;
  auto timer = std::make_shared<asio::steady_timer>(ex_);
  {
    std::lock_guard lock(mu_);
    waits_.push_back(timer);
  }
  while (!stopped()) {
    // Both families in one question: a name the hosts file knows for one
    // family only is never sent on to DNS for the other.
    udp::resolver resolver(ex_);
    auto [ec, found] =
        co_await resolver.async_resolve(resolvable(relay.url.host), std::to_string(relay.quic_port), kTuple);
    // The first entry of the wanted family is used; if there is none, or resolving failed, the
    // loop falls through to the backoff wait.
    auto it = std::ranges::find_if(found, [&](const auto& entry) { return entry.endpoint().protocol() == family; });
    if (!ec && it != found.end() && !stopped()) {
      auto service = it->endpoint();
      auto connection = co_await endpoint_.discover(service);
      if (connection) {
        {
          std::lock_guard lock(mu_);
          // stop may have run while discover was pending; the new connection is then closed here,
          // because stop never saw it in open_.
          if (stopped_) {
            connection->close(0, {});
            co_return;
          }
          open_.push_back(*connection);
        }
        if (options_.on_reached) options_.on_reached(service.address());
        co_await connection->closed();
        std::lock_guard lock(mu_);
        // Every closed connection is removed, not only this task's, so entries left by other tasks
        // are dropped as well.
        std::erase_if(open_, [](const QuicConnection& c) { return c.close_reason().has_value(); });
        // A connection that was made resets the wait, so the next try comes first_backoff after it
        // ends.
        backoff = options_.first_backoff;
      }
    }
    if (stopped()) break;
    timer->expires_after(backoff);
    (void)co_await timer->async_wait(kTuple);
    // With the defaults, the waits go 1, 2, 4, 8, 16 and 32 seconds, then 64 is capped to 60
    // seconds for every wait after that.
    backoff = std::min(backoff * 2, options_.max_backoff);
  }
}

}  // namespace hoplark::link
