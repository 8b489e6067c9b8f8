// The endpoint: its UDP sockets, the routes from connection ids to
// connections, address validation with Retry, answers to packets that match
// no connection, and how connections close, drain and are removed.
#include "link/quic/quic_endpoint.h"

#include <algorithm>

#include <fmt/format.h>
#include <nettle/sha2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/socket_base.hpp>
#include <asio/strand.hpp>

#include "base/bytes.h"
#include "base/random.h"
#include "base/runtime.h"
#include "link/quic/datagram_transport.h"
#include "link/quic/udp_socket.h"

namespace hoplark::link {

using asio::ip::udp;

namespace detail {

namespace {

// Retry tokens are checked against this age in on_initial; a client that echoes a token older than
// ten seconds is refused with INVALID_TOKEN and must start again.
constexpr ngtcp2_duration kRetryTokenLife = 10 * NGTCP2_SECONDS;
// A Retry costs every client a round trip and a paced packet: it is asked for
// only while this many handshakes are already under way.
constexpr std::size_t kRetryAtHandshakes = 16;
// Answers to packets that match no connection (resets, version
// negotiation, refusals) are limited per second so they cannot be abused.
constexpr unsigned kUnsolicitedPerSecond = 200;
// Caps how many further datagrams one receive wake drains before re-arming the wait, so one busy
// socket cannot hold the lock indefinitely.
constexpr std::size_t kMaxDatagramsPerWake = 64;
// Four MiB asked of the system for both socket buffers; open_socket ignores the error if the
// system refuses or clamps it.
constexpr int kSocketBufferBytes = 4 << 20;

// The reason recorded for connections ended because the whole endpoint shut down, also used by
// remove when it is given no reason.
QuicCloseReason endpoint_closed() {
  return QuicCloseReason{QuicCloseReason::Kind::EndpointClosed, 0, {}};
}

}  // namespace

// Tears down every connection's ngtcp2 and GnuTLS state directly, without sending closes; the
// std::exchange calls null the pointers so nothing frees them a second time.
EndpointCore::~EndpointCore() {
  std::lock_guard lock(mu);
  for (auto& c : conns) {
    c->timer.cancel();
    if (c->conn) ngtcp2_conn_del(std::exchange(c->conn, nullptr));
    if (c->tls) gnutls_deinit(std::exchange(c->tls, nullptr));
    c->phase = Phase::Gone;
  }
  conns.clear();
  routes.clear();
  accept_queue.clear();
  close_all_sockets();
}

// Runs fn under the endpoint lock. If the calling thread already holds it, taking it again would
// deadlock, so fn is posted to the executor instead and runs later; `self` keeps the core alive
// until then.
void EndpointCore::run_locked(std::move_only_function<void()> fn) {
  auto self = shared_from_this();
  if (mu.held_by_this_thread()) {
    asio::post(ex, [self, fn = std::move(fn)]() mutable {
      Locked lock(*self);
      fn();
    });
    return;
  }
  Locked lock(*this);
  fn();
}

// Nanoseconds on the injected transport's clock when one is set, so that timers follow its time
// and not the wall clock.
ngtcp2_tstamp EndpointCore::clock_ts() const {
  if (!settings.transport) return now_ts();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(settings.transport->now().time_since_epoch()).count();
  return static_cast<ngtcp2_tstamp>(ns);
}

// The same clock choice as clock_ts, as a steady_clock time point.
std::chrono::steady_clock::time_point EndpointCore::steady_now() const {
  return settings.transport ? settings.transport->now() : std::chrono::steady_clock::now();
}

// Uses the injected random_source when settings provide one, otherwise the system source, and
// wraps a failure with context.
Result<void> EndpointCore::random(std::span<std::uint8_t> out) {
  auto filled = settings.random_source ? settings.random_source(out) : fill_random(out);
  if (!filled) return fail("the system random source failed", filled.error());
  return {};
}

// Draws random ids of kCidLen bytes until one is not already a routing key, so a new connection
// never takes over another's route.
Result<ngtcp2_cid> EndpointCore::new_cid() {
  ngtcp2_cid cid;
  cid.datalen = kCidLen;
  // A failing random source ends the loop with its error rather than retrying.
  do {
    if (auto r = random(std::span(cid.data, kCidLen)); !r) return std::unexpected(r.error());
  } while (routes.contains(cid_key(cid)));
  return cid;
}

// sockets_closed is set first; receive handlers check it under the lock and stop instead of
// handling more datagrams or re-arming.
void EndpointCore::close_all_sockets() {
  sockets_closed = true;
  for (auto& s : sockets) {
    std::error_code ec;
    s->socket.close(ec);
  }
}

// ---- receiving and routing

void EndpointCore::start_receive(const std::shared_ptr<SocketState>& s) {
  // Sockets that can hand over several datagrams in one read use the coalesced path instead.
  if (s->coalesced_reads) {
    start_coalesced_receive(s);
    return;
  }
  // Waits for the first datagram asynchronously, then drains the socket with non-blocking reads.
  // The weak pointer lets a destroyed core end the chain, and operation_aborted is the
  // cancellation that closing the socket causes.
  s->socket.async_receive_from(asio::buffer(s->buf), s->from,
                               [s, weak = weak_from_this()](std::error_code ec, std::size_t n) {
                                 auto core = weak.lock();
                                 if (!core || ec == asio::error::operation_aborted) return;
                                 Locked lock(*core);
                                 if (core->sockets_closed || !s->socket.is_open()) return;
                                 if (!ec) core->on_datagram(s, s->from, s->buf.data(), n);
                                 // Up to kMaxDatagramsPerWake further reads per wake; an error
                                 // other than "would block" skips that read but still counts
                                 // toward the cap.
                                 for (std::size_t i = 0; i < kMaxDatagramsPerWake; ++i) {
                                   std::error_code e2;
                                   auto m = s->socket.receive_from(asio::buffer(s->buf), s->from, 0, e2);
                                   // The socket is non-blocking, so an empty queue shows up as
                                   // would_block or try_again and ends the batch.
                                   if (e2 == asio::error::would_block || e2 == asio::error::try_again) break;
                                   if (e2) continue;
                                   core->on_datagram(s, s->from, s->buf.data(), m);
                                 }
                                 // Answers go out once after the whole batch, then the receive is
                                 // re-armed; each wake re-arms once, so there is only ever one
                                 // pending receive per socket.
                                 core->write_queued();
                                 core->start_receive(s);
                               });
}

// The system hands over a run of datagrams from one sender in one read: a
// whole flight of the peer's may take one call instead of one per packet.
void EndpointCore::start_coalesced_receive(const std::shared_ptr<SocketState>& s) {
  // Waits for readability only, then reads with receive_coalesced under the lock.
  s->socket.async_wait(udp::socket::wait_read, [s, weak = weak_from_this()](std::error_code ec) {
    auto core = weak.lock();
    if (!core || ec == asio::error::operation_aborted) return;
    Locked lock(*core);
    if (core->sockets_closed || !s->socket.is_open()) return;
    // Same batch limit as start_receive, counted in reads rather than in datagrams.
    for (std::size_t i = 0; i < kMaxDatagramsPerWake; ++i) {
      Coalesced got;
      auto e = receive_coalesced(s->socket, s->buf, s->from, got);
      if (e == std::errc::operation_would_block || e == std::errc::resource_unavailable_try_again) break;
      if (e) continue;
      // A segment size of zero means the read held one datagram. With 3000 bytes at segment 1200
      // the loop hands over 1200, 1200 and 600; only the last may be shorter.
      auto segment = got.segment != 0 ? got.segment : got.bytes;
      for (std::size_t at = 0; at < got.bytes; at += segment) {
        core->on_datagram(s, s->from, s->buf.data() + at, std::min(segment, got.bytes - at));
      }
    }
    core->write_queued();
    core->start_receive(s);
  });
}

// A fixed one-second window: the first call a second or more after budget_start opens a new window
// and resets the count, then each call uses one of kUnsolicitedPerSecond slots.
bool EndpointCore::unsolicited_allowed() {
  auto now = clock_ts();
  // With budget_start at 0 and now at 1.5 s, the window restarts at 1.5 s, and the 201st call
  // before 2.5 s is refused.
  if (now - budget_start >= NGTCP2_SECONDS) {
    budget_start = now;
    budget_used = 0;
  }
  if (budget_used >= kUnsolicitedPerSecond) return false;
  ++budget_used;
  return true;
}

// Picks how a datagram leaves: through the relay for the relay socket, through the injected
// transport for transported sockets, otherwise a non-blocking send on the real socket.
void EndpointCore::send_raw(const std::shared_ptr<SocketState>& s, const udp::endpoint& to, const std::uint8_t* data,
                            std::size_t len) {
  // The result of relay_out is discarded here; connections that care about relay back-pressure see
  // it elsewhere.
  if (s->relayed) {
    (void)relay_out(to, data, len);
    return;
  }
  // Transported sockets have no real socket open, so send_to on them would fail.
  if (s->transported) {
    settings.transport->send(s->local, to, std::span(data, len));
    return;
  }
  // The send error is not inspected or reported to the caller.
  std::error_code ec;
  s->socket.send_to(asio::buffer(data, len), to, 0, ec);
}

// Returns true when the packet was taken or discarded, and otherwise whatever relay_sender
// returns.
bool EndpointCore::relay_out(const udp::endpoint& to, const std::uint8_t* data, std::size_t len) {
  auto it = relay_peers.find(to);
  // An unknown relay address or a missing relay sender counts as dropped but still reports true.
  if (it == relay_peers.end() || !relay_sender) {
    ++dropped;
    return true;
  }
  // Marks that the relay has packets pending a flush.
  relay_flush_due = true;
  return relay_sender(it->second, std::span(data, len));
}

// Counts every datagram, then routes it: path traffic first, then version negotiation, then the
// routing table by destination connection id, and finally on_unmatched.
void EndpointCore::on_datagram(const std::shared_ptr<SocketState>& s, const udp::endpoint& from,
                               const std::uint8_t* data, std::size_t len) {
  ++datagrams_in;
  // An empty datagram has no first byte to decode.
  if (len == 0) {
    ++dropped;
    return;
  }
  // When on_path_datagram reports the datagram as handled, it is not routed as a QUIC packet;
  // relayed datagrams never take this path.
  if (!s->relayed && on_path_datagram(s, from, data, len)) return;
  ngtcp2_version_cid vc{};
  // Decodes the version and both connection ids; kCidLen tells it how long a short header's
  // destination id is, since short headers do not carry that length.
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    // A long header of a version we do not speak; answer only a datagram
    // large enough to be a client's first flight.
    std::uint8_t unused = 0;
    // The random byte fills the packet's unused bits. Only datagrams of at least the minimum
    // client Initial size get an answer, and only while the endpoint is open and the budget
    // allows.
    if (len >= NGTCP2_MAX_UDP_PAYLOAD_SIZE && !closing && unsolicited_allowed() && random(std::span(&unused, 1))) {
      std::array<std::uint8_t, 256> out{};
      std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
      auto n = ngtcp2_pkt_write_version_negotiation(out.data(), out.size(), unused, vc.scid, vc.scidlen, vc.dcid,
                                                    vc.dcidlen, versions, 1);
      if (n > 0) send_raw(s, from, out.data(), static_cast<std::size_t>(n));
    } else {
      ++dropped;
    }
    return;
  }
  // Any other decode error means the datagram is not a well-formed QUIC packet.
  if (rv != 0) {
    ++dropped;
    return;
  }
  // The key is built from the destination id the peer chose to send to; every id this endpoint
  // issued or accepted for a connection has a route.
  auto it = routes.find(cid_key(vc.dcid, vc.dcidlen));
  if (it == routes.end()) {
    on_unmatched(s, from, data, len, vc);
    return;
  }
  // The route owns a shared_ptr too, but handling the packet can remove the route, and with it the
  // last reference, while the connection is still in use.
  auto conn = it->second;  // keeps it alive while its packet is handled
  // A connection is bound to the socket it started on; the same id arriving on another socket is
  // dropped.
  if (conn->socket != s) {
    ++dropped;
    return;
  }
  deliver(*conn, from, data, len);
}

void EndpointCore::on_unmatched(const std::shared_ptr<SocketState>& s, const udp::endpoint& from,
                                const std::uint8_t* data, std::size_t len, const ngtcp2_version_cid& vc) {
  // Bit 0x80 set marks a long header, the only form a new connection can start with.
  bool long_header = (data[0] & 0x80) != 0;
  if (long_header) {
    on_initial(s, from, data, len);
    return;
  }
  // A stateless reset carries a random connection id: a connection with this
  // peer decides whether it is one meant for it.
  for (auto& c : conns) {
    // Only the first open, established connection with this peer on this socket gets the packet; a
    // peer with several connections is not tried further.
    if (c->remote == from && c->socket == s && c->is_open() && c->handshake_complete) {
      auto keep = c;
      deliver(*keep, from, data, len);
      return;
    }
  }
  // A short header for a connection we do not know: tell the sender with a
  // stateless reset, smaller than what it sent so that resets cannot loop.
  if (vc.dcidlen != kCidLen || len < 43 || !unsolicited_allowed()) {
    ++dropped;
    return;
  }
  ngtcp2_cid dcid;
  ngtcp2_cid_init(&dcid, vc.dcid, vc.dcidlen);
  std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token{};
  // The token comes from reset_secret and the destination id, so the same id always gets the same
  // token, including after a restart with the same key.
  if (ngtcp2_crypto_generate_stateless_reset_token(token.data(), reset_secret.data(), reset_secret.size(), &dcid) != 0)
    return;
  // One byte shorter than what arrived and never over 1200, so two endpoints answering each
  // other's resets shrink each round until the 43-byte floor stops them.
  std::size_t total = std::min<std::size_t>(len - 1, 1200);
  // Besides the token, one byte goes to the header, and the rest is filled with random bytes.
  std::size_t randlen = total - 1 - NGTCP2_STATELESS_RESET_TOKENLEN;
  std::array<std::uint8_t, 1200> rand{};
  // Without random bytes no reset is sent at all.
  if (!random(std::span(rand.data(), randlen))) {
    ++dropped;
    return;
  }
  std::array<std::uint8_t, 1200> out{};
  // Writes the header, the random bytes and then the token, which ends the packet as a stateless
  // reset requires.
  auto n = ngtcp2_pkt_write_stateless_reset(out.data(), out.size(), token.data(), rand.data(), randlen);
  if (n > 0) send_raw(s, from, out.data(), static_cast<std::size_t>(n));
}

// Decides what to do with a long-header packet that matched no route: drop it, answer with a
// Retry, refuse it, or create a server connection and queue it for accept.
void EndpointCore::on_initial(const std::shared_ptr<SocketState>& s, const udp::endpoint& from,
                              const std::uint8_t* data, std::size_t len) {
  ngtcp2_pkt_hd hd{};
  // NGTCP2_ERR_RETRY still yields a parsed header; only the Initial type is accepted, so 0-RTT or
  // Handshake packets for unknown ids are dropped.
  int rv = ngtcp2_accept(&hd, data, len);
  if ((rv != 0 && rv != NGTCP2_ERR_RETRY) || closing || hd.type != NGTCP2_PKT_INITIAL) {
    ++dropped;
    return;
  }
  auto now = clock_ts();
  std::array<std::uint8_t, 1500> out{};
  // Turns the client away with a transport error, keeping no state.
  auto refuse = [&](std::uint64_t code) {
    // Refusals share the unsolicited budget; past it the client gets no answer, and either way the
    // packet counts as dropped.
    if (unsolicited_allowed()) {
      auto n = ngtcp2_crypto_write_connection_close(out.data(), out.size(), hd.version, &hd.scid, &hd.dcid, code,
                                                    nullptr, 0);
      if (n > 0) send_raw(s, from, out.data(), static_cast<std::size_t>(n));
    }
    ++dropped;
  };
  // Address validation: under load a client first proves it receives at its
  // address by echoing a Retry token, and until then the endpoint keeps no
  // state for it. Otherwise the handshake itself validates the address, and
  // until it does the endpoint sends at most three times what it received.
  bool has_token = hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY;
  // A token without the Retry magic byte counts as no token here. The Retry gets a fresh server
  // id, and the token binds the client's address, both ids and the current time, so verification
  // later can recover the original destination id.
  if (!has_token && handshaking >= kRetryAtHandshakes) {
    auto scid = new_cid();
    if (!scid) {
      ++dropped;
      return;
    }
    std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
    // Token generation uses retry_secret, which is random per endpoint, so tokens from before a
    // restart do not verify.
    auto tokenlen =
        ngtcp2_crypto_generate_retry_token(token.data(), retry_secret.data(), retry_secret.size(), hd.version,
                                           reinterpret_cast<const ngtcp2_sockaddr*>(from.data()),
                                           static_cast<ngtcp2_socklen>(from.size()), &*scid, &hd.dcid, now);
    // When generation fails the Initial is ignored, and dropped is not counted.
    if (tokenlen < 0) return;
    auto n = ngtcp2_crypto_write_retry(out.data(), out.size(), hd.version, &hd.scid, &*scid, &hd.dcid, token.data(),
                                       static_cast<std::size_t>(tokenlen));
    if (n > 0) send_raw(s, from, out.data(), static_cast<std::size_t>(n));
    return;
  }
  // Without a token the original destination id is the one in this packet; verification overwrites
  // odcid with the id from before the Retry.
  ngtcp2_cid odcid = hd.dcid;
  // A token that fails the address, time or secret check is refused rather than answered with a
  // new Retry.
  if (has_token &&
      ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, retry_secret.data(), retry_secret.size(),
                                       hd.version, reinterpret_cast<const ngtcp2_sockaddr*>(from.data()),
                                       static_cast<ngtcp2_socklen>(from.size()), &hd.dcid, kRetryTokenLife, now) != 0) {
    refuse(NGTCP2_INVALID_TOKEN);
    return;
  }
  // A hard cap: with max_handshakes under way even a validated client is refused.
  if (handshaking >= settings.max_handshakes) {
    refuse(NGTCP2_CONNECTION_REFUSED);
    return;
  }
  auto scid = new_cid();
  if (!scid) {
    ++dropped;
    return;
  }
  // The retried header and the two original ids are passed only after a verified Retry, so the
  // connection can prove those ids in its transport parameters.
  auto made = new_conn(true, s, from, hd.scid, *scid, hd.version, has_token ? &hd : nullptr, &odcid, &hd.dcid);
  if (!made) {
    ++dropped;
    return;
  }
  auto c = *made;
  // Routing the id the client chose as well means a repeated or coalesced Initial sent to that id
  // reaches this connection, not another on_initial.
  add_route(*c, cid_key(hd.dcid));
  // The flag makes leave_handshake decrement the counter exactly once, whichever way the handshake
  // ends.
  c->counted_as_handshaking = true;
  ++handshaking;
  handshaking_peak = std::max(handshaking_peak, handshaking);
  deliver(*c, from, data, len);
  // The first packet can already end the connection; only connections still open are offered to
  // accept().
  if (c->is_open()) {
    accept_queue.push_back(c);
    wake_endpoint();
  }
}

