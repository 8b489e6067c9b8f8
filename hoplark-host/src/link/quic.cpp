/*
 * Implements a QUIC endpoint on ngtcp2 and GnuTLS in which each side is known by a raw Ed25519
 * key. EndpointCore owns the UDP sockets, a map from connection ids to ConnState and the state of
 * every connection, all guarded by one mutex. The receive handler passes each datagram to
 * on_datagram, which sends it either to a connection through conn_packet or to the version
 * negotiation, stateless reset and Initial/Retry paths. The ngtcp2 callbacks only record into
 * ConnState; after each batch of datagrams, write_touched runs write_loop once per connection that
 * was read from, and waiters are woken. The user types hold a ConnHandle and await conditions
 * through wait_until, while Locked delivers the wake-ups only after the mutex is released.
 */
#include "link/quic.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/socket_base.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <nettle/sha2.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "bytes.h"
#include "random.h"
#include "runtime.h"
#include "link/udp_socket.h"
#include "utf8.h"
#include "wait_list.h"
#include "text.h"

namespace hoplark::host {

using asio::ip::udp;
using hoplark::detail::AsyncWaiter;
using hoplark::detail::WaitList;

// ---- URLs, addresses, reasons, settings

namespace {

// Accepts ASCII only, so the test does not depend on the locale. parse_url separately checks that
// the first character is a letter.
bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// Allows letters, digits, hyphen, dot and underscore. Percent signs and non-ASCII bytes are
// rejected, so a name must already be in ASCII form.
bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

}  // namespace

Result<Url> parse_url(std::string_view text) {
  Url url;
  auto colon = text.find(':');
  // A colon at position 0 means the scheme is empty.
  if (colon == std::string_view::npos || colon == 0) return fail("no scheme");
  auto scheme = text.substr(0, colon);
  if (!((scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z')) ||
      !std::all_of(scheme.begin(), scheme.end(), is_scheme_char))
    return fail("invalid scheme");
  url.scheme = ascii_lower(scheme);
  auto rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return fail("no authority");
  rest.remove_prefix(2);
  auto path_at = rest.find_first_of("/?#");
  auto authority = rest.substr(0, path_at);
  url.path = path_at == std::string_view::npos ? "/" : std::string(rest.substr(path_at));
  if (authority.find('@') != std::string_view::npos) return fail("user information is not taken");
  std::string_view host = authority;
  std::string_view port;
  // The host keeps its brackets, so "[::1]" is stored as the host and text() writes it back
  // unchanged.
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("unclosed IPv6 address");
    host = authority.substr(0, close + 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail("invalid character after the host");
      port = after.substr(1);
      if (port.empty()) return fail("empty port");
    }
    std::error_code ec;
    // The literal is parsed only to validate it; the parsed value is discarded.
    auto v6 = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    if (ec) return fail("invalid IPv6 address");
    (void)v6;
  } else {
    // The last colon splits off the port. A colon is not a host character, so an unbracketed IPv6
    // literal fails the host check below.
    auto pc = authority.rfind(':');
    if (pc != std::string_view::npos) {
      host = authority.substr(0, pc);
      port = authority.substr(pc + 1);
      if (port.empty()) return fail("empty port");
    }
    if (host.empty()) return fail("empty host");
    if (!std::all_of(host.begin(), host.end(), is_host_char)) return fail("invalid character in the host");
    // A leading dot or two dots in a row mean an empty label. A trailing dot is accepted, so
    // "a.b." passes.
    if (host.starts_with('.') || host.find("..") != std::string_view::npos) return fail("empty label in the host");
  }
  if (!port.empty()) {
    std::uint32_t value = 0;
    // The range is checked after each digit, so the value never grows past 655359 and fits in 32
    // bits. "65536" fails on its last digit, "0080" gives 80, and "0" is accepted.
    for (char c : port) {
      if (c < '0' || c > '9') return fail("invalid port");
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) return fail("port out of range");
    }
    url.port = static_cast<std::uint16_t>(value);
  }
  url.host = ascii_lower(host);
  // The path is checked byte by byte and is not percent-decoded. Control bytes, space, DEL and
  // every byte above 0x7f are refused.
  for (unsigned char c : url.path) {
    if (c <= 0x20 || c >= 0x7f) return fail("invalid character in the path");
  }
  return url;
}

// Gives back a parsed URL, with the scheme and host in the lowercase form that parse_url stored.
// The port is written only when one was given, and the path is appended exactly as stored.
std::string Url::text() const {
  std::string out = scheme + "://" + host;
  if (port) out += fmt::format(":{}", *port);
  out += path;
  return out;
}

TransportAddress TransportAddress::from_ip(udp::endpoint ep) {
  TransportAddress a;
  a.kind = Kind::Ip;
  a.ip = ep;
  return a;
}

TransportAddress TransportAddress::from_relay(std::shared_ptr<const Url> url) {
  TransportAddress a;
  a.kind = Kind::Relay;
  a.relay = std::move(url);
  return a;
}

// Two relay addresses are equal when the URLs they point to are equal. When either pointer is
// null, the pointers themselves are compared, so two null relays are equal.
bool operator==(const TransportAddress& a, const TransportAddress& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case TransportAddress::Kind::Ip:
      return a.ip == b.ip;
    case TransportAddress::Kind::Relay:
      return a.relay && b.relay ? *a.relay == *b.relay : a.relay == b.relay;
    case TransportAddress::Kind::Other:
      return a.other == b.other;
  }
  // This line is reached only for a kind value outside the three enumerators.
  return false;
}

// The reason is converted to valid UTF-8 first, because its bytes may come from the peer.
// Application codes are printed in decimal and transport codes in hex. Timed out, reset and
// endpoint-closed reasons ignore both the code and the reason text.
std::string QuicCloseReason::text() const {
  auto said = to_valid_utf8(reason);
  auto with_reason = [&](std::string head) { return said.empty() ? head : head + ": " + said; };
  switch (kind) {
    case Kind::LocalApplication:
      return with_reason(fmt::format("closed (code {})", code));
    case Kind::PeerApplication:
      return with_reason(fmt::format("closed by the peer (code {})", code));
    case Kind::LocalTransport:
      return with_reason(fmt::format("ended on error 0x{:x}", code));
    case Kind::PeerTransport:
      return with_reason(fmt::format("ended by the peer with error 0x{:x}", code));
    case Kind::TimedOut:
      return "timed out";
    case Kind::Reset:
      return "reset by the peer";
    case Kind::EndpointClosed:
      return "the endpoint closed";
  }
  return "closed";
}

QuicSettings QuicSettings::standard() { return QuicSettings{}; }

// Turns off address lookup and every relay; all other settings keep their defaults.
QuicSettings QuicSettings::minimal() {
  QuicSettings s;
  s.address_lookup_ = false;
  s.relay_choice_ = RelayChoice::Disabled;
  return s;
}

// Each relay setter sets the choice and the list together, so the list is left non-empty only by
// choosing custom relays.
void QuicSettings::set_custom_relays(std::vector<RelayServer> relays) {
  relay_choice_ = RelayChoice::Custom;
  relays_ = std::move(relays);
}

void QuicSettings::use_default_relays() {
  relay_choice_ = RelayChoice::EndpointDefaults;
  relays_.clear();
}

void QuicSettings::disable_relays() {
  relay_choice_ = RelayChoice::Disabled;
  relays_.clear();
}

void QuicSettings::set_secret_key(const Ed25519Seed& seed) { secret_key_ = seed; }

void QuicSettings::set_alpns(std::vector<std::string> alpns) { alpns_ = std::move(alpns); }

// Rejects multicast addresses, the IPv4 broadcast address and IPv4-mapped IPv6 addresses.
// Unspecified addresses and port 0 are accepted. A later call for the same address family replaces
// the earlier one.
Result<void> QuicSettings::set_bind_address(const udp::endpoint& address) {
  auto a = address.address();
  if (a.is_multicast()) return fail("a multicast address cannot be bound");
  if (a.is_v4() && a.to_v4() == asio::ip::address_v4::broadcast()) return fail("a broadcast address cannot be bound");
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return fail("an IPv4-mapped IPv6 address cannot be bound");
  if (a.is_v4()) {
    bind_v4_ = address;
  } else {
    bind_v6_ = address;
  }
  return {};
}

// ---- the core

