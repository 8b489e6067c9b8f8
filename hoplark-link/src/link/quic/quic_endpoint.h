// Inside the endpoint: its sockets, the routes from connection ids to
// connections, the accept queue, and the one lock that guards all of it and
// every connection's state.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <gnutls/gnutls.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>

#include "base/wait_list.h"
#include "link/quic/packet_batch.h"
#include "link/quic/quic.h"
#include "link/quic/quic_connection.h"
#include "link/quic/quic_tls.h"

namespace hoplark::link::detail {

// One bound UDP socket and its receive buffer.
struct SocketState {
  explicit SocketState(asio::any_io_executor ex) : socket(std::move(ex)) {}
  asio::ip::udp::socket socket;
  asio::ip::udp::endpoint local;
  asio::ip::udp::endpoint from;
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(65536);  // the largest datagram
  bool write_wait = false;                                           // a wait for room to send is under way
  // The system cuts a send into datagrams of one size; cleared for good when
  // it refuses.
  bool segmentation = false;
  // Reads may return a run of datagrams (the socket's offload said so).
  bool coalesced_reads = false;
  // The relay path: it has no socket of its own, its packets go to the
  // endpoint's relay sender.
  bool relayed = false;
  // A socket of the endpoint's DatagramTransport: `socket` stays unopened.
  bool transported = false;
};

// The endpoint's lock. It knows whether the calling thread holds it, so that
// a handle let go under it defers its work instead of waiting for itself.
class EndpointMutex {
 public:
  void lock() {
    mu_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  void unlock() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mu_.unlock();
  }
  // A thread only ever reads its own id here while it holds the lock.
  bool held_by_this_thread() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

 private:
  std::mutex mu_;
  std::atomic<std::thread::id> owner_{};
};

struct EndpointCore : std::enable_shared_from_this<EndpointCore> {
  ~EndpointCore();

  EndpointMutex mu;
  std::vector<std::shared_ptr<hoplark::detail::AsyncWaiter>> pending_wakes;  // woken once mu is released
  asio::any_io_executor ex;
  QuicSettings settings;
  EndpointId id{};
  std::array<std::uint8_t, 32> retry_secret{};  // retry tokens
  std::array<std::uint8_t, 32> reset_secret{};  // stateless reset tokens
  TlsIdentity identity;
  std::vector<gnutls_datum_t> alpn_data;
  std::vector<std::shared_ptr<SocketState>> sockets;
  // The path layer's relay side: one stable address per relayed peer.
  std::shared_ptr<SocketState> relay_socket;
  RelaySender relay_sender;
  std::shared_ptr<const RelayFlush> relay_flush;
  // Packets went to the relay sender since the lock was taken: its flush is
  // called once the lock is released.
  bool relay_flush_due = false;
  std::shared_ptr<const Url> relay_url;
  std::map<asio::ip::udp::endpoint, EndpointId> relay_peers;
  std::unordered_map<std::string, std::shared_ptr<ConnState>> routes;
  std::unordered_set<std::shared_ptr<ConnState>> conns;
  std::deque<std::shared_ptr<ConnState>> accept_queue;
  // Relayed connections looking for a direct path, by the tag their checks carry.
  std::map<PathCheckTag, std::shared_ptr<ConnState>> check_routes;
  std::uint32_t candidate_generation = 0;
  // What address-discovery services told us, in the order first heard; a
  // newer word from a service replaces its old one.
  std::vector<Observation> observations;
  bool observations_changed = false;
  // Where the router in front maps our port on request, while it does.
  std::optional<asio::ip::udp::endpoint> mapped;
  std::vector<std::shared_ptr<ConnState>> write_queue;  // read from in the current batch
  // The packets of the write loop that runs (one at a time, under the lock).
  PacketBatch batch{kMaxUdpPayload, kMaxBatchSegments, kMaxBatchBytes};
  hoplark::detail::WaitList waiters;
  bool closing = false;  // close() began: no new connections, accept yields nothing
  bool sockets_closed = false;
  std::size_t handshaking = 0;
  std::size_t handshaking_peak = 0;
  std::size_t buffered = 0;
  std::uint64_t datagrams_in = 0;
  std::uint64_t dropped = 0;
  ngtcp2_tstamp budget_start = 0;
  unsigned budget_used = 0;

  void wake(ConnState& c) {
    auto w = c.waiters.take_all();
    pending_wakes.insert(pending_wakes.end(), w.begin(), w.end());
  }
  void wake_endpoint() {
    auto w = waiters.take_all();
    pending_wakes.insert(pending_wakes.end(), w.begin(), w.end());
  }
  // Runs `fn` under the lock: at once, or later on the endpoint's executor
  // when this thread holds the lock already.
  void run_locked(std::move_only_function<void()> fn);

  // The endpoint's clock: the steady clock, or its transport's.
  ngtcp2_tstamp clock_ts() const;
  std::chrono::steady_clock::time_point steady_now() const;
  // Whether a socket can send.
  bool is_open(const SocketState& s) const { return s.transported ? !sockets_closed : s.socket.is_open(); }

  // Fills `out` from the random source (the system's, or the test's).
  Result<void> random(std::span<std::uint8_t> out);
  // A new connection id that routes nowhere yet.
  Result<ngtcp2_cid> new_cid();