// Feeds one datagram to a connection according to its phase, and queues the connection for writing
// at most once per batch.
void EndpointCore::deliver(ConnState& c, const udp::endpoint& from, const std::uint8_t* data, std::size_t len) {
  // In draining the endpoint must not send, and a removed connection has no ngtcp2 state left to
  // read with.
  if (c.phase == Phase::Draining || c.phase == Phase::Gone) return;
  if (c.phase == Phase::Closing) {
    // Repeat the close to a peer that keeps sending, ever more sparingly.
    if (++c.closing_received >= c.next_close_resend && !c.close_packet.empty()) {
      c.next_close_resend *= 2;
      send_raw(c.socket, from, c.close_packet.data(), c.close_packet.size());
    }
    return;
  }
  // Starts false for each packet; callbacks during read_packet may set it, and after_read wakes
  // waiters when it is set.
  c.wake_waiters = false;
  // A non-zero return from the library goes to read_error, which may close or remove the
  // connection, so nothing else runs for this packet.
  if (int rv = c.read_packet(from, data, len); rv != 0) {
    read_error(c, rv);
    return;
  }
  after_read(c);
  // Answer after the whole batch of datagrams: one round of acknowledgements
  // and data instead of one per datagram.
  if (!c.write_queued) {
    // The flag stops a second queue entry while the connection is already queued; write_queued
    // clears it before writing.
    c.write_queued = true;
    write_queue.push_back(c.shared_from_this());
  }
}