namespace detail {
namespace {

// Every connection id this endpoint issues has this length. Short headers are decoded with it, so
// an id of any other length never matches a route.
constexpr std::size_t kCidLen = 18;
// The largest datagram this endpoint writes, the size of its write buffers, and the divisor that
// turns the send quantum into a number of packets.
constexpr std::size_t kMaxUdpPayload = 1452;
constexpr std::size_t kRecvBufferSize = 65536;
// The initial receive window is 1 MiB per stream and 4 MiB per connection. ngtcp2 may raise them
// to at most 6 MiB and 16 MiB.
constexpr std::uint64_t kStreamWindow = 1 << 20;
constexpr std::uint64_t kConnWindow = 4 << 20;
constexpr std::uint64_t kMaxStreamWindow = 6 << 20;
constexpr std::uint64_t kMaxConnWindow = 16 << 20;
// Bytes a stream takes from its writer before the packets have carried them.
constexpr std::uint64_t kUnsentLimit = 1 << 20;
// A server lets its peer open 4 bidirectional streams to begin with; a client lets the server open
// none.
constexpr std::uint64_t kRemoteBidiStreams = 4;
// A Retry token is accepted for 10 seconds after it was issued.
constexpr ngtcp2_duration kRetryTokenLife = 10 * NGTCP2_SECONDS;
// A Retry costs every client a round trip and a paced packet: it is asked for
// only while this many handshakes are already under way.
constexpr std::size_t kRetryAtHandshakes = 16;
// Answers to packets that match no connection (resets, version
// negotiation, refusals) are limited per second so they cannot be abused.
constexpr unsigned kUnsolicitedPerSecond = 200;
// Caps the packets written in one write_loop pass and the extra datagrams drained on one receive
// wake-up, so one busy connection or socket cannot hold the mutex for long.
constexpr std::size_t kMaxPacketsPerBurst = 64;
constexpr std::size_t kMaxDatagramsPerWake = 64;
// Asked for on both socket buffers; if the system refuses, the refusal is ignored.
constexpr int kSocketBufferBytes = 4 << 20;
// The GnuTLS priority string that start_tls applies to every session.
constexpr char kPriority[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:%DISABLE_TLS13_COMPAT_MODE";
// DER SubjectPublicKeyInfo of an Ed25519 key, up to the 32 key bytes.
constexpr std::uint8_t kEd25519Spki[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

// Uses the steady clock in nanoseconds. arm_timer turns these values back into steady_clock time
// points, so the timestamps and the timer deadlines share one epoch.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// The raw id bytes become the key, so ids of different lengths never collide.
std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}
std::string cid_key(const ngtcp2_cid& cid) { return cid_key(cid.data, cid.datalen); }

// Throws instead of returning, because none of its callers has a way to go on without random
// bytes.
void random_fill(std::uint8_t* data, std::size_t len) {
  if (!fill_random(std::span<std::uint8_t>(data, len))) {
    // The system generator failing is not recoverable for a TLS endpoint.
    throw std::runtime_error("the system random source failed");
  }
}

// Accepts only the exact prefix followed by exactly 32 key bytes. Any other algorithm, encoding or
// length gives nullopt.
std::optional<EndpointId> ed25519_from_spki(const gnutls_datum_t& der) {
  if (der.size != sizeof kEd25519Spki + 32) return std::nullopt;
  if (std::memcmp(der.data, kEd25519Spki, sizeof kEd25519Spki) != 0) return std::nullopt;
  EndpointId id{};
  std::memcpy(id.data(), der.data + sizeof kEd25519Spki, 32);
  return id;
}

// Points into the endpoint's own storage without copying it, so the result is valid only while ep
// lives and stays unchanged.
ngtcp2_addr to_ngtcp2(const udp::endpoint& ep) {
  ngtcp2_addr a;
  a.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(ep.data()));
  a.addrlen = static_cast<ngtcp2_socklen>(ep.size());
  return a;
}

// An empty address or one too large for the storage gives a default-constructed endpoint.
udp::endpoint from_ngtcp2(const ngtcp2_addr& a) {
  udp::endpoint ep;
  if (a.addrlen > 0 && static_cast<std::size_t>(a.addrlen) <= ep.capacity()) {
    std::memcpy(ep.data(), a.addr, a.addrlen);
    ep.resize(a.addrlen);
  }
  return ep;
}

// The chunks hold the stream's bytes from base up to end. A chunk is dropped whole once acked
// passes its end. For example, writes of 100 and then 50 bytes give base 0 and end 150; an
// acknowledgement of 0..120 drops the first chunk and moves base to 100, while the second chunk
// waits until offset 150 is acknowledged.
struct SendBuffer {
  std::deque<std::vector<std::uint8_t>> chunks;
  std::uint64_t base = 0;  // stream offset of chunks.front()[0]
  // The largest offset plus length acknowledged so far.
  std::uint64_t acked = 0;
  // The offset up to which ngtcp2 has taken bytes into packets; it stays at or below end.
  std::uint64_t sent = 0;
  // The offset just after the last byte that the writer has handed in.
  std::uint64_t end = 0;
  bool fin_requested = false;
  bool fin_sent = false;
  // Whether the frame that carried the FIN also carried data. This decides how that frame's
  // acknowledgement is recognised.
  bool fin_with_data = false;
  bool fin_acked = false;
  // Set when ngtcp2 reports that the stream is shut for writing or is unknown; writes fail from
  // then on.
  bool stopped = false;
  bool blocked = false;  // flow-control blocked during the current burst
};

// ngtcp2 delivers stream data in order, so appending keeps the chunks in order. front_pos counts
// the bytes of the front chunk already read, and buffered counts all unread bytes.
struct RecvBuffer {
  std::deque<std::vector<std::uint8_t>> chunks;
  std::size_t front_pos = 0;
  std::size_t buffered = 0;
  bool fin = false;
  bool reset = false;
  std::uint64_t reset_code = 0;
};

struct StreamState {
  SendBuffer tx;
  RecvBuffer rx;
  // Set when ngtcp2 closes the stream. The entry stays in the map, so a reader can still drain
  // what was buffered.
  bool closed = false;
};

// One per bound socket. The receive handler reuses `from` and `buf`, so only one asynchronous
// receive may be outstanding per socket. write_wait keeps a single wait for writability pending.
struct SocketState {
  explicit SocketState(asio::any_io_executor ex) : socket(std::move(ex)) {}
  udp::socket socket;
  udp::endpoint local;
  udp::endpoint from;
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(kRecvBufferSize);
  bool write_wait = false;
};

}  // namespace

// A connection moves from Handshaking to Established, then to Closing (this side closed) or
// Draining (the peer closed), and finally to Gone. Only the first two count as open.
enum class Phase { Handshaking, Established, Closing, Draining, Gone };

struct ConnState : std::enable_shared_from_this<ConnState> {
  ConnState(EndpointCore* c, asio::any_io_executor ex, bool is_server)
      : core(c), server(is_server), timer(std::move(ex)) {}
  ~ConnState();

  // A raw back pointer. Every ConnHandle also holds the core, so the core outlives the user's
  // handles.
  EndpointCore* core;
  bool server;
  // conn and tls are owned here. remove frees them early, and the destructor frees whatever is
  // left.
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  // The TLS session's pointer is set to this ref, whose user_data points back to the ConnState.
  // This is how the GnuTLS and ngtcp2_crypto callbacks find the connection.
  ngtcp2_crypto_conn_ref ref{};
  std::shared_ptr<SocketState> socket;
  udp::endpoint remote;
  // The keys in the core's routes map that point at this connection, so that remove can erase
  // exactly those keys.
  std::vector<std::string> routes;
  Phase phase = Phase::Handshaking;
  bool handshake_done = false;
  // Whether this connection is counted in core->handshaking. Every path out of Handshaking clears
  // this flag and decrements the count once.
  bool counted_handshaking = false;
  // On a client, the server key pinned by connect. peer_id is set only after the peer's key has
  // been checked.
  std::optional<EndpointId> expected_peer;
  std::optional<EndpointId> peer_id;
  std::optional<QuicCloseReason> close_reason;
  // The CONNECTION_CLOSE datagram, kept so it can be sent again while the connection is Closing.
  std::vector<std::uint8_t> close_packet;
  std::uint64_t closing_received = 0;
  // The close is sent again on the 1st, 2nd, 4th, 8th and later received packet, each time
  // doubling this threshold.
  std::uint64_t next_close_resend = 1;
  ngtcp2_tstamp drain_deadline = 0;
  std::map<std::int64_t, StreamState> streams;
  // Stream ids opened by the peer that accept_bi has not yet handed out.
  std::deque<std::int64_t> incoming_bidi;
  asio::steady_timer timer;
  // The deadline the timer is set for, or UINT64_MAX when none is set. A timer handler acts only
  // if this still equals its own deadline.
  ngtcp2_tstamp armed = UINT64_MAX;
  // A packet the socket refused with would_block. The next write_loop sends it before any new
  // packet.
  std::vector<std::uint8_t> blocked_packet;
  udp::endpoint blocked_to;
  WaitList waiters;
  bool handed_out = false;
  // Set by the callbacks during a read or write. after_handshake turns it into a wake-up of this
  // connection's waiters.
  bool progress = false;
  // Whether the connection is already in the core's touched list for the current batch.
  bool touched = false;
};

struct TlsIdentity {
  gnutls_certificate_credentials_t creds = nullptr;
  ~TlsIdentity() {
    if (creds) gnutls_certificate_free_credentials(creds);
  }
};

struct EndpointCore : std::enable_shared_from_this<EndpointCore> {
  ~EndpointCore();

  // Guards every field here and every ConnState; the user calls, the receive handler and the timer
  // handler all take it through Locked.
  std::mutex mu;
  // Waiters collected under the lock; the Locked destructor wakes them after unlocking.
  std::vector<std::shared_ptr<AsyncWaiter>> pending_wakes;
  asio::any_io_executor ex;
  QuicSettings settings;
  EndpointId id{};
  std::array<std::uint8_t, 32> secret{};        // retry tokens
  std::array<std::uint8_t, 32> reset_secret{};  // stateless reset tokens
  TlsIdentity identity;
  // Points into the strings of settings.alpns(), so those strings must stay as they are after
  // bind.
  std::vector<gnutls_datum_t> alpn_data;
  std::vector<std::shared_ptr<SocketState>> sockets;
  // Maps each connection id key to its connection; one connection can hold several ids.
  std::unordered_map<std::string, std::shared_ptr<ConnState>> routes;
  // Owns every live connection until remove erases it.
  std::unordered_set<std::shared_ptr<ConnState>> conns;
  // Server connections waiting to be handed out by accept.
  std::deque<std::shared_ptr<ConnState>> accept_queue;
  std::vector<std::shared_ptr<ConnState>> touched;  // read from in this batch
  WaitList waiters;
  // Set by close(). New Initials are dropped from then on and accept returns nullopt.
  bool closing = false;
  bool sockets_closed = false;
  // The number of connections still handshaking. It decides when to ask for a Retry and when to
  // refuse outright.
  std::size_t handshaking = 0;
  // Bytes held in the stream buffers of all connections, sent and received.
  std::size_t buffered = 0;
  std::uint64_t datagrams_in = 0;
  std::uint64_t dropped = 0;
  // The start of the current one-second window for unsolicited answers, and the number of answers
  // used in it.
  ngtcp2_tstamp budget_start = 0;
  unsigned budget_used = 0;

  // Moves the connection's waiters to pending_wakes, so that they run only after the mutex is
  // released.
  void wake(ConnState& c) {
    auto w = c.waiters.take_all();
    pending_wakes.insert(pending_wakes.end(), w.begin(), w.end());
  }
  void wake_endpoint() {
    auto w = waiters.take_all();
    pending_wakes.insert(pending_wakes.end(), w.begin(), w.end());
  }

  // Receiving.
  void start_receive(const std::shared_ptr<SocketState>& s);
  void on_datagram(const std::shared_ptr<SocketState>& s, const udp::endpoint& from, const std::uint8_t* data,
                   std::size_t len);
  void on_unmatched(const std::shared_ptr<SocketState>& s, const udp::endpoint& from, const std::uint8_t* data,
                    std::size_t len, const ngtcp2_version_cid& vc);
  void on_initial(const std::shared_ptr<SocketState>& s, const udp::endpoint& from, const std::uint8_t* data,
                  std::size_t len);
  bool unsolicited_allowed();
  void send_raw(const std::shared_ptr<SocketState>& s, const udp::endpoint& to, const std::uint8_t* data,
                std::size_t len);

