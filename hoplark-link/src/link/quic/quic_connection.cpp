// One connection: its ngtcp2 callbacks, reading packets, the write loop,
// its timer, and the streams and connection operations the endpoint's users
// call.
#include "link/quic/quic_connection.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "link/quic/datagram_transport.h"
#include "link/quic/quic_endpoint.h"
#include "link/quic/quic_tls.h"
#include "link/quic/udp_socket.h"

namespace hoplark::link {

using asio::ip::udp;

namespace detail {

namespace {

// Flow-control windows: 1 MiB per stream and 4 MiB per connection at the start. ngtcp2 may grow
// them up to the two maximums below, 6 MiB per stream and 16 MiB per connection
// (st.max_stream_window, st.max_window).
constexpr std::uint64_t kStreamWindow = 1 << 20;
constexpr std::uint64_t kConnWindow = 4 << 20;
constexpr std::uint64_t kMaxStreamWindow = 6 << 20;
constexpr std::uint64_t kMaxConnWindow = 16 << 20;
// How many bidirectional streams a server lets its peer open at first. The address-discovery
// service and every client offer none (see start).
constexpr std::uint64_t kRemoteBidiStreams = 4;
// Upper bound on the packets of a paced flight. The send quantum divided by the packet size is
// clamped to 1..64.
constexpr std::size_t kMaxPacketsPerBurst = 64;
// Below this smoothed round trip the write loop does not pace.
constexpr ngtcp2_duration kUnpacedBelowRtt = 2 * NGTCP2_MILLISECONDS;
// An unpaced flight's packets per write loop, so that one connection never
// holds the endpoint's lock for long; the rest follows on the timer.
constexpr std::size_t kMaxPacketsPerFlight = 1024;

// Every callback's user pointer is the ConnState passed as `this` to ngtcp2_conn_server_new or
// ngtcp2_conn_client_new.
ConnState* conn_of(void* user_data) {
  return static_cast<ConnState*>(user_data);
}

// ---- ngtcp2 callbacks: they record what happened and never unwind

void cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx* ctx) {
  // The rand context's handle is set to the ConnState in start, before ngtcp2 can ask for random
  // bytes.
  auto* c = static_cast<ConnState*>(ctx->native_handle);
  if (c->core.random(std::span(dest, len))) return;
  // ngtcp2 cannot be told here. The connection ends as soon as the call
  // into ngtcp2 returns, before anything made from these bytes is sent.
  std::memset(dest, 0, len);
  // The flag is checked after each call into ngtcp2 (start, read_packet, both write paths,
  // on_timer), which then treat the call as a callback failure.
  c->random_failed = true;
}

// Makes a connection id for ngtcp2 to hand to the peer. It derives that id's stateless reset token
// from the endpoint's reset secret, then routes the id to this connection so packets carrying it
// find it.
int cb_get_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* user) {
  auto* c = conn_of(user);
  auto& core = c->core;
  auto made = core.new_cid();
  if (!made) {
    c->random_failed = true;
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // ngtcp2 asks for ids of `cidlen` bytes; an id of any other length from the core fails the call
  // rather than going out short or long.
  if (cidlen != made->datalen) return NGTCP2_ERR_CALLBACK_FAILURE;
  *cid = *made;
  if (ngtcp2_crypto_generate_stateless_reset_token(token, core.reset_secret.data(), core.reset_secret.size(), cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  // The route is added only after the token was made, so a failed call leaves no route behind.
  core.add_route(*c, cid_key(*cid));
  return 0;
}

// The endpoint's route is erased only while it still points at this connection, so a key now
// routed to another connection stays. The key always leaves this connection's own list.
int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  auto* c = conn_of(user);
  auto key = cid_key(*cid);
  auto& routes = c->core.routes;
  auto it = routes.find(key);
  if (it != routes.end() && it->second.get() == c) routes.erase(it);
  std::erase(c->routes, key);
  return 0;
}

// Only the server learns the peer's key here. The client side completes on confirmation instead
// (cb_handshake_confirmed).
int cb_handshake_completed(ngtcp2_conn*, void* user) {
  auto* c = conn_of(user);
  if (!c->is_server) return 0;
  // The whole handshake, CertificateVerify included, has been checked: the
  // key the client presented is the key it proved.
  auto id = proven_peer_key(c->tls);
  // Returning a callback failure makes ngtcp2 fail the packet's processing, so a client without a
  // proven key never counts as complete.
  if (!id) return NGTCP2_ERR_CALLBACK_FAILURE;
  c->peer_id = *id;
  c->handshake_complete = true;
  // Only a flag: this callback wakes no one itself.
  c->wake_waiters = true;
  return 0;
}

int cb_handshake_confirmed(ngtcp2_conn*, void* user) {
  auto* c = conn_of(user);
  if (c->is_server) return 0;
  c->handshake_complete = true;
  c->wake_waiters = true;
  return 0;
}

// streams[id] creates the stream's state if it is new. The bytes are copied because ngtcp2 owns
// `data` only for this call. `buffered` counts per stream and across the endpoint
// (QuicStats::buffered).
int cb_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                        std::size_t len, void* user, void*) {
  auto* c = conn_of(user);
  auto& s = c->streams[id];
  if (len > 0) {
    s.rx.chunks.emplace_back(data, data + len);
    s.rx.buffered += len;
    c->core.buffered += len;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.rx.fin = true;
  c->wake_waiters = true;
  return 0;
}

// Drops the send chunks wholly covered by the acknowledged offset and moves `base` past them.
// Example: base 0, chunks of 100 and 200 bytes, ack of offset 0 length 150: acked is 150, the
// 100-byte chunk goes (base 100), and the 200-byte one stays because 100+200 > 150.
int cb_acked_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* user, void*) {
  auto* c = conn_of(user);
  auto* s = c->find_stream(id);
  if (!s) return 0;
  auto& tx = s->tx;
  tx.acked = std::max(tx.acked, offset + len);
  while (!tx.chunks.empty() && tx.base + tx.chunks.front().size() <= tx.acked) {
    tx.base += tx.chunks.front().size();
    c->core.buffered -= tx.chunks.front().size();
    tx.chunks.pop_front();
  }
  // The frame that reached the end carried the FIN only if the FIN went out
  // with data; a FIN sent alone is acknowledged with zero length.
  if (tx.fin_sent && tx.acked == tx.end && offset + len == tx.end && (len == 0 || tx.fin_with_data))
    tx.fin_acked = true;
  c->wake_waiters = true;
  return 0;
}

// Only streams the peer opened and that run both ways are queued for accept_bi. Streams opened
// here are entered by open_bi.
int cb_stream_open(ngtcp2_conn* conn, std::int64_t id, void* user) {
  auto* c = conn_of(user);
  c->streams.try_emplace(id);
  if (ngtcp2_is_bidi_stream(id) && !ngtcp2_conn_is_local_stream(conn, id)) c->incoming_bidi.push_back(id);
  c->wake_waiters = true;
  return 0;
}

// The stream is only marked here and erased later by erase_closed_streams. The write loop keeps a
// StreamState pointer across its calls into ngtcp2, and that pointer stays valid because the map
// entry survives the call.
int cb_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* user, void*) {
  auto* c = conn_of(user);
  if (auto* s = c->find_stream(id)) {
    s->closed = true;
    c->just_closed.push_back(id);
  }
  c->wake_waiters = true;
  return 0;
}

// Receiving a reset discards whatever the reader had not taken and subtracts it from the
// endpoint's total. read_chunk then reports the reset code.
int cb_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user, void*) {
  auto* c = conn_of(user);
  auto& rx = c->streams[id].rx;
  rx.reset = true;
  rx.reset_code = code;
  // What the peer sent before the reset will never be read.
  c->core.buffered -= rx.buffered;
  rx.buffered = 0;
  rx.front_pos = 0;
  rx.chunks.clear();
  c->wake_waiters = true;
  return 0;
}