void EndpointCore::write_queued() {
  // Taking the list first means any connection queued while these are written lands in a fresh
  // queue, not in the vector being iterated.
  auto list = std::move(write_queue);
  write_queue.clear();
  for (auto& c : list) {
    c->write_queued = false;
    c->write_loop();
  }
}

// Applies the effects of a successful read: the move to Established, address observations,
// candidate changes, stream cleanup and waking waiters.
void EndpointCore::after_read(ConnState& c) {
  // handshake_complete is set outside this function; the phase changes here only once, on the
  // first read after it is set.
  if (c.handshake_complete && c.phase == Phase::Handshaking) {
    c.phase = Phase::Established;
    leave_handshake(c);
    c.wake_waiters = true;
    // Only connections over the relay start path work here once established.
    if (c.socket->relayed) c.start_paths();
  }
  if (c.phase == Phase::Established && settings.tell_observed_address) tell_observed(c);
  // std::exchange reads and clears the flag in one step, so each change reports candidates once.
  if (std::exchange(observations_changed, false)) candidates_changed();
  c.erase_closed_streams();
  if (c.wake_waiters) {
    c.wake_waiters = false;
    wake(c);
  }
}

// Safe to call from every ending path; only the first call for a counted connection lowers
// handshaking.
void EndpointCore::leave_handshake(ConnState& c) {
  if (!c.counted_as_handshaking) return;
  c.counted_as_handshaking = false;
  --handshaking;
}