  // Receiving and routing.
  void start_receive(const std::shared_ptr<SocketState>& s);
  void start_coalesced_receive(const std::shared_ptr<SocketState>& s);
  void on_datagram(const std::shared_ptr<SocketState>& s, const asio::ip::udp::endpoint& from, const std::uint8_t* data,
                   std::size_t len);
  void on_unmatched(const std::shared_ptr<SocketState>& s, const asio::ip::udp::endpoint& from,
                    const std::uint8_t* data, std::size_t len, const ngtcp2_version_cid& vc);
  void on_initial(const std::shared_ptr<SocketState>& s, const asio::ip::udp::endpoint& from, const std::uint8_t* data,
                  std::size_t len);
  void deliver(ConnState& c, const asio::ip::udp::endpoint& from, const std::uint8_t* data, std::size_t len);
  bool unsolicited_allowed();
  // A check, or a packet of a relayed connection's direct path, that came to
  // a socket; false when it is neither (quic_paths.cpp).
  bool on_path_datagram(const std::shared_ptr<SocketState>& s, const asio::ip::udp::endpoint& from,
                        const std::uint8_t* data, std::size_t len);
  std::shared_ptr<SocketState> socket_for(const asio::ip::udp::endpoint& to);
  // Our candidates changed: every relayed connection tells its peer and
  // checks again (quic_paths.cpp).
  void candidates_changed();
  // An address-discovery service tells the peer of `c` where it is when
  // that changed (quic_paths.cpp).
  void tell_observed(ConnState& c);
  void send_raw(const std::shared_ptr<SocketState>& s, const asio::ip::udp::endpoint& to, const std::uint8_t* data,
                std::size_t len);
  void write_queued();
  // Hands a packet for a relayed peer's address to the relay sender.
  // False when the relay has no room for it now.
  bool relay_out(const asio::ip::udp::endpoint& to, const std::uint8_t* data, std::size_t len);
  void wait_writable(const std::shared_ptr<SocketState>& s);

  // Connections and their routes.
  Result<std::shared_ptr<ConnState>> new_conn(bool server, const std::shared_ptr<SocketState>& s,
                                              const asio::ip::udp::endpoint& remote, const ngtcp2_cid& dcid,
                                              const ngtcp2_cid& scid, std::uint32_t version,
                                              const ngtcp2_pkt_hd* retried, const ngtcp2_cid* odcid,
                                              const ngtcp2_cid* client_dcid, bool discovery = false);
  void add_route(ConnState& c, const std::string& key);
  void after_read(ConnState& c);
  void leave_handshake(ConnState& c);

  // Ending connections.
  void read_error(ConnState& c, int rv);
  void close_local(ConnState& c, const ngtcp2_connection_close_error& ccerr, QuicCloseReason reason);
  void close_on_error(ConnState& c, int liberr);
  void start_draining(ConnState& c);
  void remove(ConnState& c, std::optional<QuicCloseReason> reason);
  void release(ConnState& c);
  // Ends every connection at once, telling the peers or not, and closes
  // the sockets.
  void shut(bool tell_peers);
  void close_all_sockets();
};

// A user's handle on the endpoint: when the last one goes, the endpoint is
// let go at once.
struct EndpointHandle {
  explicit EndpointHandle(std::shared_ptr<EndpointCore> c) : core(std::move(c)) {}
  EndpointHandle(const EndpointHandle&) = delete;
  EndpointHandle& operator=(const EndpointHandle&) = delete;
  ~EndpointHandle();
  std::shared_ptr<EndpointCore> core;
};

// A user's handle on a connection: when the last one goes, an open
// connection is closed with code 0.
struct ConnHandle {
  ConnHandle(std::shared_ptr<EndpointCore> c, std::shared_ptr<ConnState> s) : core(std::move(c)), conn(std::move(s)) {}
  ConnHandle(const ConnHandle&) = delete;
  ConnHandle& operator=(const ConnHandle&) = delete;
  ~ConnHandle();
  std::shared_ptr<EndpointCore> core;
  std::shared_ptr<ConnState> conn;
};

// Holds the endpoint's lock; wakes the collected waiters after releasing it.
class Locked {
 public:
  explicit Locked(EndpointCore& core) : core_(core), lock_(core.mu) {}
  ~Locked() {
    auto w = std::move(core_.pending_wakes);
    core_.pending_wakes.clear();
    std::shared_ptr<const RelayFlush> flush;
    if (std::exchange(core_.relay_flush_due, false)) flush = core_.relay_flush;
    lock_.unlock();
    hoplark::detail::WaitList::wake(std::move(w));
    if (flush) (*flush)();
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  EndpointCore& core_;
  std::unique_lock<EndpointMutex> lock_;
};

// Waits, without holding the lock, until ready() (checked under the lock)
// holds; cancellation throws.
template <class Ready>
asio::awaitable<void> wait_until(EndpointCore& core, hoplark::detail::WaitList& list, Ready& ready) {
  auto enlist = [&list](std::shared_ptr<hoplark::detail::AsyncWaiter> w) { list.add(std::move(w)); };
  for (;;) {
    auto [ec] = co_await hoplark::detail::async_wait_until_woken(core.mu, ready, enlist,
                                                                 asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) throw std::system_error(ec);
    // A wake-up says something changed, not that this waiter's turn came.
    std::lock_guard lock(core.mu);
    if (ready()) co_return;
  }
}

// Tries under the lock until the attempt gives an answer (a non-empty
// optional), waiting without the lock until ready() holds between tries.
template <class T, class Attempt, class Ready>
asio::awaitable<T> attempt_until(EndpointCore& core, hoplark::detail::WaitList& list, Attempt& attempt, Ready& ready) {
  for (;;) {
    {
      Locked lock(core);
      if (std::optional<T> answer = attempt()) co_return std::move(*answer);
    }
    co_await wait_until(core, list, ready);
  }
}

}  // namespace hoplark::link::detail