  // Connections.
  // For a server: `retried` is the Initial that carried a valid Retry token
  // (or null), `odcid` the client's first destination id and `client_dcid`
  // the destination id of the Initial being answered.
  Result<std::shared_ptr<ConnState>> new_conn(bool server, const std::shared_ptr<SocketState>& s,
                                              const udp::endpoint& remote, const ngtcp2_cid& dcid,
                                              const ngtcp2_cid& scid, std::uint32_t version,
                                              const ngtcp2_pkt_hd* retried, const ngtcp2_cid* odcid,
                                              const ngtcp2_cid* client_dcid);
  Result<void> start_tls(ConnState& c);
  void add_route(ConnState& c, const std::string& key);
  void conn_packet(ConnState& c, const udp::endpoint& from, const std::uint8_t* data, std::size_t len);
  void read_error(ConnState& c, int rv);
  void after_handshake(ConnState& c);
  void write_touched();
  void write_loop(ConnState& c);
  bool send_packet(ConnState& c, const udp::endpoint& to, const std::uint8_t* data, std::size_t len);
  void wait_writable(const std::shared_ptr<SocketState>& s);
  void arm_timer(ConnState& c, ngtcp2_tstamp at);
  void on_timer(ConnState& c);
  void close_local(ConnState& c, const ngtcp2_connection_close_error& ccerr, QuicCloseReason reason);
  void close_on_error(ConnState& c, int liberr);
  void start_draining(ConnState& c);
  void remove(ConnState& c, std::optional<QuicCloseReason> reason);
  void release(ConnState& c);
  void close_all_sockets();

  std::uint8_t* stream_data_at(SendBuffer& tx, std::uint64_t offset, std::size_t* avail);
};

// A user-level handle on a connection: when the last one goes, the
// connection is let go.
struct ConnHandle {
  ConnHandle(std::shared_ptr<EndpointCore> c, std::shared_ptr<ConnState> s) : core(std::move(c)), conn(std::move(s)) {}
  // Releases the connection under the lock, which closes it if it is still open.
  ~ConnHandle();
  std::shared_ptr<EndpointCore> core;
  std::shared_ptr<ConnState> conn;
};

namespace {

// Holds the endpoint's lock; wakes the collected waiters after releasing it.
class Locked {
 public:
  // On destruction, takes the pending wakes, unlocks, and only then wakes them, so that no waiter
  // resumes while the mutex is held.
  explicit Locked(EndpointCore& core) : core_(core), lock_(core.mu) {}
  ~Locked() {
    auto w = std::move(core_.pending_wakes);
    // The moved-from vector is cleared so it is known to be empty before the next lock.
    core_.pending_wakes.clear();
    lock_.unlock();
    WaitList::wake(std::move(w));
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  EndpointCore& core_;
  std::unique_lock<std::mutex> lock_;
};

// user_data is the ConnState pointer that new_conn passed to ngtcp2.
ConnState* conn_of(void* user_data) { return static_cast<ConnState*>(user_data); }

bool is_open(const ConnState& c) { return c.phase == Phase::Handshaking || c.phase == Phase::Established; }

std::string closed_text(const ConnState& c) {
  return c.close_reason ? c.close_reason->text() : std::string("the connection is closed");
}

// The error that user calls return once a connection is no longer usable, naming its recorded
// close reason when there is one.
std::unexpected<Error> conn_gone(const ConnState& c) {
  return fail(fmt::format("the connection is closed: {}", closed_text(c)));
}

// ---- ngtcp2 callbacks (they only record; the caller of ngtcp2 acts)

void cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_fill(dest, len); }

// Draws random ids until one collides with no route. The reset token is derived from the reset
// secret and the id, so on_unmatched can recompute it without keeping state. The id is routed at
// once.
int cb_get_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* user) {
  auto* c = conn_of(user);
  auto* core = c->core;
  for (;;) {
    random_fill(cid->data, cidlen);
    cid->datalen = cidlen;
    if (!core->routes.contains(cid_key(*cid))) break;
  }
  if (ngtcp2_crypto_generate_stateless_reset_token(token, core->reset_secret.data(), core->reset_secret.size(), cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  core->add_route(*c, cid_key(*cid));
  return 0;
}

// Erases the route only while it still belongs to this connection.
int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  auto* c = conn_of(user);
  auto key = cid_key(*cid);
  auto it = c->core->routes.find(key);
  if (it != c->core->routes.end() && it->second.get() == c) c->core->routes.erase(it);
  std::erase(c->routes, key);
  return 0;
}

// A server sets peer_id here and not in verify_peer. It requires exactly one peer key and a
// negotiated protocol; if either is missing, the callback fails and the handshake fails with it.
int cb_handshake_completed(ngtcp2_conn*, void* user) {
  auto* c = conn_of(user);
  if (!c->server) return 0;
  // The whole handshake, CertificateVerify included, has been checked: the
  // key the client presented is the key it proved.
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(c->tls, &n);
  if (!certs || n != 1) return NGTCP2_ERR_CALLBACK_FAILURE;
  auto id = ed25519_from_spki(certs[0]);
  if (!id) return NGTCP2_ERR_CALLBACK_FAILURE;
  gnutls_datum_t alpn{};
  if (gnutls_alpn_get_selected_protocol(c->tls, &alpn) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  c->peer_id = *id;
  c->handshake_done = true;
  c->progress = true;
  return 0;
}

// A client counts its handshake as done on confirmation; a server counts it done on completion.
int cb_handshake_confirmed(ngtcp2_conn*, void* user) {
  auto* c = conn_of(user);
  if (c->server) return 0;
  c->handshake_done = true;
  c->progress = true;
  return 0;
}

// The data is copied because ngtcp2 owns the buffer. operator[] creates the entry if the stream is
// not known yet.
int cb_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                        std::size_t len, void* user, void*) {
  auto* c = conn_of(user);
  auto& s = c->streams[id];
  if (len > 0) {
    s.rx.chunks.emplace_back(data, data + len);
    s.rx.buffered += len;
    c->core->buffered += len;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.rx.fin = true;
  c->progress = true;
  return 0;
}

// Only chunks lying entirely below acked are freed; a chunk that is partly acknowledged stays. The
// core's byte count goes down by each chunk freed.
int cb_acked_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* user, void*) {
  auto* c = conn_of(user);
  auto it = c->streams.find(id);
  if (it == c->streams.end()) return 0;
  auto& tx = it->second.tx;
  tx.acked = std::max(tx.acked, offset + len);
  while (!tx.chunks.empty() && tx.base + tx.chunks.front().size() <= tx.acked) {
    tx.base += tx.chunks.front().size();
    c->core->buffered -= tx.chunks.front().size();
    tx.chunks.pop_front();
  }
  // The frame that reached the end carried the FIN only if the FIN went out
  // with data; a FIN sent alone is acknowledged with zero length.
  if (tx.fin_sent && tx.acked == tx.end && offset + len == tx.end && (len == 0 || tx.fin_with_data))
    tx.fin_acked = true;
  c->progress = true;
  return 0;
}

// Only bidirectional streams that the peer opened go to the accept list; streams opened here get
// their entry from open_bi.
int cb_stream_open(ngtcp2_conn* conn, std::int64_t id, void* user) {
  auto* c = conn_of(user);
  c->streams.try_emplace(id);
  if (ngtcp2_is_bidi_stream(id) && !ngtcp2_conn_is_local_stream(conn, id)) c->incoming_bidi.push_back(id);
  c->progress = true;
  return 0;
}

// The entry is kept, so buffered data can still be read and received() can see closed.
int cb_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* user, void*) {
  auto* c = conn_of(user);
  auto it = c->streams.find(id);
  if (it != c->streams.end()) it->second.closed = true;
  c->progress = true;
  return 0;
}

// Once reset, read_chunk fails even while data is still buffered, because it checks reset first.
int cb_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user, void*) {
  auto* c = conn_of(user);
  auto& s = c->streams[id];
  s.rx.reset = true;
  s.rx.reset_code = code;
  c->progress = true;
  return 0;
}

// New stream or data credit only wakes waiters, letting open_bi and write_some try again.
int cb_extend_streams(ngtcp2_conn*, std::uint64_t, void* user) {
  conn_of(user)->progress = true;
  return 0;
}

int cb_extend_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void* user, void*) {
  conn_of(user)->progress = true;
  return 0;
}

// Records Reset only if no reason was recorded before.
int cb_recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user) {
  auto* c = conn_of(user);
  if (!c->close_reason) c->close_reason = QuicCloseReason{QuicCloseReason::Kind::Reset, 0, {}};
  return 0;
}

// Used by ngtcp2_crypto to go from the TLS session's ref to the ngtcp2 connection.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnState*>(ref->user_data)->conn; }

// The two sides differ only in how the first Initial is handled and in Retry. The crypto work uses
// ngtcp2_crypto's GnuTLS helpers, and the rest are the recording callbacks above.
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
  return cb;
}

// ---- TLS

ConnState* conn_of_session(gnutls_session_t s) {
  // The session pointer is &ConnState::ref, as set by start_tls.
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
  return ref ? static_cast<ConnState*>(ref->user_data) : nullptr;
}

// Compares the protocol selected for the session with the names configured in the endpoint's
// settings.
bool alpn_is_ours(gnutls_session_t s) {
  auto* c = conn_of_session(s);
  if (!c) return false;
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(s, &selected) != 0) return false;
  std::string_view got(reinterpret_cast<const char*>(selected.data), selected.size);
  const auto& ours = c->core->settings.alpns();
  return std::find(ours.begin(), ours.end(), got) != ours.end();
}