// The peer allowed more streams: open_bi waiters re-check ngtcp2_conn_get_streams_bidi_left.
int cb_extend_streams(ngtcp2_conn*, std::uint64_t, void* user) {
  conn_of(user)->wake_waiters = true;
  return 0;
}

// The peer raised a stream's flow-control limit. Blocked flags are cleared at the end of each
// write loop, so only waiters need waking.
int cb_extend_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void* user, void*) {
  conn_of(user)->wake_waiters = true;
  return 0;
}

int cb_recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user) {
  auto* c = conn_of(user);
  // The first close reason is kept; a stateless reset arriving after another reason changes
  // nothing.
  if (!c->close_reason) c->close_reason = QuicCloseReason{QuicCloseReason::Kind::Reset, 0, {}};
  return 0;
}

int cb_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* user) {
  auto* c = conn_of(user);
  // Messages that do not parse are ignored, as is each kind a connection does not expect.
  auto message = read_path_message(std::span(data, len));
  if (!message) return 0;
  if (c->discovery) {
    // A service says only where our packets come from.
    if (!std::holds_alternative<ObservedAddress>(*message)) return 0;
    // On a discovery connection the service is the remote address. One entry per service is
    // updated in place, keeping first-heard order. Example: a service that said A and now says B
    // has its entry changed to B. A repeat of A returns without marking a change.
    Observation seen{c->remote, std::get<ObservedAddress>(*message).address};
    auto& all = c->core.observations;
    auto it = std::ranges::find(all, seen.service, &Observation::service);
    if (it == all.end()) {
      all.push_back(seen);
    } else if (*it != seen) {
      *it = seen;
    } else {
      return 0;
    }
    c->core.observations_changed = true;
    return 0;
  }
  // Only candidate lists travel between peers; anything else is dropped.
  if (!std::holds_alternative<CandidateList>(*message)) return 0;
  auto& list = std::get<CandidateList>(*message);
  // Once the path agent exists, lists go straight to it. Before that, only the list with the
  // highest generation is kept for it.
  if (c->path_agent) {
    c->path_agent->set_remote_candidates(list, c->core.steady_now());
  } else if (!c->early_candidates || c->early_candidates->generation < list.generation) {
    c->early_candidates = std::move(list);
  }
  return 0;
}

int cb_lost_datagram(ngtcp2_conn*, std::uint64_t, void* user) {
  // The next write_datagrams queues the candidates again, along with any observed address this
  // side was told.
  conn_of(user)->candidates_lost = true;
  return 0;
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return conn_of(ref->user_data)->conn;
}

// The server takes the client's Initial; the client sends the Initial and handles Retry. The rest
// is shared. Each role's table is built once, as a static in start.
ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = cb_rand;
  cb.get_new_connection_id = cb_get_new_cid;
  cb.remove_connection_id = cb_remove_cid;
  cb.handshake_completed = cb_handshake_completed;
  cb.handshake_confirmed = cb_handshake_confirmed;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.acked_stream_data_offset = cb_acked_stream_data;
  cb.stream_open = cb_stream_open;
  cb.stream_close = cb_stream_close;
  cb.stream_reset = cb_stream_reset;
  cb.extend_max_local_streams_bidi = cb_extend_streams;
  cb.extend_max_stream_data = cb_extend_stream_data;
  cb.recv_stateless_reset = cb_recv_stateless_reset;
  cb.recv_datagram = cb_recv_datagram;
  cb.lost_datagram = cb_lost_datagram;
  return cb;
}