// Arms at most one writability wait per socket; a second request while one is pending does
// nothing.
void EndpointCore::wait_writable(const std::shared_ptr<SocketState>& s) {
  if (s->write_wait) return;
  s->write_wait = true;
  s->socket.async_wait(udp::socket::wait_write, [s, weak = weak_from_this()](std::error_code ec) {
    auto core = weak.lock();
    if (!core) return;
    Locked lock(*core);
    s->write_wait = false;
    if (ec || core->sockets_closed) return;
    // Copied out first, since write_loop can end a connection and remove it from conns while the
    // set is being walked.
    std::vector<std::shared_ptr<ConnState>> waiting;
    for (auto& c : core->conns) {
      if (c->socket == s && !c->blocked.empty()) waiting.push_back(c);
    }
    for (auto& c : waiting) c->write_loop();
  });
}

// ---- connections

Result<std::shared_ptr<ConnState>> EndpointCore::new_conn(bool server, const std::shared_ptr<SocketState>& s,
                                                          const udp::endpoint& remote, const ngtcp2_cid& dcid,
                                                          const ngtcp2_cid& scid, std::uint32_t version,
                                                          const ngtcp2_pkt_hd* retried, const ngtcp2_cid* odcid,
                                                          const ngtcp2_cid* client_dcid, bool discovery) {
  // The connection is only entered into conns and routed after start succeeds; a failed start
  // leaves nothing behind.
  auto c = std::make_shared<ConnState>(*this, ex, server);
  c->socket = s;
  c->remote = remote;
  c->discovery = discovery;
  if (auto started = c->start(dcid, scid, version, retried, odcid, client_dcid); !started)
    return std::unexpected(started.error());
  conns.insert(c);
  // Routes by the id this endpoint chose, which is what the peer will put in the destination
  // field.
  add_route(*c, cid_key(scid));
  return c;
}

// The routing table holds a shared_ptr, so a routed connection stays alive, and c.routes records
// each key so remove can take the routes away again.
void EndpointCore::add_route(ConnState& c, const std::string& key) {
  // operator[] replaces any connection already under this key; remove checks ownership before
  // erasing for that reason.
  routes[key] = c.shared_from_this();
  c.routes.push_back(key);
}

// ---- ending connections

void EndpointCore::read_error(ConnState& c, int rv) {
  // Maps library read errors: draining means the peer closed, the drop errors end the connection
  // without a word, and anything else sends a close.
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
      start_draining(c);
      return;
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
      remove(c, QuicCloseReason{QuicCloseReason::Kind::LocalTransport, 0, "dropped"});
      return;
    default:
      close_on_error(c, rv);
  }
}

void EndpointCore::close_on_error(ConnState& c, int liberr) {
  // random_failed is set elsewhere when the random source failed during a library call.
  if (c.random_failed) {
    // Without random bytes nothing more can be sent safely, not even a close.
    remove(c, QuicCloseReason{QuicCloseReason::Kind::LocalTransport, NGTCP2_INTERNAL_ERROR,
                              "the system random source failed"});
    return;
  }
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  // A TLS failure is reported to the peer as the TLS alert the library recorded, mapped to a
  // CRYPTO_ERROR code.
  if (liberr == NGTCP2_ERR_CRYPTO) {
    auto alert = ngtcp2_conn_get_tls_alert(c.conn);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    close_local(
        c, ccerr,
        QuicCloseReason{QuicCloseReason::Kind::LocalTransport, ccerr.error_code, fmt::format("TLS alert {}", alert)});
    return;
  }
  // A timeout sends nothing, since the peer is presumed gone or already timed out.
  if (liberr == NGTCP2_ERR_IDLE_CLOSE || liberr == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    remove(c, QuicCloseReason{QuicCloseReason::Kind::TimedOut, 0, {}});
    return;
  }
  // All other errors are translated by the library into a transport error code.
  ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  close_local(c, ccerr,
              QuicCloseReason{QuicCloseReason::Kind::LocalTransport, ccerr.error_code, ngtcp2_strerror(liberr)});
}