// Both sides: the peer must present exactly one raw Ed25519 key; a client
// also pins the key of the server it asked for.
int verify_peer(gnutls_session_t s) {
  // Also fails when the peer sent a certificate that is not a raw public key, or more than one
  // key. A server only checks the form of the key here.
  auto* c = conn_of_session(s);
  if (!c) return GNUTLS_E_CERTIFICATE_ERROR;
  if (gnutls_certificate_type_get2(s, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) return GNUTLS_E_CERTIFICATE_ERROR;
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
  if (!certs || n != 1) return GNUTLS_E_CERTIFICATE_ERROR;
  auto id = ed25519_from_spki(certs[0]);
  if (!id) return GNUTLS_E_CERTIFICATE_ERROR;
  if (!c->server) {
    if (!c->expected_peer || *id != *c->expected_peer) return GNUTLS_E_CERTIFICATE_ERROR;
    // The server's protocol choice came before its certificate.
    if (!c->core->settings.alpns().empty() && !alpn_is_ours(s)) return GNUTLS_E_NO_APPLICATION_PROTOCOL;
    c->peer_id = *id;
  }
  return 0;
}

// A ClientHello with no protocol name passes GnuTLS's mandatory ALPN; the
// server refuses it here.
int alpn_hook(gnutls_session_t s, unsigned htype, unsigned when, unsigned incoming, const gnutls_datum_t*) {
  // Runs after GnuTLS has processed the ClientHello and ignores every other message.
  if (when != GNUTLS_HOOK_POST || !incoming || htype != GNUTLS_HANDSHAKE_CLIENT_HELLO) return 0;
  return alpn_is_ours(s) ? 0 : GNUTLS_E_NO_APPLICATION_PROTOCOL;
}

// Builds the credential as a raw public key rather than a certificate. The private key is imported
// with `presented` as its public part, which differs from the seed's own key when a claimed key is
// set. Each failure frees what is still owned at that point. After allocation, out.creds stays set
// even on failure, and TlsIdentity frees it.
Result<void> make_identity(TlsIdentity& out, const Ed25519Seed& seed, const EndpointId& presented) {
  auto gnutls_fail = [](std::string_view what, int rv) {
    return fail(fmt::format("{} failed: {}", what, gnutls_strerror(rv)));
  };
  gnutls_privkey_t priv = nullptr;
  gnutls_pubkey_t pub = nullptr;
  int rv = gnutls_privkey_init(&priv);
  if (rv < 0) return gnutls_fail("gnutls_privkey_init", rv);
  gnutls_datum_t x{const_cast<unsigned char*>(presented.data()), 32};
  gnutls_datum_t k{const_cast<unsigned char*>(seed.data()), 32};
  // GnuTLS takes x as given and does not derive it from k.
  rv = gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  if (rv < 0) {
    gnutls_privkey_deinit(priv);
    return gnutls_fail("gnutls_privkey_import_ecc_raw", rv);
  }
  rv = gnutls_pubkey_init(&pub);
  if (rv < 0) {
    gnutls_privkey_deinit(priv);
    return gnutls_fail("gnutls_pubkey_init", rv);
  }
  rv = gnutls_pubkey_import_ecc_raw(pub, GNUTLS_ECC_CURVE_ED25519, &x, nullptr);
  if (rv < 0) {
    gnutls_pubkey_deinit(pub);
    gnutls_privkey_deinit(priv);
    return gnutls_fail("gnutls_pubkey_import_ecc_raw", rv);
  }
  gnutls_pcert_st pcert{};
  rv = gnutls_pcert_import_rawpk(&pcert, pub, 0);  // owns pub from here
  if (rv < 0) {
    gnutls_pubkey_deinit(pub);
    gnutls_privkey_deinit(priv);
    return gnutls_fail("gnutls_pcert_import_rawpk", rv);
  }
  rv = gnutls_certificate_allocate_credentials(&out.creds);
  if (rv < 0) {
    gnutls_pcert_deinit(&pcert);
    gnutls_privkey_deinit(priv);
    return gnutls_fail("gnutls_certificate_allocate_credentials", rv);
  }
  rv = gnutls_certificate_set_key(out.creds, nullptr, 0, &pcert, 1, priv);  // owns pcert and priv
  if (rv < 0) {
    gnutls_pcert_deinit(&pcert);
    gnutls_privkey_deinit(priv);
    return gnutls_fail("gnutls_certificate_set_key", rv);
  }
  return {};
}

// GnuTLS is initialised once per process, however many endpoints bind.
void global_tls_init() {
  static std::once_flag once;
  std::call_once(once, [] { gnutls_global_init(); });
}

}  // namespace

// ---- EndpointCore

ConnState::~ConnState() {
  // Frees only what remove has not already freed.
  if (conn) ngtcp2_conn_del(conn);
  if (tls) gnutls_deinit(tls);
}

// Frees the ngtcp2 and TLS state without sending any close. Pending timer and receive handlers
// hold only weak pointers to the core, so they return once it is gone.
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

void EndpointCore::close_all_sockets() {
  // The flag makes any handler that is still queued return before it touches the socket.
  sockets_closed = true;
  for (auto& s : sockets) {
    std::error_code ec;
    s->socket.close(ec);
  }
}

// Waits asynchronously for one datagram, then drains up to 64 more without waiting, because the
// socket is non-blocking. It then writes every touched connection once and rearms itself. The
// handler holds the socket strongly and the core weakly.
void EndpointCore::start_receive(const std::shared_ptr<SocketState>& s) {
  s->socket.async_receive_from(
      asio::buffer(s->buf), s->from, [s, weak = weak_from_this()](std::error_code ec, std::size_t n) {
        auto core = weak.lock();
        if (!core || ec == asio::error::operation_aborted) return;
        Locked lock(*core);
        if (core->sockets_closed || !s->socket.is_open()) return;
        // If the first receive failed, its datagram is skipped, but the socket is still drained
        // and the receive rearmed.
        if (!ec) core->on_datagram(s, s->from, s->buf.data(), n);
        for (std::size_t i = 0; i < kMaxDatagramsPerWake; ++i) {
          std::error_code e2;
          auto m = s->socket.receive_from(asio::buffer(s->buf), s->from, 0, e2);
          if (e2 == asio::error::would_block || e2 == asio::error::try_again) break;
          // Other receive errors skip that datagram but still count toward the 64.
          if (e2) continue;
          core->on_datagram(s, s->from, s->buf.data(), m);
        }
        core->write_touched();
        core->start_receive(s);
      });
}

// A fixed one-second window: after 200 answers, every later request is refused until one second
// after the window began.
bool EndpointCore::unsolicited_allowed() {
  auto now = now_ts();
  if (now - budget_start >= NGTCP2_SECONDS) {
    budget_start = now;
    budget_used = 0;
  }
  if (budget_used >= kUnsolicitedPerSecond) return false;
  ++budget_used;
  return true;
}

// Errors are ignored; the datagram is simply lost.
void EndpointCore::send_raw(const std::shared_ptr<SocketState>& s, const udp::endpoint& to, const std::uint8_t* data,
                            std::size_t len) {
  std::error_code ec;
  s->socket.send_to(asio::buffer(data, len), to, 0, ec);
}

void EndpointCore::on_datagram(const std::shared_ptr<SocketState>& s, const udp::endpoint& from,
                               const std::uint8_t* data, std::size_t len) {
  ++datagrams_in;
  if (len == 0) {
    ++dropped;
    return;
  }
  ngtcp2_version_cid vc{};
  // Short headers are decoded with this endpoint's id length, so their destination id can be
  // looked up directly.
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    // A long header of a version we do not speak; answer only a datagram
    // large enough to be a client's first flight.
    if (len >= NGTCP2_MAX_UDP_PAYLOAD_SIZE && !closing && unsolicited_allowed()) {
      std::array<std::uint8_t, 256> out{};
      std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
      std::uint8_t unused = 0;
      // The unused bits of the version negotiation header are filled with random bits.
      random_fill(&unused, 1);
      auto n = ngtcp2_pkt_write_version_negotiation(out.data(), out.size(), unused, vc.scid, vc.scidlen, vc.dcid,
                                                    vc.dcidlen, versions, 1);
      if (n > 0) send_raw(s, from, out.data(), static_cast<std::size_t>(n));
    } else {
      ++dropped;
    }
    return;
  }
  if (rv != 0) {
    ++dropped;
    return;
  }
  // Unknown destination ids go to on_unmatched: a long header may be a new client, and a short
  // header may be a stateless reset.
  auto it = routes.find(cid_key(vc.dcid, vc.dcidlen));
  if (it == routes.end()) {
    on_unmatched(s, from, data, len, vc);
    return;
  }
  auto conn = it->second;  // keeps it alive while its packet is handled
  // A packet arriving on another socket than the connection's own is dropped, so a connection
  // never moves between the IPv4 and IPv6 sockets.
  if (conn->socket != s) {
    ++dropped;
    return;
  }
  conn_packet(*conn, from, data, len);
}