// Finds the buffered byte at stream offset `offset` and how many bytes follow it in the same
// chunk. Example: base 100, chunks of 50 and 80: offset 170 is past the first chunk (ends at 150),
// so it is 20 bytes into the second, with avail 60. An offset past the buffered bytes gives
// nullptr and 0.
std::uint8_t* stream_data_at(SendBuffer& tx, std::uint64_t offset, std::size_t* avail) {
  std::uint64_t at = tx.base;
  for (auto& chunk : tx.chunks) {
    if (offset < at + chunk.size()) {
      *avail = static_cast<std::size_t>(at + chunk.size() - offset);
      return chunk.data() + (offset - at);
    }
    at += chunk.size();
  }
  *avail = 0;
  return nullptr;
}

}  // namespace

// ---- shared helpers

ngtcp2_tstamp now_ts() {
  // Nanoseconds on the steady clock since its epoch; set_timer turns such a stamp back into a
  // steady_clock time_point.
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// The raw id bytes become the map key unchanged, zero bytes included.
std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

// The result points into `ep`'s own storage, so `ep` must outlive it.
ngtcp2_addr to_ngtcp2(const udp::endpoint& ep) {
  ngtcp2_addr a;
  a.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(ep.data()));
  a.addrlen = static_cast<ngtcp2_socklen>(ep.size());
  return a;
}

// An empty or oversized ngtcp2 address gives a default-constructed endpoint.
udp::endpoint from_ngtcp2(const ngtcp2_addr& a) {
  udp::endpoint ep;
  if (a.addrlen > 0 && static_cast<std::size_t>(a.addrlen) <= ep.capacity()) {
    std::memcpy(ep.data(), a.addr, a.addrlen);
    ep.resize(a.addrlen);
  }
  return ep;
}

// ---- ConnState

ConnState::ConnState(EndpointCore& c, asio::any_io_executor ex, bool server)
    : core(c), is_server(server), timer(std::move(ex)) {}

// start sets `conn` to null when creation fails, so only a connection that was created is deleted
// here.
ConnState::~ConnState() {
  if (conn) ngtcp2_conn_del(conn);
  if (tls) gnutls_deinit(tls);
}

// Creates the ngtcp2 connection for either role, then the TLS session, then the keep-alive. `ref`
// is set first because ngtcp2 may call back (rand among others) while the connection is being
// made. `socket` and `remote` must already be set.
Result<void> ConnState::start(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, std::uint32_t version,
                              const ngtcp2_pkt_hd* retried, const ngtcp2_cid* odcid, const ngtcp2_cid* client_dcid) {
  ref.get_conn = get_conn;
  ref.user_data = this;
  const auto& settings = core.settings;

  ngtcp2_settings st;
  ngtcp2_settings_default(&st);
  st.initial_ts = core.clock_ts();
  st.max_tx_udp_payload_size = kMaxUdpPayload;
  st.handshake_timeout = static_cast<ngtcp2_duration>(settings.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
  st.max_window = kMaxConnWindow;
  st.max_stream_window = kMaxStreamWindow;
  st.rand_ctx.native_handle = this;
  // A connection made after a Retry carries that packet's token.
  if (retried) st.token = retried->token;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = kConnWindow;
  // A client accepts no streams from the server, so only clients open streams. The discovery
  // service (tell_observed_address) accepts none either, since its only service is the DATAGRAM
  // frame.
  params.initial_max_streams_bidi = is_server && !settings.tell_observed_address ? kRemoteBidiStreams : 0;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(settings.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  // How many of the peer's connection ids this side keeps active at once.
  params.active_connection_id_limit = 4;
  // The path layer's candidates travel in DATAGRAM frames.
  params.max_datagram_frame_size = kMaxUdpPayload;

  ngtcp2_path path{to_ngtcp2(socket->local), to_ngtcp2(remote), nullptr};
  int rv = 0;
  if (is_server) {
    // On the server, `odcid` must not be null, and `client_dcid` is needed whenever `retried` is
    // given.
    params.original_dcid = *odcid;
    if (retried) {
      params.retry_scid = *client_dcid;
      params.retry_scid_present = 1;
    }
    params.stateless_reset_token_present = 1;
    // Derived from the same reset secret as the ids from cb_get_new_cid, here for the server's own
    // first id.
    if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, core.reset_secret.data(),
                                                     core.reset_secret.size(), &scid) != 0)
      return fail("making a stateless reset token failed");
    static const ngtcp2_callbacks callbacks = make_callbacks(true);
    rv = ngtcp2_conn_server_new(&conn, &dcid, &scid, &path, version, &callbacks, &st, &params, nullptr, this);
  } else {
    static const ngtcp2_callbacks callbacks = make_callbacks(false);
    rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, version, &callbacks, &st, &params, nullptr, this);
  }
  if (rv != 0) {
    // Keeps the destructor from deleting a connection ngtcp2 did not create.
    conn = nullptr;
    return fail(fmt::format("ngtcp2_conn_{}_new failed: {}", is_server ? "server" : "client", ngtcp2_strerror(rv)));
  }
  // ngtcp2 may already have drawn random bytes while creating the connection.
  if (random_failed) return fail("the system random source failed");
  if (auto t = start_tls(*this); !t) return std::unexpected(t.error());
  ngtcp2_conn_set_keep_alive_timeout(conn,
                                     static_cast<ngtcp2_duration>(settings.keep_alive.count()) * NGTCP2_MILLISECONDS);
  return {};
}