// Sends a CONNECTION_CLOSE, moves the connection to Closing, and either removes it at once or arms
// the closing period.
void EndpointCore::close_local(ConnState& c, const ngtcp2_connection_close_error& ccerr, QuicCloseReason reason) {
  // Returns early for connections already closing, draining or gone, or without ngtcp2 state.
  if (!c.is_open() || !c.conn) return;
  // The first reason recorded wins; a later close does not overwrite why the connection ended.
  if (!c.close_reason) c.close_reason = std::move(reason);
  std::array<std::uint8_t, kMaxUdpPayload> out{};
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  // Writing the close can need random bytes, and a failure there is seen only through
  // random_failed.
  auto n = ngtcp2_conn_write_connection_close(c.conn, &ps.path, &pi, out.data(), out.size(), &ccerr, clock_ts());
  // close_on_error with random_failed set removes the connection without sending, so this
  // recursion ends in one step.
  if (c.random_failed) {
    close_on_error(c, NGTCP2_ERR_CALLBACK_FAILURE);
    return;
  }
  // The packet is kept so deliver can repeat it to a peer that keeps sending.
  if (n > 0) {
    c.close_packet.assign(out.data(), out.data() + n);
    send_raw(c.socket, c.remote, out.data(), static_cast<std::size_t>(n));
  }
  c.phase = Phase::Closing;
  leave_handshake(c);
  wake(c);
  // Before the handshake there is nothing worth a closing period.
  if (!c.handshake_complete || n <= 0) {
    remove(c, std::nullopt);
    return;
  }
  // The closing period is three PTOs: with a PTO of 100 ms the connection stays in Closing for 300
  // ms before its timer removes it.
  c.drain_deadline = clock_ts() + 3 * ngtcp2_conn_get_pto(c.conn);
  c.arm_timer(c.drain_deadline);
}

// Enters the draining period after the peer closed, recording why the peer ended it unless a
// reason was already set.
void EndpointCore::start_draining(ConnState& c) {
  if (!c.close_reason) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(c.conn, &ccerr);
    // A null reason pointer gives an empty string instead of reading reasonlen bytes from nowhere.
    std::string said(reinterpret_cast<const char*>(ccerr.reason), ccerr.reason ? ccerr.reasonlen : 0);
    switch (ccerr.type) {
      case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
        c.close_reason = QuicCloseReason{QuicCloseReason::Kind::PeerApplication, ccerr.error_code, std::move(said)};
        break;
      case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
        c.close_reason = QuicCloseReason{QuicCloseReason::Kind::TimedOut, 0, {}};
        break;
      default:
        c.close_reason = QuicCloseReason{QuicCloseReason::Kind::PeerTransport, ccerr.error_code, std::move(said)};
    }
  }
  // Draining sends nothing; deliver discards everything that arrives from now on.
  c.phase = Phase::Draining;
  leave_handshake(c);
  wake(c);
  // A connection closed before the handshake ends is removed at once, without a draining period.
  if (!c.handshake_complete) {
    remove(c, std::nullopt);
    return;
  }
  // Same three-PTO period as close_local, on the same timer.
  c.drain_deadline = clock_ts() + 3 * ngtcp2_conn_get_pto(c.conn);
  c.arm_timer(c.drain_deadline);
}

// Ends a connection for good: drops its routes and path-check entry, releases its buffered bytes,
// frees its library state and takes it out of conns. A second call does nothing.
void EndpointCore::remove(ConnState& c, std::optional<QuicCloseReason> reason) {
  if (c.phase == Phase::Gone) return;
  // Erasing routes and the conns entry can drop the last owning references, so this copy keeps c
  // valid until the function returns.
  auto keep = c.shared_from_this();
  if (!c.close_reason) c.close_reason = reason ? std::move(*reason) : endpoint_closed();
  leave_handshake(c);
  c.phase = Phase::Gone;
  // A key is erased only if it still maps to this connection, since add_route may have given it to
  // another one.
  for (auto& key : c.routes) {
    auto it = routes.find(key);
    if (it != routes.end() && it->second.get() == &c) routes.erase(it);
  }
  c.routes.clear();
  // The path agent's tag is a key in check_routes, which is cleared along with the agent.
  if (c.path_agent) {
    check_routes.erase(c.path_agent->key().own_tag);
    c.path_agent.reset();
  }
  std::erase(accept_queue, keep);
  // Buffered byte counts in both directions are subtracted from the endpoint-wide total before the
  // chunks are freed, so QuicStats::buffered stays accurate.
  for (auto& [id, s] : c.streams) {
    buffered -= s.rx.buffered;
    for (auto& chunk : s.tx.chunks) buffered -= chunk.size();
    s.rx.chunks.clear();
    s.rx.buffered = 0;
    s.tx.chunks.clear();
  }
  c.timer.cancel();
  // UINT64_MAX here stands for no deadline armed and none wanted.
  c.armed = UINT64_MAX;
  c.wanted = UINT64_MAX;
  c.blocked.clear();
  // The ngtcp2 connection is freed before the TLS session; both pointers are nulled so a later
  // teardown does not free them again.
  if (c.conn) ngtcp2_conn_del(std::exchange(c.conn, nullptr));
  if (c.tls) gnutls_deinit(std::exchange(c.tls, nullptr));
  conns.erase(keep);
  // Waiters on the connection and on the endpoint are both woken; close() waits for conns to
  // become empty.
  wake(c);
  wake_endpoint();
}

// Called when the application drops its handle. An established connection closes with application
// code 0; one still handshaking is refused with CONNECTION_REFUSED.
void EndpointCore::release(ConnState& c) {
  if (!c.is_open()) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  if (c.handshake_complete) {
    ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
    close_local(c, ccerr, QuicCloseReason{QuicCloseReason::Kind::LocalApplication, 0, {}});
  } else {
    ngtcp2_connection_close_error_set_transport_error(&ccerr, NGTCP2_CONNECTION_REFUSED, nullptr, 0);
    close_local(c, ccerr, QuicCloseReason{QuicCloseReason::Kind::LocalTransport, NGTCP2_CONNECTION_REFUSED, "refused"});
  }
}