void EndpointCore::on_unmatched(const std::shared_ptr<SocketState>& s, const udp::endpoint& from,
                                const std::uint8_t* data, std::size_t len, const ngtcp2_version_cid& vc) {
  bool long_header = (data[0] & 0x80) != 0;
  if (long_header) {
    on_initial(s, from, data, len);
    return;
  }
  // A stateless reset carries a random connection id: a connection with this
  // peer decides whether it is one meant for it.
  for (auto& c : conns) {
    // Only the first open connection that has finished its handshake and matches the sender and
    // socket gets the packet; ngtcp2 then checks whether it is a reset for that connection.
    if (c->remote == from && c->socket == s && is_open(*c) && c->handshake_done) {
      auto keep = c;
      conn_packet(*keep, from, data, len);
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
  if (ngtcp2_crypto_generate_stateless_reset_token(token.data(), reset_secret.data(), reset_secret.size(), &dcid) != 0)
    return;
  // For a 43-byte datagram the reset is 42 bytes, with 42 − 1 − 16 = 25 random bytes. Anything
  // from 1201 bytes up is answered with 1200 bytes, 1183 of them random.
  std::size_t total = std::min<std::size_t>(len - 1, 1200);
  std::size_t randlen = total - 1 - NGTCP2_STATELESS_RESET_TOKENLEN;
  std::array<std::uint8_t, 1200> rand{};
  random_fill(rand.data(), randlen);
  std::array<std::uint8_t, 1200> out{};
  auto n = ngtcp2_pkt_write_stateless_reset(out.data(), out.size(), token.data(), rand.data(), randlen);
  if (n > 0) send_raw(s, from, out.data(), static_cast<std::size_t>(n));
}

// Only an Initial that ngtcp2_accept takes, or one it wants retried, goes on, and only while the
// endpoint is not closing; every other long header is dropped.
void EndpointCore::on_initial(const std::shared_ptr<SocketState>& s, const udp::endpoint& from,
                              const std::uint8_t* data, std::size_t len) {
  ngtcp2_pkt_hd hd{};
  int rv = ngtcp2_accept(&hd, data, len);
  if ((rv != 0 && rv != NGTCP2_ERR_RETRY) || closing || hd.type != NGTCP2_PKT_INITIAL) {
    ++dropped;
    return;
  }
  auto now = now_ts();
  std::array<std::uint8_t, 1500> out{};
  // Address validation: under load a client first proves it receives at its
  // address by echoing a Retry token, and until then the endpoint keeps no
  // state for it. Otherwise the handshake itself validates the address, and
  // until it does the endpoint sends at most three times what it received.
  bool has_token = hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY;
  // From 16 handshakes under way, a client without a token gets a Retry with a fresh random id,
  // and the endpoint keeps nothing for it.
  if (!has_token && handshaking >= kRetryAtHandshakes) {
    ngtcp2_cid scid;
    scid.datalen = kCidLen;
    random_fill(scid.data, kCidLen);
    std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
    auto tokenlen = ngtcp2_crypto_generate_retry_token(
        token.data(), secret.data(), secret.size(), hd.version, reinterpret_cast<const ngtcp2_sockaddr*>(from.data()),
        static_cast<ngtcp2_socklen>(from.size()), &scid, &hd.dcid, now);
    if (tokenlen < 0) return;
    auto n = ngtcp2_crypto_write_retry(out.data(), out.size(), hd.version, &hd.scid, &scid, &hd.dcid, token.data(),
                                       static_cast<std::size_t>(tokenlen));
    if (n > 0) send_raw(s, from, out.data(), static_cast<std::size_t>(n));
    return;
  }
  // On success, verification replaces odcid with the client's original destination id carried in
  // the token. A token that fails, whether forged, expired or from another address, is answered
  // with INVALID_TOKEN.
  ngtcp2_cid odcid = hd.dcid;
  if (has_token &&
      ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, secret.data(), secret.size(), hd.version,
                                       reinterpret_cast<const ngtcp2_sockaddr*>(from.data()),
                                       static_cast<ngtcp2_socklen>(from.size()), &hd.dcid, kRetryTokenLife,
                                       now) != 0) {
    if (unsolicited_allowed()) {
      auto n = ngtcp2_crypto_write_connection_close(out.data(), out.size(), hd.version, &hd.scid, &hd.dcid,
                                                    NGTCP2_INVALID_TOKEN, nullptr, 0);
      if (n > 0) send_raw(s, from, out.data(), static_cast<std::size_t>(n));
    }
    ++dropped;
    return;
  }
  // Above the configured limit, even clients with a valid token are refused.
  if (handshaking >= settings.max_handshakes) {
    if (unsolicited_allowed()) {
      auto n = ngtcp2_crypto_write_connection_close(out.data(), out.size(), hd.version, &hd.scid, &hd.dcid,
                                                    NGTCP2_CONNECTION_REFUSED, nullptr, 0);
      if (n > 0) send_raw(s, from, out.data(), static_cast<std::size_t>(n));
    }
    ++dropped;
    return;
  }
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  do {
    random_fill(scid.data, kCidLen);
  } while (routes.contains(cid_key(scid)));
  // The client's source id becomes this connection's destination id.
  auto made = new_conn(true, s, from, hd.scid, scid, hd.version, has_token ? &hd : nullptr, &odcid, &hd.dcid);
  if (!made) {
    ++dropped;
    return;
  }
  auto c = *made;
  // The id the client chose is routed as well, so its later Initials find the connection before it
  // switches to the server's id.
  add_route(*c, cid_key(hd.dcid));
  c->counted_handshaking = true;
  ++handshaking;
  // The Initial is processed before the connection is queued; if processing already closed the
  // connection, accept never sees it.
  conn_packet(*c, from, data, len);
  if (c->phase == Phase::Handshaking || c->phase == Phase::Established) {
    accept_queue.push_back(c);
    wake_endpoint();
  }
}

void EndpointCore::add_route(ConnState& c, const std::string& key) {
  // Assigning replaces any earlier owner of the key.
  routes[key] = c.shared_from_this();
  c.routes.push_back(key);
}

Result<std::shared_ptr<ConnState>> EndpointCore::new_conn(bool server, const std::shared_ptr<SocketState>& s,
                                                          const udp::endpoint& remote, const ngtcp2_cid& dcid,
                                                          const ngtcp2_cid& scid, std::uint32_t version,
                                                          const ngtcp2_pkt_hd* retried, const ngtcp2_cid* odcid,
                                                          const ngtcp2_cid* client_dcid) {
  auto c = std::make_shared<ConnState>(this, ex, server);
  c->socket = s;
  c->remote = remote;
  c->ref.get_conn = get_conn;
  c->ref.user_data = c.get();

  auto ts = now_ts();
  ngtcp2_settings st;
  ngtcp2_settings_default(&st);
  st.initial_ts = ts;
  st.max_tx_udp_payload_size = kMaxUdpPayload;
  st.handshake_timeout = static_cast<ngtcp2_duration>(settings.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
  // The limits up to which ngtcp2 may grow the receive windows, starting from the initial values
  // below.
  st.max_window = kMaxConnWindow;
  st.max_stream_window = kMaxStreamWindow;
  // A server that verified a Retry token hands the token to ngtcp2.
  if (retried) st.token = retried->token;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  // Unidirectional streams are disabled in both directions, and only the client opens
  // bidirectional streams.
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = kConnWindow;
  params.initial_max_streams_bidi = server ? kRemoteBidiStreams : 0;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(settings.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  // The peer may keep at most 4 connection ids active for this side, which limits how many times
  // cb_get_new_cid is called.
  params.active_connection_id_limit = 4;

  ngtcp2_path path{to_ngtcp2(s->local), to_ngtcp2(remote), nullptr};
  int rv = 0;
  if (server) {
    params.original_dcid = *odcid;
    if (retried) {
      // After a Retry, the id the client's Initial was sent to is the source id of the Retry, and
      // it is announced as such.
      params.retry_scid = *client_dcid;
      params.retry_scid_present = 1;
    }
    params.stateless_reset_token_present = 1;
    if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, reset_secret.data(),
                                                     reset_secret.size(), &scid) != 0)
      return fail("making a stateless reset token failed");
    // Each side's callback table is built once and shared by all of that side's connections.
    static const ngtcp2_callbacks callbacks = make_callbacks(true);
    rv = ngtcp2_conn_server_new(&c->conn, &dcid, &scid, &path, version, &callbacks, &st, &params, nullptr, c.get());
  } else {
    static const ngtcp2_callbacks callbacks = make_callbacks(false);
    rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, version, &callbacks, &st, &params, nullptr, c.get());
  }
  if (rv != 0) {
    // Cleared so the destructor does not free a connection that was never made.
    c->conn = nullptr;
    return fail(fmt::format("ngtcp2_conn_{}_new failed: {}", server ? "server" : "client", ngtcp2_strerror(rv)));
  }
  // When TLS fails, nothing else refers to the connection yet, so its destructor frees the ngtcp2
  // connection and the session.
  if (auto t = start_tls(*c); !t) return std::unexpected(t.error());
  ngtcp2_conn_set_keep_alive_timeout(c->conn,
                                     static_cast<ngtcp2_duration>(settings.keep_alive.count()) * NGTCP2_MILLISECONDS);
  conns.insert(c);
  // The connection becomes reachable through its own source id only after everything else has
  // succeeded.
  add_route(*c, cid_key(scid));
  return c;
}

Result<void> EndpointCore::start_tls(ConnState& c) {
  auto tls_fail = [](std::string_view what, int rv) {
    return fail(fmt::format("{} failed: {}", what, gnutls_strerror(rv)));
  };
  unsigned flags = (c.server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA;
  int rv = gnutls_init(&c.tls, flags);
  if (rv < 0) {
    c.tls = nullptr;
    return tls_fail("gnutls_init", rv);
  }
  rv = gnutls_priority_set_direct(c.tls, kPriority, nullptr);
  if (rv < 0) return tls_fail("gnutls_priority_set_direct", rv);
  rv = c.server ? ngtcp2_crypto_gnutls_configure_server_session(c.tls)
                : ngtcp2_crypto_gnutls_configure_client_session(c.tls);
  if (rv != 0) return fail("configuring the TLS session for QUIC failed");
  rv = gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, identity.creds);
  if (rv < 0) return tls_fail("gnutls_credentials_set", rv);
  // A server requires a key from the client, so each side authenticates the other.
  if (c.server) gnutls_certificate_server_set_request(c.tls, GNUTLS_CERT_REQUIRE);
  if (!alpn_data.empty()) {
    // A server makes ALPN mandatory; a client only offers its names.
    rv = gnutls_alpn_set_protocols(c.tls, alpn_data.data(), static_cast<unsigned>(alpn_data.size()),
                                   c.server ? GNUTLS_ALPN_MANDATORY : 0);
    if (rv < 0) return tls_fail("gnutls_alpn_set_protocols", rv);
  }
  if (c.server) gnutls_handshake_set_hook_function(c.tls, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, alpn_hook);
  gnutls_session_set_verify_function(c.tls, verify_peer);
  // The session pointer is set before ngtcp2 is given the handle, so every TLS callback can find
  // the connection.
  gnutls_session_set_ptr(c.tls, &c.ref);
  ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
  return {};
}

void EndpointCore::conn_packet(ConnState& c, const udp::endpoint& from, const std::uint8_t* data, std::size_t len) {
  // A draining or removed connection ignores all packets.
  if (c.phase == Phase::Draining || c.phase == Phase::Gone) return;
  if (c.phase == Phase::Closing) {
    // Repeat the close to a peer that keeps sending, ever more sparingly.
    if (++c.closing_received >= c.next_close_resend && !c.close_packet.empty()) {
      c.next_close_resend *= 2;
      send_raw(c.socket, from, c.close_packet.data(), c.close_packet.size());
    }
    return;
  }
  ngtcp2_path path{to_ngtcp2(c.socket->local), to_ngtcp2(from), nullptr};
  ngtcp2_pkt_info pi{};
  // Cleared so that after_handshake reacts only to what this read recorded.
  c.progress = false;
  int rv = ngtcp2_conn_read_pkt(c.conn, &path, &pi, data, len, now_ts());
  if (rv != 0) {
    // Any read error ends the connection one way or another; the touched list is not updated.
    read_error(c, rv);
    return;
  }
  // The peer may have moved (a new port behind its NAT); ngtcp2 follows it.
  c.remote = from_ngtcp2(ngtcp2_conn_get_path(c.conn)->remote);
  after_handshake(c);
  // Answer after the whole batch of datagrams: one round of acknowledgements
  // and data instead of one per datagram.
  if (!c.touched) {
    c.touched = true;
    touched.push_back(c.shared_from_this());
  }
}

void EndpointCore::write_touched() {
  // The list is moved out, and each flag is cleared before writing, so a later batch can add the
  // connection again.
  auto list = std::move(touched);
  touched.clear();
  for (auto& c : list) {
    c->touched = false;
    write_loop(*c);
  }
}

// Leaves Handshaking once a callback has marked the handshake done, gives back the handshake
// count, and turns any recorded progress into a wake-up.
void EndpointCore::after_handshake(ConnState& c) {
  if (c.handshake_done && c.phase == Phase::Handshaking) {
    c.phase = Phase::Established;
    if (c.counted_handshaking) {
      c.counted_handshaking = false;
      --handshaking;
    }
    c.progress = true;
  }
  if (c.progress) {
    c.progress = false;
    wake(c);
  }
}

void EndpointCore::read_error(ConnState& c, int rv) {
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
      start_draining(c);
      return;
    case NGTCP2_ERR_DROP_CONN:
    // These end the connection without a close packet.
    case NGTCP2_ERR_RETRY:
      remove(c, QuicCloseReason{QuicCloseReason::Kind::LocalTransport, 0, "dropped"});
      return;
    default:
      close_on_error(c, rv);
  }
}