// Feeds one datagram to ngtcp2 on the path from this socket to `from`. Any nonzero result is
// returned for the caller to handle.
int ConnState::read_packet(const udp::endpoint& from, const std::uint8_t* data, std::size_t len) {
  ngtcp2_path path{to_ngtcp2(socket->local), to_ngtcp2(from), nullptr};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, len, core.clock_ts());
  if (random_failed) return NGTCP2_ERR_CALLBACK_FAILURE;
  if (rv != 0) return rv;
  // The peer may have moved (a new port behind its NAT); ngtcp2 follows it.
  remote = from_ngtcp2(ngtcp2_conn_get_path(conn)->remote);
  return 0;
}

// One pass of sending. Bytes left over from a full socket go first, then DATAGRAM frames, then
// stream packets. Afterwards the blocked flags are cleared, pacing is noted, the timer is armed,
// closed streams are erased, and writers are woken.
void ConnState::write_loop() {
  if (!is_open() || !conn) return;
  // New packets wait while older ones are still queued, so the socket sees them in the order they
  // were written.
  if (!send_blocked()) return;
  auto ts = core.clock_ts();
  ngtcp2_conn_stat stat{};
  ngtcp2_conn_get_conn_stat(conn, &stat);
  bool sampled = stat.first_rtt_sample_ts != UINT64_MAX;
  const std::size_t max_packets = flight_limit(stat);
  std::size_t packets = 0;
  bool wrote_stream_data = false;
  if (!write_datagrams(ts, packets)) return;
  if (!write_stream_packets(ts, max_packets, packets, wrote_stream_data)) return;
  // A stream held back by flow control sits out only this pass; the next pass tries it again.
  for (auto& [id, s] : streams) s.tx.blocked = false;
  // Before the first RTT sample the assumed 333 ms would hold each early
  // flight back by tens of milliseconds for nothing (the handshake is
  // bounded by other limits).
  if (sampled) ngtcp2_conn_update_pkt_tx_time(conn, ts);
  // The timer is armed for whichever comes first: ngtcp2's next expiry or the path layer's next
  // wake.
  arm_timer(std::min(ngtcp2_conn_get_expiry(conn), path_wake()));
  erase_closed_streams();
  // Writers waiting for room may go on.
  if (wrote_stream_data) core.wake(*this);
}

// How many packets this pass may write. Unpaced, it is up to 1024; paced, it is ngtcp2's send
// quantum divided by the largest packet size, clamped to 1..64.
std::size_t ConnState::flight_limit(const ngtcp2_conn_stat& stat) const {
  bool sampled = stat.first_rtt_sample_ts != UINT64_MAX;
  // Pacing spreads a flight over the round trip so that a slow hop's queue
  // is not flooded. On a round trip of a couple of milliseconds there is no
  // such hop, and a pause would cost a timer wake-up per send quantum: a
  // frame would wait for 2-3 of them (or an acknowledgement) before its last
  // packet left. Packets that go only through the relay travel in its TCP
  // connection, which paces itself. In both cases the loop sends all the
  // congestion window allows.
  bool relay_only = socket->relayed && (!path_agent || path_agent->route() == PathRoute::Relay);
  // Before the first RTT sample a connection that is not relay-only is paced, since its round trip
  // is still unknown.
  bool paced = !relay_only && (!sampled || stat.smoothed_rtt >= kUnpacedBelowRtt);
  if (!paced) return kMaxPacketsPerFlight;
  std::size_t quantum = ngtcp2_conn_get_send_quantum(conn);
  return std::clamp<std::size_t>(quantum / kMaxUdpPayload, 1, kMaxPacketsPerBurst);
}

// Sends queued DATAGRAM frames one packet each. It returns false only after a fatal error closed
// the connection.
bool ConnState::write_datagrams(ngtcp2_tstamp ts, std::size_t& packets) {
  std::array<std::uint8_t, kMaxUdpPayload> out{};
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  if (std::exchange(candidates_lost, false)) {
    queue_candidates();
    // An address-discovery service's word: said again.
    if (told) datagrams_out.push_back(write_path_message(ObservedAddress{*told}));
  }
  while (!datagrams_out.empty()) {
    ngtcp2_vec vec{datagrams_out.front().data(), datagrams_out.front().size()};
    int accepted = 0;
    auto n = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, out.data(), out.size(), &accepted,
                                         NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &vec, 1, ts);
    if (random_failed) n = NGTCP2_ERR_CALLBACK_FAILURE;
    if (n < 0 && n != NGTCP2_ERR_INVALID_ARGUMENT && n != NGTCP2_ERR_INVALID_STATE) {
      core.close_on_error(*this, static_cast<int>(n));
      return false;
    }
    // A peer that takes no DATAGRAM frames, or one too large: dropped.
    if (n < 0 || accepted) datagrams_out.pop_front();
    // Zero means ngtcp2 wrote nothing now. A packet written without taking the frame (accepted
    // false) leaves it at the front to try again.
    if (n <= 0) break;
    ++packets;
    // A socket that is full keeps the packet in `blocked`. The remaining datagrams wait for the
    // next pass.
    if (!send_packets(from_ngtcp2(ps.path.remote), std::span(out.data(), static_cast<std::size_t>(n)), 0)) break;
  }
  return true;
}

// Picks the first stream, in `streams` iteration order, that has unsent bytes or a FIN still to
// send and is neither stopped nor flow-control blocked.
StreamState* ConnState::next_sending_stream(std::int64_t& sid) {
  for (auto& [id, s] : streams) {
    if (s.tx.stopped || s.tx.blocked) continue;
    if (s.tx.sent < s.tx.end || (s.tx.fin_requested && !s.tx.fin_sent)) {
      sid = id;
      return &s;
    }
  }
  sid = -1;
  return nullptr;
}