// Stops accepting, optionally sends each connection a close, removes every connection right away
// and closes the sockets.
void EndpointCore::shut(bool tell_peers) {
  closing = true;
  wake_endpoint();
  // A copy, because remove erases from conns while the loop runs.
  std::vector<std::shared_ptr<ConnState>> all(conns.begin(), conns.end());
  for (auto& c : all) {
    // Even when peers are told, remove follows at once; the close packet gets no closing period.
    if (tell_peers) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
      close_local(*c, ccerr, endpoint_closed());
    }
    remove(*c, endpoint_closed());
  }
  // Sockets close last so the close packets above can still be sent through them.
  close_all_sockets();
}

// core is moved into the lambda, so the endpoint core lives at least until shut has run, even when
// that is deferred by run_locked.
EndpointHandle::~EndpointHandle() {
  auto& c = *core;
  c.run_locked([core = std::move(core)] { core->shut(false); });
}

// The release never waits for the lock on a thread that holds it: a handle
// may be let go anywhere, even under the lock.
ConnHandle::~ConnHandle() {
  // The lambda owns both the core and the connection, so both outlive the handle until release
  // runs.
  auto& c = *core;
  c.run_locked([core = std::move(core), conn = std::move(conn)] { core->release(*conn); });
}

}  // namespace detail

using detail::ConnHandle;
using detail::ConnState;
using detail::EndpointCore;
using detail::EndpointHandle;
using detail::Locked;
using detail::Phase;
using detail::wait_until;

namespace {

// Opens, binds and configures one UDP socket. Only open, bind, non-blocking mode and reading the
// bound address can fail the call; buffer sizes are best effort.
Result<std::shared_ptr<detail::SocketState>> open_socket(asio::any_io_executor ex, const udp::endpoint& at) {
  auto s = std::make_shared<detail::SocketState>(std::move(ex));
  std::error_code ec;
  s->socket.open(at.protocol(), ec);
  if (ec) return fail(fmt::format("opening a UDP socket failed: {}", ec.message()));
  // IPv6-only lets the IPv6 socket bind the same port as the IPv4 one without catching IPv4
  // traffic.
  if (at.address().is_v6()) s->socket.set_option(asio::ip::v6_only(true), ec);
  s->socket.bind(at, ec);
  if (ec) return fail(fmt::format("binding {}:{} failed: {}", at.address().to_string(), at.port(), ec.message()));
  s->socket.non_blocking(true, ec);
  if (ec) return fail(fmt::format("making the socket non-blocking failed: {}", ec.message()));
  s->socket.set_option(asio::socket_base::receive_buffer_size(detail::kSocketBufferBytes), ec);
  s->socket.set_option(asio::socket_base::send_buffer_size(detail::kSocketBufferBytes), ec);
  // The offload support found here chooses the receive path in start_receive and whether sends may
  // use segments.
  auto offload = prepare_udp_socket(s->socket);
  s->segmentation = offload.send_segments;
  s->coalesced_reads = offload.receive_coalesced;
  // The actual bound address, which carries the port the system picked when port 0 was asked for.
  s->local = s->socket.local_endpoint(ec);
  if (ec) return fail(fmt::format("reading the bound address failed: {}", ec.message()));
  return s;
}

// A socket of the endpoint's transport: what arrives is handled as a batch
// of one.
Result<std::shared_ptr<detail::SocketState>> open_transported(const std::shared_ptr<EndpointCore>& core,
                                                              const udp::endpoint& at) {
  // No system socket is opened; sends go through settings.transport and arrivals come through the
  // callback below.
  auto s = std::make_shared<detail::SocketState>(core->ex);
  s->transported = true;
  // Weak pointers let the transport hold this callback without keeping the endpoint or the socket
  // alive.
  auto receive = [weak_core = std::weak_ptr(core), weak = std::weak_ptr(s)](const udp::endpoint& from,
                                                                            std::span<const std::uint8_t> bytes) {
    auto core = weak_core.lock();
    auto s = weak.lock();
    if (!core || !s) return;
    Locked lock(*core);
    if (core->sockets_closed) return;
    core->on_datagram(s, from, bytes.data(), bytes.size());
    core->write_queued();
  };
  // The transport reports the address it bound, which becomes this socket's local address.
  auto bound = core->settings.transport->bind(at, std::move(receive));
  if (!bound) return std::unexpected(bound.error());
  s->local = *bound;
  return s;
}

}  // namespace

// ---- the endpoint

Result<QuicEndpoint> QuicEndpoint::bind(asio::any_io_executor ex, QuicSettings settings) {
  // Creates the endpoint: its identity key and secrets, its sockets and the relay socket, then
  // starts receiving.
  detail::global_tls_init();
  // Run the endpoint's I/O on the context itself, not on the caller's strand.
  if (auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>()) ex = strand->get_inner_executor();
  // Unwrapping a strand means handlers run directly on the io_context; the endpoint relies on its
  // own lock, not on a strand, for ordering.
  auto core = std::make_shared<EndpointCore>();
  core->ex = ex;
  core->settings = std::move(settings);
  auto& st = core->settings;
  // With no configured key, a random Ed25519 seed is generated; the seed is wiped from the stack
  // whether or not generation worked.
  std::optional<HostKey> key = st.secret_key();
  if (!key) {
    Ed25519Seed seed{};
    auto made = core->random(seed);
    if (made) key.emplace(seed);
    secure_wipe(seed.data(), seed.size());
    if (!made) return std::unexpected(made.error());
  }
  // The endpoint id is the public key of the seed, but identity may present claimed_public_key
  // when settings give one.
  core->id = ed25519_public_key(key->seed());
  if (auto set = core->identity.set(*key, st.claimed_public_key.value_or(core->id)); !set)
    return std::unexpected(set.error());
  // Reset tokens come from the key, so that after a restart the endpoint can
  // still tell a peer of an old connection at once that it is gone; retry
  // tokens need only live as long as this endpoint.
  {
    // The digest is SHA-256 over the label without its terminating NUL, then the seed, so the
    // reset secret is fixed for a given key and separate from the key itself.
    static constexpr char kLabel[] = "hoplark stateless reset";
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, sizeof kLabel - 1, reinterpret_cast<const std::uint8_t*>(kLabel));
    sha256_update(&ctx, key->seed().size(), key->seed().data());
    sha256_digest(&ctx, core->reset_secret.size(), core->reset_secret.data());
    secure_wipe(&ctx, sizeof ctx);
  }
  // retry_secret is fresh randomness each time an endpoint is bound.
  if (auto made = core->random(core->retry_secret); !made) return std::unexpected(made.error());
  // Each datum points at the ALPN name's own bytes; nothing is copied.
  for (auto& name : st.alpns()) {
    core->alpn_data.push_back(gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(name.data())),
                                             static_cast<unsigned>(name.size())});
  }

  // One opener for both families; an injected transport replaces real sockets entirely.
  auto open = [&core](const udp::endpoint& at) {
    return core->settings.transport ? open_transported(core, at) : open_socket(core->ex, at);
  };
  // The IPv4 socket is required, on any address and a system-chosen port unless bind_v4 says
  // otherwise.
  auto v4 = open(st.bind_v4().value_or(udp::endpoint(asio::ip::address_v4::any(), 0)));
  if (!v4) return std::unexpected(v4.error());
  core->sockets.push_back(*v4);
  // An IPv6 address asked for explicitly must bind; otherwise a failure to open IPv6 on any
  // address is ignored.
  if (st.bind_v6()) {
    auto v6 = open(*st.bind_v6());
    if (!v6) return std::unexpected(v6.error());
    core->sockets.push_back(*v6);
  } else if (auto v6 = open(udp::endpoint(asio::ip::address_v6::any(), 0))) {
    // Without an IPv6 address asked for, a system without IPv6 is fine.
    core->sockets.push_back(*v6);
  }
  // The relay socket has no system socket: its local address is derived from the endpoint id, and
  // send_raw sends through relay_out for it.
  core->relay_socket = std::make_shared<detail::SocketState>(core->ex);
  core->relay_socket->relayed = true;
  core->relay_socket->local = relay_peer_address(core->id);
  {
    // Receives start under the lock because their handlers and on_datagram expect it held;
    // transported sockets get datagrams from the transport instead.
    Locked lock(*core);
    for (auto& s : core->sockets)
      if (!s->transported) core->start_receive(s);
  }
  return QuicEndpoint(std::make_shared<EndpointHandle>(std::move(core)));
}