// A TLS failure sends the TLS alert as the error. An idle or handshake timeout is removed silently
// with a TimedOut reason. Every other library error is sent as the matching transport error.
void EndpointCore::close_on_error(ConnState& c, int liberr) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  if (liberr == NGTCP2_ERR_CRYPTO) {
    auto alert = ngtcp2_conn_get_tls_alert(c.conn);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    close_local(c, ccerr,
                QuicCloseReason{QuicCloseReason::Kind::LocalTransport, ccerr.error_code,
                                fmt::format("TLS alert {}", alert)});
    return;
  }
  if (liberr == NGTCP2_ERR_IDLE_CLOSE || liberr == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    remove(c, QuicCloseReason{QuicCloseReason::Kind::TimedOut, 0, {}});
    return;
  }
  ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  close_local(c, ccerr,
              QuicCloseReason{QuicCloseReason::Kind::LocalTransport, ccerr.error_code, ngtcp2_strerror(liberr)});
}

void EndpointCore::close_local(ConnState& c, const ngtcp2_connection_close_error& ccerr, QuicCloseReason reason) {
  // Acts only on an open connection, so a close happens at most once; the first reason recorded is
  // the one kept.
  if (!is_open(c) || !c.conn) return;
  if (!c.close_reason) c.close_reason = std::move(reason);
  std::array<std::uint8_t, kMaxUdpPayload> out{};
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(c.conn, &ps.path, &pi, out.data(), out.size(), &ccerr, now_ts());
  if (n > 0) {
    c.close_packet.assign(out.data(), out.data() + n);
    send_raw(c.socket, c.remote, out.data(), static_cast<std::size_t>(n));
  }
  c.phase = Phase::Closing;
  if (c.counted_handshaking) {
    c.counted_handshaking = false;
    --handshaking;
  }
  wake(c);
  // Before the handshake there is nothing worth a closing period.
  if (!c.handshake_done || n <= 0) {
    remove(c, std::nullopt);
    return;
  }
  // The closing period lasts three PTOs; with a PTO of 100 ms, the connection is removed 300 ms
  // later.
  c.drain_deadline = now_ts() + 3 * ngtcp2_conn_get_pto(c.conn);
  arm_timer(c, c.drain_deadline);
}

// The peer closed. Its error code and reason are recorded when no reason exists yet, and nothing
// is sent.
void EndpointCore::start_draining(ConnState& c) {
  if (!c.close_reason) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(c.conn, &ccerr);
    // The peer's reason may be null, in which case said is empty.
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
  c.phase = Phase::Draining;
  if (c.counted_handshaking) {
    c.counted_handshaking = false;
    --handshaking;
  }
  wake(c);
  if (!c.handshake_done) {
    remove(c, std::nullopt);
    return;
  }
  c.drain_deadline = now_ts() + 3 * ngtcp2_conn_get_pto(c.conn);
  arm_timer(c, c.drain_deadline);
}

// Does nothing after its first call. It keeps a reference because erasing from conns and routes
// may drop the last other one. A ConnHandle still holding the ConnState then sees Gone and the
// recorded reason.
void EndpointCore::remove(ConnState& c, std::optional<QuicCloseReason> reason) {
  if (c.phase == Phase::Gone) return;
  auto keep = c.shared_from_this();
  if (!c.close_reason) c.close_reason = reason ? std::move(*reason) : QuicCloseReason{QuicCloseReason::Kind::EndpointClosed, 0, {}};
  if (c.counted_handshaking) {
    c.counted_handshaking = false;
    --handshaking;
  }
  c.phase = Phase::Gone;
  for (auto& key : c.routes) {
    auto it = routes.find(key);
    if (it != routes.end() && it->second.get() == &c) routes.erase(it);
  }
  c.routes.clear();
  std::erase(accept_queue, keep);
  for (auto& [id, s] : c.streams) {
    // Subtracts what the connection held, keeping the core's byte count equal to the buffers still
    // alive.
    buffered -= s.rx.buffered;
    for (auto& chunk : s.tx.chunks) buffered -= chunk.size();
    s.rx.chunks.clear();
    s.rx.buffered = 0;
    s.tx.chunks.clear();
  }
  c.timer.cancel();
  c.armed = UINT64_MAX;
  if (c.conn) ngtcp2_conn_del(std::exchange(c.conn, nullptr));
  if (c.tls) gnutls_deinit(std::exchange(c.tls, nullptr));
  conns.erase(keep);
  wake(c);
  wake_endpoint();
}

// Walks the chunks from base. It returns a pointer to the byte at offset and the contiguous bytes
// up to the end of its chunk. With chunks of 100 and 50 from base 0, offset 120 gives index 20 of
// the second chunk with 30 bytes available.
std::uint8_t* EndpointCore::stream_data_at(SendBuffer& tx, std::uint64_t offset, std::size_t* avail) {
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

void EndpointCore::write_loop(ConnState& c) {
  if (!is_open(c) || !c.conn) return;
  // A packet left over from a full socket goes first; if it is still blocked, nothing else is
  // written until wait_writable calls again.
  if (!c.blocked_packet.empty()) {
    auto packet = std::move(c.blocked_packet);
    c.blocked_packet.clear();
    if (!send_packet(c, c.blocked_to, packet.data(), packet.size())) return;
  }
  auto ts = now_ts();
  std::size_t quantum = ngtcp2_conn_get_send_quantum(c.conn);
  // A quantum of 14520 bytes allows 10 packets; a quantum smaller than one payload still allows 1,
  // and 64 is the cap.
  std::size_t max_packets = std::clamp<std::size_t>(quantum / kMaxUdpPayload, 1, kMaxPacketsPerBurst);
  std::array<std::uint8_t, kMaxUdpPayload> out{};
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::size_t packets = 0;
  bool progress = false;
  for (;;) {
    std::int64_t sid = -1;
    StreamState* stream = nullptr;
    // The map is ordered, so the lowest stream id with unsent data or an unsent FIN is served
    // first; stopped streams and streams blocked in this pass are skipped.
    for (auto& [id, s] : c.streams) {
      if (s.tx.stopped || s.tx.blocked) continue;
      if (s.tx.sent < s.tx.end || (s.tx.fin_requested && !s.tx.fin_sent)) {
        sid = id;
        stream = &s;
        break;
      }
    }
    std::array<ngtcp2_vec, 16> vecs{};
    std::size_t nvec = 0;
    // WRITE_MORE lets ngtcp2 report room left in the packet, so the loop fills it with more frames
    // before sending.
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (stream) {
      auto& tx = stream->tx;
      std::uint64_t at = tx.sent;
      // At most 16 vectors, each one pointing into a single chunk.
      while (at < tx.end && nvec < vecs.size()) {
        std::size_t avail = 0;
        auto* p = stream_data_at(tx, at, &avail);
        if (!p) break;
        vecs[nvec].base = p;
        vecs[nvec].len = avail;
        ++nvec;
        at += avail;
      }
      // The FIN is offered only when the vectors reach the end of the buffered data.
      if (tx.fin_requested && at == tx.end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize written = -1;
    auto n = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, out.data(), out.size(), &written, flags, sid,
                                       nvec ? vecs.data() : nullptr, nvec, ts);
    // sent advances by the stream bytes ngtcp2 took. The FIN counts as sent only when every byte
    // up to end was taken along with it.
    auto account = [&] {
      if (!stream || written < 0) return;
      auto& tx = stream->tx;
      tx.sent += static_cast<std::uint64_t>(written);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && tx.sent == tx.end) {
        tx.fin_sent = true;
        tx.fin_with_data = written > 0;
      }
      if (written > 0) progress = true;
    };
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) {
        account();
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED && stream) {
        // The stream is skipped for the rest of this pass; the flags are cleared after the loop.
        stream->tx.blocked = true;
        continue;
      }
      if ((n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) && stream) {
        stream->tx.stopped = true;
        progress = true;
        continue;
      }
      // Any other error is fatal to the connection; the blocked flags are cleared first because
      // the loop ends here.
      for (auto& [id, s] : c.streams) s.tx.blocked = false;
      close_on_error(c, static_cast<int>(n));
      return;
    }
    account();
    // Zero means ngtcp2 has nothing more to send right now.
    if (n == 0) break;
    auto to = from_ngtcp2(ps.path.remote);
    // A refused send keeps its packet and ends the pass.
    if (!send_packet(c, to, out.data(), static_cast<std::size_t>(n))) break;
    if (++packets >= max_packets) break;
  }
  for (auto& [id, s] : c.streams) s.tx.blocked = false;
  // Pacing spreads packets over the round trip; before the first RTT sample
  // the assumed 333 ms would hold each early flight back by tens of
  // milliseconds for nothing (the handshake is bounded by other limits).
  ngtcp2_conn_stat stat{};
  ngtcp2_conn_get_conn_stat(c.conn, &stat);
  if (stat.first_rtt_sample_ts != UINT64_MAX) ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
  // The timer follows ngtcp2's next expiry, which covers loss detection, pacing, idle and
  // keep-alive.
  arm_timer(c, ngtcp2_conn_get_expiry(c.conn));
  // Wakes writers waiting for room below the unsent limit and callers waiting for a stream to
  // stop.
  if (progress) wake(c);
}

// Returns false only when the socket is full, after keeping the packet and arranging to be called
// again once it can be written.
bool EndpointCore::send_packet(ConnState& c, const udp::endpoint& to, const std::uint8_t* data, std::size_t len) {
  std::error_code ec;
  c.socket->socket.send_to(asio::buffer(data, len), to, 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    c.blocked_packet.assign(data, data + len);
    c.blocked_to = to;
    wait_writable(c.socket);
    return false;
  }
  // Other send errors lose the packet; loss recovery sends it again.
  return true;
}

// Keeps a single wait per socket. Once the socket can be written, it runs write_loop for each
// connection on it that holds a blocked packet. The connections are collected first because
// write_loop can remove a connection from conns.
void EndpointCore::wait_writable(const std::shared_ptr<SocketState>& s) {
  if (s->write_wait) return;
  s->write_wait = true;
  s->socket.async_wait(udp::socket::wait_write, [s, weak = weak_from_this()](std::error_code ec) {
    auto core = weak.lock();
    if (!core) return;
    Locked lock(*core);
    s->write_wait = false;
    if (ec || core->sockets_closed) return;
    std::vector<std::shared_ptr<ConnState>> waiting;
    for (auto& c : core->conns) {
      if (c->socket == s && !c->blocked_packet.empty()) waiting.push_back(c);
    }
    for (auto& c : waiting) core->write_loop(*c);
  });
}

void EndpointCore::arm_timer(ConnState& c, ngtcp2_tstamp at) {
  // Setting the same deadline again is skipped.
  if (at == c.armed) return;
  c.armed = at;
  if (at == UINT64_MAX) {
    c.timer.cancel();
    return;
  }
  // Setting a new expiry cancels the pending wait, whose handler then returns on its error code.
  // The armed check below also drops a handler that fired for a deadline that has since been
  // replaced.
  c.timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at)));
  c.timer.async_wait([weak = weak_from_this(), wc = c.weak_from_this(), at](std::error_code ec) {
    if (ec) return;
    auto core = weak.lock();
    auto conn = wc.lock();
    if (!core || !conn) return;
    Locked lock(*core);
    if (conn->armed != at) return;
    conn->armed = UINT64_MAX;
    core->on_timer(*conn);
  });
}