// Writes stream packets straight into the endpoint's batch until ngtcp2 has nothing more, the
// flight limit is reached, or the socket fills. It returns false only after a fatal error closed
// the connection.
bool ConnState::write_stream_packets(ngtcp2_tstamp ts, std::size_t max_packets, std::size_t& packets,
                                     bool& wrote_stream_data) {
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  // Packets are written one after the other into the endpoint's batch and
  // leave in one send call per run of equal-sized packets to one address.
  auto& batch = core.batch;
  // write_datagrams may already have left bytes in `blocked`; then no stream packets are written
  // this pass.
  bool socket_full = !blocked.empty();
  auto send_batch = [&] {
    if (batch.empty()) return true;
    bool ok = send_packets(batch.to(), batch.bytes(), batch.segment());
    batch.clear();
    return ok;
  };
  while (!socket_full) {
    std::int64_t sid = -1;
    StreamState* stream = next_sending_stream(sid);
    // At most 16 chunk pieces, from the first unsent byte onward, go into one write call.
    std::array<ngtcp2_vec, 16> vecs{};
    std::size_t nvec = 0;
    // With MORE set, ngtcp2 may answer WRITE_MORE and leave the packet open, so the next loop turn
    // can add another stream's frames to the same packet.
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (stream) {
      auto& tx = stream->tx;
      std::uint64_t at = tx.sent;
      while (at < tx.end && nvec < vecs.size()) {
        std::size_t avail = 0;
        auto* p = stream_data_at(tx, at, &avail);
        if (!p) break;
        vecs[nvec].base = p;
        vecs[nvec].len = avail;
        ++nvec;
        at += avail;
      }
      // The FIN is offered only when every buffered byte is in the vectors, so it can ride on the
      // last data.
      if (tx.fin_requested && at == tx.end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    // A `written` value still negative after the call means no stream bytes were taken.
    ngtcp2_ssize written = -1;
    // The packet is written into the batch's free slot, so adding it to the batch copies nothing.
    auto slot = batch.slot();
    auto n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, slot.data(), slot.size(), &written, flags, sid,
                                       nvec ? vecs.data() : nullptr, nvec, ts);
    // Nothing made with failed random bytes leaves.
    if (random_failed) n = NGTCP2_ERR_CALLBACK_FAILURE;
    auto account = [&] {
      if (!stream || written < 0) return;
      auto& tx = stream->tx;
      tx.sent += static_cast<std::uint64_t>(written);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && tx.sent == tx.end) {
        tx.fin_sent = true;
        tx.fin_with_data = written > 0;
      }
      if (written > 0) wrote_stream_data = true;
    };
    if (n < 0) {
      // The packet is still open: the taken bytes are counted and the same slot is filled further.
      if (n == NGTCP2_ERR_WRITE_MORE) {
        account();
        continue;
      }
      // That stream's flow-control window is full; other streams may still go in this pass.
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED && stream) {
        stream->tx.blocked = true;
        continue;
      }
      // The stream can no longer be written. Setting wrote_stream_data wakes its writers so they
      // see it stopped.
      if ((n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) && stream) {
        stream->tx.stopped = true;
        wrote_stream_data = true;
        continue;
      }
      // A fatal error: the half-built batch is dropped and the connection closes.
      for (auto& [id, s] : streams) s.tx.blocked = false;
      batch.clear();
      core.close_on_error(*this, static_cast<int>(n));
      return false;
    }
    account();
    // Zero bytes means ngtcp2 has nothing more to send now.
    if (n == 0) break;
    auto to = from_ngtcp2(ps.path.remote);
    auto len = static_cast<std::size_t>(n);
    ++packets;
    // A packet that cannot join sends the batch before it, and then starts the next batch.
    // Example: a batch of 1200-byte packets to A followed by a 1200-byte packet to B sends the A
    // run, and the B packet moves to the front of the buffer.
    if (batch.fits(to, len)) {
      batch.add(to, len);
      if (batch.closed()) socket_full = !send_batch();
    } else {
      socket_full = !send_packets(batch.to(), batch.bytes(), batch.segment());
      // The new batch is started even when that send filled the socket: the old bytes are already
      // queued in `blocked`, and the new packet waits behind them below.
      batch.restart_with(to, len);
    }
    // The flight limit counts every packet of this pass, the datagram packets included.
    if (packets >= max_packets) break;
  }
  if (!batch.empty()) {
    if (socket_full) {
      // Behind what the socket could not take: it waits in order.
      auto rest = batch.bytes();
      // The batch's bytes are copied out, since the buffer is reused for the next pass.
      blocked.push_back(Blocked{batch.to(), {rest.begin(), rest.end()}, batch.segment()});
      batch.clear();
    } else {
      send_batch();
    }
  }
  return true;
}

namespace {

// A connection's way out: its UDP socket, the relay (and the direct path of
// a relayed connection), or the endpoint's test transport.
class ConnSink final : public DatagramSink {
 public:
  explicit ConnSink(ConnState& c) : c_(c) {}
  SendOutcome send(const udp::endpoint& to, std::span<const std::uint8_t> bytes, std::size_t segment) override {
    auto& socket = *c_.socket;
    // A relay that cannot take the packet now counts as a full socket; relay_writable lets the
    // connection go on later.
    if (socket.relayed)
      return c_.send_routed(to, bytes.data(), bytes.size()) ? SendOutcome::Sent : SendOutcome::WouldBlock;
    if (socket.transported) {
      // The test transport never reports a full socket; what it cannot deliver is lost.
      c_.core.settings.transport->send(socket.local, to, bytes);
      return SendOutcome::Sent;
    }
    return send_udp(socket.socket, to, bytes, segment);
  }

 private:
  ConnState& c_;
};

}  // namespace