EndpointId QuicEndpoint::id() const {
  return h_->core->id;
}

const QuicSettings& QuicEndpoint::settings() const {
  return h_->core->settings;
}

std::vector<udp::endpoint> QuicEndpoint::local_addresses() const {
  std::vector<udp::endpoint> out;
  for (auto& s : h_->core->sockets) out.push_back(s->local);
  return out;
}

// Hands out the next server connection from the accept queue, or an empty attempt once the
// endpoint is closing.
asio::awaitable<std::optional<QuicAttempt>> QuicEndpoint::accept() {
  auto h = h_;
  auto& core = h->core;
  // The outer optional empty means "not ready, wait again"; an inner empty optional means the
  // endpoint closed and accept is done.
  auto attempt = [&core]() -> std::optional<std::optional<QuicAttempt>> {
    if (core->closing) return std::optional<QuicAttempt>();
    if (core->accept_queue.empty()) return std::nullopt;
    auto c = core->accept_queue.front();
    core->accept_queue.pop_front();
    return QuicAttempt(std::make_shared<ConnHandle>(core, c));
  };
  // The wake condition matches attempt, so a wake always finds either a queued connection or the
  // closing flag.
  auto ready = [&core] { return core->closing || !core->accept_queue.empty(); };
  co_return co_await detail::attempt_until<std::optional<QuicAttempt>>(*core, core->waiters, attempt, ready);
}

namespace {

// Starts a client connection on `socket` (chosen under the lock) and waits
// until its handshake has ended.
// An empty `server` asks for an address-discovery service.
template <class Choose>
asio::awaitable<Result<std::shared_ptr<ConnHandle>>> connect_on(std::shared_ptr<detail::EndpointHandle> h,
                                                                udp::endpoint address, std::optional<EndpointId> server,
                                                                Choose choose) {
  // Setup happens under the lock; the handshake wait happens outside it so datagrams can be
  // handled meanwhile.
  auto& core = h->core;
  std::shared_ptr<ConnHandle> conn;
  {
    Locked lock(*core);
    if (core->closing) co_return fail("the endpoint is closed");
    // The chooser runs under the lock and may register state, as connect_relayed does.
    auto socket = choose(*core);
    if (!socket) co_return std::unexpected(socket.error());
    // The client's first destination id is random and not routed; the server's reply will name the
    // client's own scid.
    ngtcp2_cid dcid;
    dcid.datalen = detail::kCidLen;
    if (auto r = core->random(std::span(dcid.data, detail::kCidLen)); !r) co_return std::unexpected(r.error());
    auto scid = core->new_cid();
    if (!scid) co_return std::unexpected(scid.error());
    // A missing server identity marks a discovery connection.
    auto made =
        core->new_conn(false, *socket, address, dcid, *scid, NGTCP2_PROTO_VER_V1, nullptr, nullptr, nullptr, !server);
    if (!made) co_return std::unexpected(made.error());
    auto c = *made;
    // The identity the handshake is expected to prove; empty for discovery.
    c->expected_peer = server;
    conn = std::make_shared<ConnHandle>(core, c);
    // Sends the first Initial right away instead of waiting for some other wake.
    c->write_loop();
  }
  auto& c = *conn->conn;
  // Any phase other than Handshaking ends the wait: established, closing, draining or gone.
  auto ready = [&c] { return c.phase != Phase::Handshaking; };
  co_await wait_until(*core, c.waiters, ready);
  Locked lock(*core);
  // Anything but Established means the handshake did not finish, and the text of the close reason
  // goes into the error.
  if (c.phase != Phase::Established) co_return fail(fmt::format("the handshake failed: {}", c.closed_text()));
  co_return conn;
}

// Relayed peers the endpoint keeps an address for; past this, peers without
// a connection are forgotten.
constexpr std::size_t kRelayPeersKept = 4096;

}  // namespace

namespace {

// The endpoint's socket for the family of `address`.
auto socket_of_family(const udp::endpoint& address) {
  // When several sockets share the family the last one in the list is used.
  return [address](detail::EndpointCore& core) -> Result<std::shared_ptr<detail::SocketState>> {
    std::shared_ptr<detail::SocketState> socket;
    for (auto& s : core.sockets) {
      if (s->local.protocol() == address.protocol()) socket = s;
    }
    // With IPv6 optional in bind, an IPv6 address may find no socket here.
    if (!socket) return fail(fmt::format("no socket for {}", address.address().is_v6() ? "IPv6" : "IPv4"));
    return socket;
  };
}

}  // namespace

// A direct connection over the socket of the address's family, expecting the given server
// identity.
asio::awaitable<Result<QuicConnection>> QuicEndpoint::connect(udp::endpoint address, EndpointId server) {
  auto conn = co_await connect_on(h_, address, server, socket_of_family(address));
  if (!conn) co_return std::unexpected(conn.error());
  co_return QuicConnection(*conn);
}