void EndpointCore::on_timer(ConnState& c) {
  // A closing or draining connection is removed once its deadline has passed; before that, the
  // timer is set again.
  if (c.phase == Phase::Closing || c.phase == Phase::Draining) {
    if (now_ts() >= c.drain_deadline) {
      remove(c, std::nullopt);
    } else {
      arm_timer(c, c.drain_deadline);
    }
    return;
  }
  if (!is_open(c) || !c.conn) return;
  // ngtcp2 handles its timeouts; an idle or handshake timeout returns an error, which
  // close_on_error turns into removal.
  int rv = ngtcp2_conn_handle_expiry(c.conn, now_ts());
  if (rv != 0) {
    close_on_error(c, rv);
    return;
  }
  write_loop(c);
}

// Called when the last handle goes away. An established connection closes with application code 0;
// one still handshaking is refused. A connection that is already closing is left as it is.
void EndpointCore::release(ConnState& c) {
  if (!is_open(c)) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  if (c.handshake_done) {
    ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
    close_local(c, ccerr, QuicCloseReason{QuicCloseReason::Kind::LocalApplication, 0, {}});
  } else {
    ngtcp2_connection_close_error_set_transport_error(&ccerr, NGTCP2_CONNECTION_REFUSED, nullptr, 0);
    close_local(c, ccerr, QuicCloseReason{QuicCloseReason::Kind::LocalTransport, NGTCP2_CONNECTION_REFUSED, "refused"});
  }
}

ConnHandle::~ConnHandle() {
  Locked lock(*core);
  core->release(*conn);
}

}  // namespace detail

using detail::ConnHandle;
using detail::ConnState;
using detail::EndpointCore;
using detail::Locked;
using detail::Phase;

namespace {

// Waits, without holding the lock, until ready() (checked under the lock)
// holds; cancellation throws.
template <class Ready>
asio::awaitable<void> wait_until(EndpointCore& core, WaitList& list, Ready& ready) {
  // Adds a waiter to the list under the lock.
  auto enlist = [&list](std::shared_ptr<AsyncWaiter> w) { list.add(std::move(w)); };
  for (;;) {
    auto [ec] = co_await hoplark::detail::async_wait_until_woken(core.mu, ready, enlist,
                                                                 asio::experimental::as_tuple(asio::use_awaitable));
    // Cancellation and other errors of the wait become exceptions.
    if (ec) throw std::system_error(ec);
    // A wake-up says something changed, not that this waiter's turn came.
    std::lock_guard lock(core.mu);
    if (ready()) co_return;
  }
}

// Null when the stream has no entry.
detail::StreamState* find_stream(ConnState& c, std::int64_t id) {
  auto it = c.streams.find(id);
  return it == c.streams.end() ? nullptr : &it->second;
}

}  // namespace

// ---- streams

asio::awaitable<Result<std::size_t>> QuicSendStream::write_some(std::span<const std::uint8_t> bytes) {
  // The coroutine holds its own reference to the handle, so the connection stays alive across
  // suspensions.
  auto h = h_;
  if (!h) co_return fail("no stream");
  auto& core = *h->core;
  auto& c = *h->conn;
  auto id = id_;
  // An empty write returns 0 without looking at the stream's state.
  if (bytes.empty()) co_return std::size_t{0};
  for (;;) {
    {
      Locked lock(core);
      auto* s = find_stream(c, id);
      if (!detail::is_open(c) || !s) co_return detail::conn_gone(c);
      if (s->tx.stopped) co_return fail("the peer stopped the stream");
      if (s->tx.fin_requested) co_return fail("the stream was finished");
      auto unsent = s->tx.end - s->tx.sent;
      // Takes only what fits under the limit and returns that count. With 900 KiB unsent, at most
      // 124 KiB are taken; at 1 MiB the call waits.
      if (unsent < detail::kUnsentLimit) {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), detail::kUnsentLimit - unsent));
        // The bytes are copied, so the caller's buffer may be reused as soon as the call returns.
        s->tx.chunks.emplace_back(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        s->tx.end += n;
        core.buffered += n;
        core.write_loop(c);
        s = find_stream(c, id);
        // If the peer stopped the stream during this write, the call fails even though the bytes
        // were buffered.
        if (s && s->tx.stopped) co_return fail("the peer stopped the stream");
        co_return n;
      }
    }
    auto ready = [&c, id] {
      auto* s = find_stream(c, id);
      // Also ready when the connection or stream has ended, so the loop above reports why.
      return !detail::is_open(c) || !s || s->tx.stopped || s->tx.end - s->tx.sent < detail::kUnsentLimit;
    };
    co_await wait_until(core, c.waiters, ready);
  }
}

// Writes fail after this; the FIN goes out once all buffered bytes have been sent.
Result<void> QuicSendStream::finish() {
  if (!h_) return fail("no stream");
  auto& core = *h_->core;
  auto& c = *h_->conn;
  Locked lock(core);
  auto* s = find_stream(c, id_);
  if (!detail::is_open(c) || !s) return detail::conn_gone(c);
  if (s->tx.stopped) return fail("the peer stopped the stream");
  s->tx.fin_requested = true;
  core.write_loop(c);
  return {};
}

// Succeeds once the FIN is acknowledged, or once the peer has stopped the stream or ngtcp2 has
// closed it. It fails only if the connection ends first.
asio::awaitable<Result<void>> QuicSendStream::received() {
  auto h = h_;
  if (!h) co_return fail("no stream");
  auto& core = *h->core;
  auto& c = *h->conn;
  auto id = id_;
  auto done = [&c, id] {
    auto* s = find_stream(c, id);
    return s && (s->tx.fin_acked || s->tx.stopped || s->closed);
  };
  auto ready = [&c, &done] { return done() || !detail::is_open(c); };
  co_await wait_until(core, c.waiters, ready);
  Locked lock(core);
  if (done()) co_return Result<void>{};
  co_return detail::conn_gone(c);
}

// Returns up to max bytes, or nullopt at the end of the stream. A reset wins over buffered data. A
// max of 0 is treated as 1.
asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>>> QuicRecvStream::read_chunk(std::size_t max) {
  using Out = Result<std::optional<std::vector<std::uint8_t>>>;
  auto h = h_;
  if (!h) co_return fail("no stream");
  auto& core = *h->core;
  auto& c = *h->conn;
  auto id = id_;
  if (max == 0) max = 1;
  for (;;) {
    {
      Locked lock(core);
      auto* s = find_stream(c, id);
      if (!s) co_return detail::conn_gone(c);
      auto& rx = s->rx;
      if (rx.reset) co_return fail(fmt::format("the peer reset the stream (code {})", rx.reset_code));
      if (rx.buffered > 0) {
        std::vector<std::uint8_t> out;
        out.reserve(std::min(max, rx.buffered));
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
        // Credit goes back to the peer only as bytes are consumed, so unread data never exceeds
        // the windows.
        if (detail::is_open(c) && c.conn) {
          // The peer may send more only as the reader takes bytes.
          ngtcp2_conn_extend_max_stream_offset(c.conn, id, out.size());
          ngtcp2_conn_extend_max_offset(c.conn, out.size());
          core.write_loop(c);
        }
        co_return Out(std::move(out));
      }
      if (rx.fin) co_return Out(std::nullopt);
      // Data buffered before a close is still returned first; only once the buffer is empty does
      // the read fail.
      if (!detail::is_open(c)) co_return detail::conn_gone(c);
    }
    auto ready = [&c, id] {
      auto* s = find_stream(c, id);
      return !s || s->rx.buffered > 0 || s->rx.fin || s->rx.reset || !detail::is_open(c);
    };
    co_await wait_until(core, c.waiters, ready);
  }
}

// ---- connections

EndpointId QuicConnection::peer_id() const {
  // An all-zero id stands for no handle or no verified peer.
  if (!h_) return {};
  Locked lock(*h_->core);
  return h_->conn->peer_id.value_or(EndpointId{});
}

asio::awaitable<Result<QuicStream>> QuicConnection::accept_bi() {
  auto h = h_;
  if (!h) co_return fail("no connection");
  auto& core = *h->core;
  auto& c = *h->conn;
  for (;;) {
    {
      Locked lock(core);
      // Streams are handed out in the order the peer opened them.
      if (!c.incoming_bidi.empty()) {
        auto id = c.incoming_bidi.front();
        c.incoming_bidi.pop_front();
        co_return QuicStream{QuicSendStream(h, id), QuicRecvStream(h, id)};
      }
      if (!detail::is_open(c)) co_return detail::conn_gone(c);
    }
    auto ready = [&c] { return !c.incoming_bidi.empty() || !detail::is_open(c); };
    co_await wait_until(core, c.waiters, ready);
  }
}

asio::awaitable<Result<QuicStream>> QuicConnection::open_bi() {
  auto h = h_;
  if (!h) co_return fail("no connection");
  auto& core = *h->core;
  auto& c = *h->conn;
  for (;;) {
    {
      Locked lock(core);
      if (!detail::is_open(c) || !c.conn) co_return detail::conn_gone(c);
      std::int64_t id = -1;
      // When the peer's stream limit is reached, the call waits until cb_extend_streams records
      // new credit.
      int rv = ngtcp2_conn_open_bidi_stream(c.conn, &id, nullptr);
      if (rv == 0) {
        c.streams.try_emplace(id);
        co_return QuicStream{QuicSendStream(h, id), QuicRecvStream(h, id)};
      }
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return fail(fmt::format("opening a stream failed: {}", ngtcp2_strerror(rv)));
    }
    auto ready = [&c] { return !detail::is_open(c) || !c.conn || ngtcp2_conn_get_streams_bidi_left(c.conn) > 0; };
    co_await wait_until(core, c.waiters, ready);
  }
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
  if (!detail::is_open(c)) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  // The reason bytes are kept in a vector that lives through close_local, which uses them at once.
  std::vector<std::uint8_t> bytes(reason.begin(), reason.end());
  ngtcp2_connection_close_error_set_application_error(&ccerr, code, bytes.data(), bytes.size());
  core.close_local(c, ccerr,
                   QuicCloseReason{QuicCloseReason::Kind::LocalApplication, code, std::string(bytes.begin(), bytes.end())});
}

asio::awaitable<void> QuicConnection::closed() {
  auto h = h_;
  if (!h) co_return;
  auto& c = *h->conn;
  // Any recorded reason counts, so this can return while the connection is still in its closing
  // period.
  auto ready = [&c] { return c.close_reason.has_value(); };
  co_await wait_until(*h->core, c.waiters, ready);
}