// Sends a run of packets. The segmentation flag belongs to the socket, so one refusal holds for
// every connection on it. Bytes the socket did not take are queued in `blocked`, and the function
// returns false to say the socket is full.
bool ConnState::send_packets(const udp::endpoint& to, std::span<const std::uint8_t> bytes, std::size_t segment) {
  ConnSink sink(*this);
  auto sent = send_batch(sink, socket->segmentation, to, bytes, segment);
  if (!sent.would_block) return true;
  auto rest = bytes.subspan(sent.taken);
  blocked.push_back(Blocked{to, {rest.begin(), rest.end()}, segment});
  // Only a real UDP socket is watched for room; the relay reports room through relay_writable.
  if (!socket->relayed && !socket->transported) core.wait_writable(socket);
  return false;
}

// Sends the waiting runs in order. It returns false as soon as one is only partly taken, after
// trimming the taken bytes and putting the rest back at the front.
bool ConnState::send_blocked() {
  while (!blocked.empty()) {
    auto waiting = std::move(blocked.front());
    blocked.pop_front();
    ConnSink sink(*this);
    auto sent = send_batch(sink, socket->segmentation, waiting.to, waiting.bytes, waiting.segment);
    if (sent.would_block) {
      waiting.bytes.erase(waiting.bytes.begin(), waiting.bytes.begin() + static_cast<std::ptrdiff_t>(sent.taken));
      blocked.push_front(std::move(waiting));
      if (!socket->relayed && !socket->transported) core.wait_writable(socket);
      return false;
    }
  }
  return true;
}

// Example: armed for 10 ms and the deadline now 12 ms: the timer stays, and at 10 ms `fire` sees
// 12 ms still ahead and sets it again. A deadline of 8 ms sets the timer at once.
void ConnState::arm_timer(ngtcp2_tstamp at) {
  wanted = at;
  // A timer set to fire no later than this stays as it is: moving it is a
  // system call, and the deadline moves later with nearly every packet. When
  // it fires early it is set again for the deadline of that moment.
  if (armed <= at) return;
  set_timer(at);
}

// The callback holds only weak pointers, so a pending timer keeps neither the endpoint nor the
// connection alive. It re-checks everything under the endpoint's lock.
void ConnState::set_timer(ngtcp2_tstamp at) {
  armed = at;
  auto fire = [weak_core = core.weak_from_this(), weak = weak_from_this(), at] {
    auto owner = weak_core.lock();
    auto self = weak.lock();
    if (!owner || !self) return;
    Locked lock(*owner);
    if (self->armed != at) return;
    self->armed = UINT64_MAX;
    // Nothing is wanted any more (the deadline is UINT64_MAX).
    if (self->wanted == UINT64_MAX) return;
    if (self->wanted > owner->clock_ts()) {
      self->set_timer(self->wanted);
      return;
    }
    self->on_timer();
  };
  // `at` is a steady-clock stamp in nanoseconds, as made by now_ts.
  auto when = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at));
  // A transport's call comes even when the timer was armed anew meanwhile:
  // `armed` tells the stale ones apart.
  if (core.settings.transport) {
    core.settings.transport->call_at(when, std::move(fire));
    return;
  }
  timer.expires_at(when);
  // expires_at cancels the pending wait, and the cancelled wait finishes with an error, so only
  // the latest wait runs `fire`.
  timer.async_wait([fire = std::move(fire)](std::error_code ec) {
    if (!ec) fire();
  });
}

// A connection that is closing or draining is removed once its drain deadline has passed; until
// then the timer waits for it. An open connection runs the path layer, then ngtcp2's expiry, then
// a write pass.
void ConnState::on_timer() {
  if (phase == Phase::Closing || phase == Phase::Draining) {
    if (core.clock_ts() >= drain_deadline) {
      core.remove(*this, std::nullopt);
    } else {
      arm_timer(drain_deadline);
    }
    return;
  }
  if (!is_open() || !conn) return;
  run_paths();
  int rv = ngtcp2_conn_handle_expiry(conn, core.clock_ts());
  if (random_failed) rv = NGTCP2_ERR_CALLBACK_FAILURE;
  if (rv != 0) {
    core.close_on_error(*this, rv);
    return;
  }
  write_loop();
}

std::string ConnState::closed_text() const {
  return close_reason ? close_reason->text() : std::string("the connection is closed");
}

StreamState* ConnState::find_stream(std::int64_t id) {
  auto it = streams.find(id);
  return it == streams.end() ? nullptr : &it->second;
}

// A stream leaves the map only when it is closed, its reader has been given its end, and it was
// not reset. The bytes it still held in either direction leave the endpoint's total.
void ConnState::erase_if_done(std::int64_t id) {
  auto it = streams.find(id);
  if (it == streams.end()) return;
  auto& s = it->second;
  if (!s.closed || !s.rx.end_read || s.rx.reset) return;
  core.buffered -= s.rx.buffered;
  for (auto& chunk : s.tx.chunks) core.buffered -= chunk.size();
  streams.erase(it);
}

void ConnState::erase_closed_streams() {
  // The list is emptied before erasing, so ids marked closed meanwhile go in a fresh list.
  for (auto id : std::exchange(just_closed, {})) erase_if_done(id);
}

}  // namespace detail

using detail::ConnState;
using detail::EndpointCore;
using detail::Locked;
using detail::Phase;
using detail::wait_until;

namespace {

std::unexpected<Error> conn_gone(const ConnState& c) {
  return fail(fmt::format("the connection is closed: {}", c.closed_text()));
}

// A stream that is no longer in the map was closed after its reader was
// given its end.
std::unexpected<Error> stream_gone() {
  return fail("the stream is closed");
}

}  // namespace

// ---- streams