// Like connect, but with no expected identity, which marks the connection as discovery.
asio::awaitable<Result<QuicConnection>> QuicEndpoint::discover(udp::endpoint service) {
  auto conn = co_await connect_on(h_, service, std::nullopt, socket_of_family(service));
  if (!conn) co_return std::unexpected(conn.error());
  co_return QuicConnection(*conn);
}

// A copy taken under the lock, so the caller may read it freely afterwards.
std::vector<Observation> QuicEndpoint::observations() const {
  Locked lock(*h_->core);
  return h_->core->observations;
}

bool QuicEndpoint::maps_per_destination() const {
  auto all = observations();
  for (std::size_t i = 0; i < all.size(); ++i)
    for (std::size_t j = i + 1; j < all.size(); ++j)
      if (all[i].seen.address() == all[j].seen.address() && all[i].seen.port() != all[j].seen.port()) return true;
  // Fewer than two observations, or all with consistent ports, give false.
  return false;
}

// Setting the same value again does nothing, so candidates are only announced on a real change.
void QuicEndpoint::set_mapped(std::optional<udp::endpoint> external) {
  Locked lock(*h_->core);
  if (h_->core->mapped == external) return;
  h_->core->mapped = external;
  // candidates_changed may queue writes on connections.
  h_->core->candidates_changed();
  // Outside a batch of datagrams nothing else sends what was queued.
  h_->core->write_queued();
}

// Connects to a server through the relay, under an address derived from its identity.
asio::awaitable<Result<QuicConnection>> QuicEndpoint::connect_relayed(EndpointId server) {
  auto address = relay_peer_address(server);
  // Fails before any connection exists if no relay sender is set.
  auto choose = [&](detail::EndpointCore& core) -> Result<std::shared_ptr<detail::SocketState>> {
    if (!core.relay_sender) return fail("the endpoint has no relay");
    // Registers the address before the first packet so that relay_out can find the peer for it.
    core.relay_peers[address] = server;
    return core.relay_socket;
  };
  auto conn = co_await connect_on(h_, address, server, choose);
  if (!conn) co_return std::unexpected(conn.error());
  co_return QuicConnection(*conn);
}

// Replaces the relay sender, the flush callback and the relay URL together under the lock; an
// empty flush is stored as null.
void QuicEndpoint::set_relay(RelaySender sender, std::shared_ptr<const Url> url, RelayFlush flush) {
  Locked lock(*h_->core);
  h_->core->relay_sender = std::move(sender);
  h_->core->relay_flush = flush ? std::make_shared<const RelayFlush>(std::move(flush)) : nullptr;
  h_->core->relay_url = std::move(url);
}

// Called when the relay can take more; it resumes writing on every relayed connection with blocked
// data.
void QuicEndpoint::relay_writable() {
  auto& core = *h_->core;
  Locked lock(core);
  if (core.sockets_closed) return;
  std::vector<std::shared_ptr<detail::ConnState>> waiting;
  // Collected first, since write_loop may remove a connection from conns.
  for (auto& c : core.conns) {
    if (c->socket->relayed && !c->blocked.empty()) waiting.push_back(c);
  }
  for (auto& c : waiting) c->write_loop();
}

// Routes a batch of relayed packets as datagrams arriving on the relay socket, then answers once
// for the batch.
void QuicEndpoint::relay_received(std::span<const RelayedPacket> packets) {
  auto& core = *h_->core;
  Locked lock(core);
  if (core.sockets_closed || !core.relay_socket) return;
  for (const auto& packet : packets) {
    auto address = relay_peer_address(packet.peer);
    // A new peer arriving with the table full first evicts every peer with no relayed connection
    // to its address.
    if (!core.relay_peers.contains(address) && core.relay_peers.size() >= kRelayPeersKept) {
      std::erase_if(core.relay_peers, [&core](const auto& entry) {
        return std::none_of(core.conns.begin(), core.conns.end(),
                            [&](const auto& c) { return c->socket->relayed && c->remote == entry.first; });
      });
      // If every kept peer still has a connection, the new peer's packet is dropped.
      if (core.relay_peers.size() >= kRelayPeersKept) {
        ++core.dropped;
        continue;
      }
    }
    // Refreshes the mapping so replies to this address go back through the relay to this peer.
    core.relay_peers[address] = packet.peer;
    core.on_datagram(core.relay_socket, address, packet.bytes.data(), packet.bytes.size());
  }
  core.write_queued();
}

// Sends every connection a close, waits up to three seconds for them to drain and be removed, then
// shuts down whatever remains.
asio::awaitable<void> QuicEndpoint::close() {
  auto h = h_;
  auto& core = h->core;
  {
    Locked lock(*core);
    // closing stops on_initial and connect_on from starting new connections while the drain runs.
    core->closing = true;
    core->wake_endpoint();
    std::vector<std::shared_ptr<ConnState>> all(core->conns.begin(), core->conns.end());
    for (auto& c : all) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
      // Connections before the handshake or with nothing to send are removed inside close_local;
      // the rest enter their closing period.
      core->close_local(*c, ccerr, detail::endpoint_closed());
    }
  }
  // Connections drain on their own timers; a drain that would outlast this
  // limit is cut short.
  auto drained = [&core] { return core->conns.empty(); };
  // Waits on the endpoint waiters, which remove wakes after each removal.
  auto wait = wait_until(*core, core->waiters, drained);
  // The timeout result is not looked at; either way shut(false) follows.
  co_await with_timeout(std::chrono::seconds(3), std::move(wait));
  Locked lock(*core);
  // shut(false) sends no second close; connections still in their closing period are simply
  // removed.
  core->shut(false);
}

// Closes everything at once, sending each peer a close but waiting for nothing; run_locked lets it
// be called even under the endpoint lock.
void QuicEndpoint::close_now() {
  auto& core = *h_->core;
  core.run_locked([&core] { core.shut(true); });
}

// A snapshot taken under the lock; streams are counted by walking every connection.
QuicStats QuicEndpoint::stats() const {
  auto& core = *h_->core;
  Locked lock(core);
  QuicStats s;
  s.connections = core.conns.size();
  s.handshaking = core.handshaking;
  s.handshaking_peak = core.handshaking_peak;
  s.routes = core.routes.size();
  for (auto& c : core.conns) s.streams += c->streams.size();
  s.buffered = core.buffered;
  s.datagrams_in = core.datagrams_in;
  s.dropped = core.dropped;
  return s;
}

}  // namespace hoplark::link