QuicPaths QuicConnection::paths() const {
  QuicPaths out;
  if (!h_) return out;
  Locked lock(*h_->core);
  auto& c = *h_->conn;
  if (!c.conn || !detail::is_open(c)) return out;
  const ngtcp2_path* p = ngtcp2_conn_get_path(c.conn);
  ngtcp2_conn_stat stat{};
  ngtcp2_conn_get_conn_stat(c.conn, &stat);
  QuicPath path;
  path.id = 0;
  path.remote = TransportAddress::from_ip(detail::from_ngtcp2(p->remote));
  // Smoothed RTT split into whole seconds and nanoseconds; 1.25 s gives 1 and 250000000.
  path.rtt.seconds = stat.smoothed_rtt / NGTCP2_SECONDS;
  path.rtt.nanos = static_cast<std::uint32_t>(stat.smoothed_rtt % NGTCP2_SECONDS);
  out.paths.push_back(std::move(path));
  out.selected = 0;
  return out;
}

asio::awaitable<Result<QuicConnection>> QuicConnecting::handshake() {
  auto h = h_;
  auto& c = *h->conn;
  // Ready once the connection has left Handshaking, whether it is now Established or closed.
  auto ready = [&c] { return c.phase != Phase::Handshaking; };
  co_await wait_until(*h->core, c.waiters, ready);
  Locked lock(*h->core);
  if (c.phase != Phase::Established) co_return fail(fmt::format("the handshake failed: {}", detail::closed_text(c)));
  co_return QuicConnection(h);
}

Result<QuicConnecting> QuicAttempt::accept() {
  if (!h_) return fail("no connection attempt");
  Locked lock(*h_->core);
  auto& c = *h_->conn;
  if (!detail::is_open(c)) return fail(fmt::format("the connection attempt failed: {}", detail::closed_text(c)));
  // The handle moves on, so this attempt is empty afterwards. An attempt dropped without accept
  // releases its connection, which refuses it.
  return QuicConnecting(std::move(h_));
}

// ---- the endpoint

Result<QuicEndpoint> QuicEndpoint::bind(asio::any_io_executor ex, QuicSettings settings) {
  detail::global_tls_init();
  // Run the endpoint's I/O on the context itself, not on the caller's strand.
  if (auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>()) ex = strand->get_inner_executor();
  auto core = std::make_shared<EndpointCore>();
  core->ex = ex;
  core->settings = std::move(settings);
  auto& st = core->settings;
  Ed25519Seed seed{};
  // Without a configured key, a random seed gives this endpoint a new identity on every bind.
  if (st.secret_key()) {
    seed = *st.secret_key();
  } else {
    detail::random_fill(seed.data(), seed.size());
  }
  core->id = ed25519_public_key(seed);
  // The key presented in TLS can be set apart from the key derived from the seed; core->id stays
  // the derived one.
  auto presented = st.claimed_public_key.value_or(core->id);
  auto identity = detail::make_identity(core->identity, seed, presented);
  if (!identity) {
    secure_wipe(seed.data(), seed.size());
    return std::unexpected(identity.error());
  }
  // Reset tokens come from the key, so that after a restart the endpoint can
  // still tell a peer of an old connection at once that it is gone; retry
  // tokens need only live as long as this endpoint.
  {
    // The reset secret is the SHA-256 of this label followed by the seed.
    static constexpr char kLabel[] = "hoplark stateless reset";
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, sizeof kLabel - 1, reinterpret_cast<const std::uint8_t*>(kLabel));
    sha256_update(&ctx, seed.size(), seed.data());
    sha256_digest(&ctx, core->reset_secret.size(), core->reset_secret.data());
  }
  // The Retry secret is random, so tokens issued before a restart fail verification afterwards.
  detail::random_fill(core->secret.data(), core->secret.size());
  secure_wipe(seed.data(), seed.size());
  // The ALPN entries point into the strings of core->settings, which live as long as the core.
  for (auto& name : st.alpns()) {
    core->alpn_data.push_back(
        gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(name.data())), static_cast<unsigned>(name.size())});
  }

  auto open_socket = [&](const udp::endpoint& at) -> Result<std::shared_ptr<detail::SocketState>> {
    auto s = std::make_shared<detail::SocketState>(core->ex);
    std::error_code ec;
    s->socket.open(at.protocol(), ec);
    if (ec) return fail(fmt::format("opening a UDP socket failed: {}", ec.message()));
    // IPv6-only, so the IPv6 socket never takes traffic meant for the IPv4 socket.
    if (at.address().is_v6()) s->socket.set_option(asio::ip::v6_only(true), ec);
    s->socket.bind(at, ec);
    if (ec) return fail(fmt::format("binding {} failed: {}", at.address().to_string() + ":" + std::to_string(at.port()),
                                    ec.message()));
    s->socket.non_blocking(true, ec);
    if (ec) return fail(fmt::format("making the socket non-blocking failed: {}", ec.message()));
    // Errors setting the buffer sizes are ignored.
    s->socket.set_option(asio::socket_base::receive_buffer_size(detail::kSocketBufferBytes), ec);
    s->socket.set_option(asio::socket_base::send_buffer_size(detail::kSocketBufferBytes), ec);
    prepare_udp_socket(s->socket);
    s->local = s->socket.local_endpoint(ec);
    if (ec) return fail(fmt::format("reading the bound address failed: {}", ec.message()));
    return s;
  };

  // The IPv4 socket is required, and by default it binds to any address on a port the system
  // picks.
  auto v4 = open_socket(st.bind_v4().value_or(udp::endpoint(asio::ip::address_v4::any(), 0)));
  if (!v4) return std::unexpected(v4.error());
  core->sockets.push_back(*v4);
  if (st.bind_v6()) {
    auto v6 = open_socket(*st.bind_v6());
    if (!v6) return std::unexpected(v6.error());
    core->sockets.push_back(*v6);
  } else if (auto v6 = open_socket(udp::endpoint(asio::ip::address_v6::any(), 0))) {
    // Without an IPv6 address asked for, a system without IPv6 is fine.
    core->sockets.push_back(*v6);
  }
  {
    Locked lock(*core);
    // The receives start under the lock, the same way as their handlers run.
    for (auto& s : core->sockets) core->start_receive(s);
  }
  return QuicEndpoint(core);
}

EndpointId QuicEndpoint::id() const { return core_->id; }

const QuicSettings& QuicEndpoint::settings() const { return core_->settings; }

std::vector<udp::endpoint> QuicEndpoint::local_addresses() const {
  std::vector<udp::endpoint> out;
  for (auto& s : core_->sockets) out.push_back(s->local);
  return out;
}

asio::awaitable<std::optional<QuicAttempt>> QuicEndpoint::accept() {
  auto core = core_;
  for (;;) {
    {
      Locked lock(*core);
      // After close, callers get nullopt, even while connections are still queued.
      if (core->closing) co_return std::nullopt;
      if (!core->accept_queue.empty()) {
        auto c = core->accept_queue.front();
        core->accept_queue.pop_front();
        c->handed_out = true;
        co_return QuicAttempt(std::make_shared<ConnHandle>(core, c));
      }
    }
    auto ready = [&core] { return core->closing || !core->accept_queue.empty(); };
    co_await wait_until(*core, core->waiters, ready);
  }
}

asio::awaitable<Result<QuicConnection>> QuicEndpoint::connect(udp::endpoint address, EndpointId server) {
  auto core = core_;
  std::shared_ptr<ConnHandle> h;
  {
    Locked lock(*core);
    if (core->closing) co_return fail("the endpoint is closed");
    std::shared_ptr<detail::SocketState> socket;
    for (auto& s : core->sockets) {
      // The last socket of the address's family is used.
      if (s->local.protocol() == address.protocol()) socket = s;
    }
    if (!socket) co_return fail(fmt::format("no socket for {}", address.address().is_v6() ? "IPv6" : "IPv4"));
    ngtcp2_cid dcid;
    ngtcp2_cid scid;
    dcid.datalen = detail::kCidLen;
    scid.datalen = detail::kCidLen;
    // The first destination id is random and is never routed; the server answers to the client's
    // source id.
    detail::random_fill(dcid.data, detail::kCidLen);
    do {
      detail::random_fill(scid.data, detail::kCidLen);
    } while (core->routes.contains(detail::cid_key(scid)));
    auto made = core->new_conn(false, socket, address, dcid, scid, NGTCP2_PROTO_VER_V1, nullptr, nullptr, nullptr);
    if (!made) co_return std::unexpected(made.error());
    auto c = *made;
    c->expected_peer = server;
    c->handed_out = true;
    // The handle exists before the wait, so a cancelled connect still releases the connection.
    h = std::make_shared<ConnHandle>(core, c);
    // Sends the client's first Initial at once.
    core->write_loop(*c);
  }
  auto& c = *h->conn;
  auto ready = [&c] { return c.phase != Phase::Handshaking; };
  co_await wait_until(*core, c.waiters, ready);
  Locked lock(*core);
  if (c.phase != Phase::Established) co_return fail(fmt::format("the handshake failed: {}", detail::closed_text(c)));
  co_return QuicConnection(h);
}

asio::awaitable<void> QuicEndpoint::close() {
  auto core = core_;
  {
    Locked lock(*core);
    // Sets closing and wakes accept waiters. Every open connection is closed with an
    // EndpointClosed reason; connections already closing keep their own.
    core->closing = true;
    core->wake_endpoint();
    std::vector<std::shared_ptr<ConnState>> all(core->conns.begin(), core->conns.end());
    for (auto& c : all) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
      core->close_local(*c, ccerr, QuicCloseReason{QuicCloseReason::Kind::EndpointClosed, 0, {}});
    }
  }
  // Connections drain on their own timers; a drain that would outlast this
  // limit is cut short.
  auto drained = [&core] { return core->conns.empty(); };
  auto wait = wait_until(*core, core->waiters, drained);
  // Waits at most three seconds for every connection to drain. Whatever remains is then removed,
  // and the sockets are closed.
  co_await with_timeout(std::chrono::seconds(3), std::move(wait));
  Locked lock(*core);
  std::vector<std::shared_ptr<ConnState>> rest(core->conns.begin(), core->conns.end());
  for (auto& c : rest) core->remove(*c, QuicCloseReason{QuicCloseReason::Kind::EndpointClosed, 0, {}});
  core->close_all_sockets();
}

QuicStats QuicEndpoint::stats() const {
  // A snapshot taken under the lock; the values may change right after it is returned.
  Locked lock(*core_);
  QuicStats s;
  s.connections = core_->conns.size();
  s.handshaking = core_->handshaking;
  s.routes = core_->routes.size();
  s.buffered = core_->buffered;
  s.datagrams_in = core_->datagrams_in;
  s.dropped = core_->dropped;
  return s;
}

}  // namespace hoplark::host