asio::awaitable<Result<std::size_t>> QuicSendStream::write_some(std::span<const std::uint8_t> bytes) {
  // The handle is copied so the connection stays alive across the co_await even if this stream
  // object goes away.
  auto h = h_;
  if (!h) co_return fail("no stream");
  auto& core = *h->core;
  auto& c = *h->conn;
  auto id = id_;
  if (bytes.empty()) co_return std::size_t{0};
  for (;;) {
    {
      Locked lock(core);
      if (!c.is_open()) co_return conn_gone(c);
      auto* s = c.find_stream(id);
      if (!s) co_return stream_gone();
      if (s->tx.stopped) co_return fail("the peer stopped the stream");
      if (s->tx.fin_requested) co_return fail("the stream was finished");
      auto unsent = s->tx.end - s->tx.sent;
      // At most kUnsentLimit bytes may wait unsent. Example: with the limit less 100 already
      // unsent, a 500-byte write takes 100 bytes now.
      if (unsent < detail::kUnsentLimit) {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), detail::kUnsentLimit - unsent));
        s->tx.chunks.emplace_back(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        s->tx.end += n;
        core.buffered += n;
        c.write_loop();
        // The write loop may erase closed streams, so the stream is looked up again rather than
        // used through the old pointer.
        s = c.find_stream(id);
        if (s && s->tx.stopped) co_return fail("the peer stopped the stream");
        co_return n;
      }
    }
    auto ready = [&c, id] {
      auto* s = c.find_stream(id);
      return !c.is_open() || !s || s->tx.stopped || s->tx.end - s->tx.sent < detail::kUnsentLimit;
    };
    // Waits for room, the peer's stop, the stream's end or the connection's, and then tries again
    // from the top.
    co_await wait_until(core, c.waiters, ready);
  }
}

Result<void> QuicSendStream::finish() {
  if (!h_) return fail("no stream");
  auto& core = *h_->core;
  auto& c = *h_->conn;
  Locked lock(core);
  if (!c.is_open()) return conn_gone(c);
  auto* s = c.find_stream(id_);
  if (!s) return stream_gone();
  if (s->tx.stopped) return fail("the peer stopped the stream");
  // The write loop sends the FIN with the last data, or alone once all data has gone.
  s->tx.fin_requested = true;
  c.write_loop();
  return {};
}

asio::awaitable<Result<void>> QuicSendStream::received() {
  auto h = h_;
  if (!h) co_return fail("no stream");
  auto& core = *h->core;
  auto& c = *h->conn;
  auto id = id_;
  // A stream that is gone from the map was closed, so all of it arrived.
  auto done = [&c, id] {
    auto* s = c.find_stream(id);
    return !s || s->tx.fin_acked || s->tx.stopped || s->closed;
  };
  auto ready = [&c, &done] { return done() || !c.is_open(); };
  co_await wait_until(core, c.waiters, ready);
  Locked lock(core);
  if (done()) co_return Result<void>{};
  co_return conn_gone(c);
}

asio::awaitable<Result<std::optional<WipingBytes>>> QuicRecvStream::read_chunk(std::size_t max) {
  using Out = Result<std::optional<WipingBytes>>;
  auto h = h_;
  if (!h) co_return fail("no stream");
  auto& core = *h->core;
  auto& c = *h->conn;
  auto id = id_;
  // A `max` of 0 is read as 1, so a chunk always holds at least one byte.
  if (max == 0) max = 1;
  for (;;) {
    {
      Locked lock(core);
      auto* s = c.find_stream(id);
      // Only a stream whose end was read is forgotten; it stays ended.
      if (!s) co_return Out(std::nullopt);
      auto& rx = s->rx;
      if (rx.reset) {
        // A reset counts as the end for the reader; each further read reports the reset again.
        rx.end_read = true;
        co_return fail(fmt::format("the peer reset the stream (code {})", rx.reset_code));
      }
      if (rx.buffered > 0) {
        WipingBytes out;
        out.reserve(std::min(max, rx.buffered));
        // Copies across chunks from `front_pos`. Example: chunks of 10 and 20 bytes, front_pos 4,
        // max 16: 6 bytes finish the first chunk, which is popped, and 10 come from the second,
        // leaving front_pos at 10.
        while (out.size() < max && !rx.chunks.empty()) {
          auto& front = rx.chunks.front();
          auto take = std::min(max - out.size(), front.size() - rx.front_pos);
          out.insert(out.end(), front.begin() + static_cast<std::ptrdiff_t>(rx.front_pos),
                     front.begin() + static_cast<std::ptrdiff_t>(rx.front_pos + take));
          rx.front_pos += take;
          if (rx.front_pos == front.size()) {
            rx.chunks.pop_front();
            rx.front_pos = 0;
          }
        }
        rx.buffered -= out.size();
        core.buffered -= out.size();
        if (c.is_open() && c.conn) {
          // The peer may send more only as the reader takes bytes.
          ngtcp2_conn_extend_max_stream_offset(c.conn, id, out.size());
          ngtcp2_conn_extend_max_offset(c.conn, out.size());
          c.write_loop();
        }
        co_return Out(std::move(out));
      }
      if (rx.fin) {
        // The end is given only after every buffered byte was read; the stream may then leave the
        // map.
        rx.end_read = true;
        c.erase_if_done(id);
        co_return Out(std::nullopt);
      }
      if (!c.is_open()) co_return conn_gone(c);
    }
    auto ready = [&c, id] {
      auto* s = c.find_stream(id);
      return !s || s->rx.buffered > 0 || s->rx.fin || s->rx.reset || !c.is_open();
    };
    co_await wait_until(core, c.waiters, ready);
  }
}

// ---- connections

EndpointId QuicConnection::peer_id() const {
  // An empty id while the peer's key is not yet known.
  if (!h_) return {};
  Locked lock(*h_->core);
  return h_->conn->peer_id.value_or(EndpointId{});
}

asio::awaitable<Result<QuicStream>> QuicConnection::accept_bi() {
  auto h = h_;
  if (!h) co_return fail("no connection");
  auto& c = *h->conn;
  // Streams already queued are handed out even after the connection closed; the error comes once
  // the queue is empty.
  auto attempt = [&h, &c]() -> std::optional<Result<QuicStream>> {
    if (!c.incoming_bidi.empty()) {
      auto id = c.incoming_bidi.front();
      c.incoming_bidi.pop_front();
      return QuicStream{QuicSendStream(h, id), QuicRecvStream(h, id)};
    }
    if (!c.is_open()) return conn_gone(c);
    return std::nullopt;
  };
  auto ready = [&c] { return !c.incoming_bidi.empty() || !c.is_open(); };
  co_return co_await detail::attempt_until<Result<QuicStream>>(*h->core, c.waiters, attempt, ready);
}

asio::awaitable<Result<QuicStream>> QuicConnection::open_bi() {
  auto h = h_;
  if (!h) co_return fail("no connection");
  auto& c = *h->conn;
  auto attempt = [&h, &c]() -> std::optional<Result<QuicStream>> {
    if (!c.is_open() || !c.conn) return conn_gone(c);
    std::int64_t id = -1;
    // When the peer's stream limit is reached, the call waits until it is raised
    // (cb_extend_streams wakes the waiters).
    int rv = ngtcp2_conn_open_bidi_stream(c.conn, &id, nullptr);
    if (rv == 0) {
      // The stream is entered at once so writes find it before the peer has seen it.
      c.streams.try_emplace(id);
      return QuicStream{QuicSendStream(h, id), QuicRecvStream(h, id)};
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
      return fail(fmt::format("opening a stream failed: {}", ngtcp2_strerror(rv)));
    return std::nullopt;
  };
  auto ready = [&c] { return !c.is_open() || !c.conn || ngtcp2_conn_get_streams_bidi_left(c.conn) > 0; };
  co_return co_await detail::attempt_until<Result<QuicStream>>(*h->core, c.waiters, attempt, ready);
}

std::optional<QuicCloseReason> QuicConnection::close_reason() const {
  if (!h_) return std::nullopt;
  Locked lock(*h_->core);
  return h_->conn->close_reason;
}

void QuicConnection::close(std::uint64_t code, std::span<const std::uint8_t> reason) {
  if (!h_) return;
  auto& core = *h_->core;
  auto& c = *h_->conn;
  Locked lock(core);
  if (!c.is_open()) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  // The reason is copied once and kept both in the CONNECTION_CLOSE and in the local close reason.
  std::vector<std::uint8_t> bytes(reason.begin(), reason.end());
  ngtcp2_connection_close_error_set_application_error(&ccerr, code, bytes.data(), bytes.size());
  core.close_local(
      c, ccerr,
      QuicCloseReason{QuicCloseReason::Kind::LocalApplication, code, std::string(bytes.begin(), bytes.end())});
}

asio::awaitable<void> QuicConnection::closed() {
  auto h = h_;
  if (!h) co_return;
  auto& c = *h->conn;
  auto ready = [&c] { return c.close_reason.has_value(); };
  co_await wait_until(*h->core, c.waiters, ready);
}

std::optional<PathSnapshot> QuicConnection::path() const {
  if (!h_) return std::nullopt;
  Locked lock(*h_->core);
  auto& c = *h_->conn;
  if (!c.conn || !c.is_open()) return std::nullopt;
  // ngtcp2 keeps one path, the one in use.
  const ngtcp2_path* p = ngtcp2_conn_get_path(c.conn);
  ngtcp2_conn_stat stat{};
  ngtcp2_conn_get_conn_stat(c.conn, &stat);
  PathSnapshot snap;
  // The path agent's direct address is preferred unless it routes through the relay. A relayed
  // connection without one reports the relay's URL, and anything else the address ngtcp2 uses.
  auto direct = c.path_agent && c.path_agent->route() != PathRoute::Relay ? c.path_agent->direct() : std::nullopt;
  if (direct) {
    snap.address = TransportAddress::from_ip(*direct);
  } else if (c.socket->relayed && h_->core->relay_url) {
    snap.address = TransportAddress::from_relay(h_->core->relay_url);
  } else {
    snap.address = TransportAddress::from_ip(detail::from_ngtcp2(p->remote));
  }
  // smoothed_rtt is in nanoseconds; it is split into whole seconds and the remaining nanoseconds.
  snap.rtt_ms = rtt_ms(
      RttEstimate{stat.smoothed_rtt / NGTCP2_SECONDS, static_cast<std::uint32_t>(stat.smoothed_rtt % NGTCP2_SECONDS)});
  snap.relayed = snap.address.kind == TransportAddress::Kind::Relay;
  return snap;
}

asio::awaitable<Result<QuicConnection>> QuicConnecting::handshake() {
  auto h = h_;
  auto& c = *h->conn;
  // Waits until the phase leaves Handshaking. Only Established gives a connection; any other phase
  // reports why it ended.
  auto ready = [&c] { return c.phase != Phase::Handshaking; };
  co_await wait_until(*h->core, c.waiters, ready);
  Locked lock(*h->core);
  if (c.phase != Phase::Established) co_return fail(fmt::format("the handshake failed: {}", c.closed_text()));
  co_return QuicConnection(h);
}

Result<QuicConnecting> QuicAttempt::accept() {
  if (!h_) return fail("no connection attempt");
  Locked lock(*h_->core);
  auto& c = *h_->conn;
  if (!c.is_open()) return fail(fmt::format("the connection attempt failed: {}", c.closed_text()));
  // The handle moves out, so the attempt is spent: a second accept fails with no connection
  // attempt.
  return QuicConnecting(std::move(h_));
}

}  // namespace hoplark::link
