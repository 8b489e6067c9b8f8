// Inside the endpoint: the state of one QUIC connection (its ngtcp2
// connection, TLS session, streams and timer) and the values both the
// endpoint and its connections use. Everything here is guarded by the
// endpoint's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "base/wait_list.h"
#include "link/address/reach.h"
#include "link/paths/path_agent.h"
#include "link/quic/quic.h"

namespace hoplark::link::detail {

inline constexpr std::size_t kCidLen = 18;
// One send call's packets: the kernels' segment limit, and a total under
// the largest datagram (65,507 bytes over IPv4) that the call stands for.
inline constexpr std::size_t kMaxBatchSegments = 64;
inline constexpr std::size_t kMaxBatchBytes = 65'000;
// Bytes a stream takes from its writer before the packets have carried them.
inline constexpr std::uint64_t kUnsentLimit = 1 << 20;

ngtcp2_tstamp now_ts();
// A connection id as the key of the endpoint's routes.
std::string cid_key(const std::uint8_t* data, std::size_t len);
inline std::string cid_key(const ngtcp2_cid& cid) {
  return cid_key(cid.data, cid.datalen);
}
ngtcp2_addr to_ngtcp2(const asio::ip::udp::endpoint& ep);
asio::ip::udp::endpoint from_ngtcp2(const ngtcp2_addr& a);

struct EndpointCore;
struct SocketState;

// The sending half of a stream: the bytes its writer handed over that the
// peer has not acknowledged yet, and how far the stream got. Wiped as they
// go: a phone's side sends its passwords and typed text through here.
struct SendBuffer {
  std::deque<WipingBytes> chunks;
  std::uint64_t base = 0;      // stream offset of chunks.front()[0]
  std::uint64_t acked = 0;     // every byte before this offset was acknowledged
  std::uint64_t sent = 0;      // every byte before this offset was put in a packet
  std::uint64_t end = 0;       // the offset after the last byte handed over
  bool fin_requested = false;  // the writer finished the stream
  bool fin_sent = false;       // a packet carried the stream's end
  bool fin_with_data = false;  // ... in the same frame as its last bytes
  bool fin_acked = false;      // the peer acknowledged the stream's end
  bool stopped = false;        // the peer stopped the stream; nothing more goes out
  bool blocked = false;        // out of flow-control credit during the current write burst
};

// The receiving half of a stream: bytes in stream order not read yet. A
// phone's stream carries unlock passwords and typed text, so its chunks are
// wiped when read, reset or dropped with the connection.
struct RecvBuffer {
  std::deque<WipingBytes> chunks;
  std::size_t front_pos = 0;  // bytes of chunks.front() already read
  std::size_t buffered = 0;
  bool fin = false;    // the peer ended the stream; what is buffered is all
  bool reset = false;  // the peer reset the stream
  std::uint64_t reset_code = 0;
  bool end_read = false;  // the reader was given the end (or the reset)
};

struct StreamState {
  SendBuffer tx;
  RecvBuffer rx;
  bool closed = false;  // ngtcp2 is done with both halves
};

enum class Phase {
  Handshaking,  // keys being agreed; the peer is not proved yet
  Established,  // the handshake is complete
  Closing,      // this side sent its close; it answers late packets with it
  Draining,     // the peer closed; this side stays silent for a while
  Gone,         // removed from the endpoint, ngtcp2 state freed
};

// One connection. Callbacks from ngtcp2 only record what happened; the code
// that called into ngtcp2 acts on it afterwards.
struct ConnState : std::enable_shared_from_this<ConnState> {
  ConnState(EndpointCore& c, asio::any_io_executor ex, bool server);
  ~ConnState();

  // Creates the ngtcp2 connection and its TLS session. For a server:
  // `retried` is the Initial that carried a valid Retry token (or null),
  // `odcid` the client's first destination id and `client_dcid` the
  // destination id of the Initial being answered.
  Result<void> start(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, std::uint32_t version,
                     const ngtcp2_pkt_hd* retried, const ngtcp2_cid* odcid, const ngtcp2_cid* client_dcid);
  // Hands one datagram to ngtcp2 and follows the peer to the address it came
  // from; ngtcp2's error code, or 0.
  int read_packet(const asio::ip::udp::endpoint& from, const std::uint8_t* data, std::size_t len);
  // Sends what ngtcp2 has to send (acknowledgements, stream data): the
  // whole flight the congestion window allows, or a paced burst of it on a
  // path with a longer round trip; then arms the timer.
  void write_loop();
  // write_loop's steps. How many packets one call may send: a paced burst,
  // or the whole flight where nothing is paced.
  std::size_t flight_limit(const ngtcp2_conn_stat& stat) const;
  // The waiting path messages, each in a packet of its own; false when the
  // connection was closed on an error.
  bool write_datagrams(ngtcp2_tstamp ts, std::size_t& packets);
  // The stream with data or a FIN to send that is neither stopped nor
  // blocked (its id in `sid`), or null when only ngtcp2's own frames wait.
  StreamState* next_sending_stream(std::int64_t& sid);
  // Stream data and ngtcp2's frames, batched, until `max_packets` in all or
  // nothing is left; false when the connection was closed on an error.
  bool write_stream_packets(ngtcp2_tstamp ts, std::size_t max_packets, std::size_t& packets, bool& wrote_stream_data);
  // Sends packets of `segment` bytes (the last may be shorter; 0: one
  // packet) in as few calls as the socket allows; false when the socket had
  // no room (what it did not take waits in `blocked`).
  bool send_packets(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> bytes, std::size_t segment);
  // Sends what waited for room first; false while the socket still has none.
  bool send_blocked();
  // Asks for on_timer at `at` (UINT64_MAX: never). The system's timer is
  // moved only when the deadline comes earlier than it is set for.
  void arm_timer(ngtcp2_tstamp at);
  void set_timer(ngtcp2_tstamp at);
  void on_timer();
  bool is_open() const { return phase == Phase::Handshaking || phase == Phase::Established; }
  // The search for a direct path of a relayed connection (quic_paths.cpp):
  // started once its handshake is complete; checks sent as the agent says;
  // packets to the peer over the relay, the direct path or both.
  void start_paths();
  void run_paths();
  ngtcp2_tstamp path_wake() const;
  // Sends a packet for the relayed peer at `to`; false when the relay had no room.
  bool send_routed(const asio::ip::udp::endpoint& to, const std::uint8_t* data, std::size_t len);
  void queue_candidates();
  // The close reason's text, for errors of operations on a closed connection.
  std::string closed_text() const;

  StreamState* find_stream(std::int64_t id);
  // Forgets a stream that ngtcp2 closed once its reader has been given its
  // end. (A reset stream is kept, so that its reader keeps learning of the
  // reset, until the connection goes.)
  void erase_if_done(std::int64_t id);
  void erase_closed_streams();

  EndpointCore& core;
  const bool is_server;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  std::shared_ptr<SocketState> socket;
  asio::ip::udp::endpoint remote;   // where the peer is now; it may move
  std::vector<std::string> routes;  // the connection ids the endpoint routes here
  Phase phase = Phase::Handshaking;
  // The handshake is complete: on a server TLS has checked the client's
  // proof of its key, on a client the server has confirmed the handshake.
  bool handshake_complete = false;
  // Counted in the endpoint's number of handshakes under way.
  bool counted_as_handshaking = false;
  // The random source failed inside ngtcp2: the connection cannot go on.
  bool random_failed = false;
  // A callback changed what a waiting task may wait for: wake the waiters
  // once the call into ngtcp2 returns.
  bool wake_waiters = false;
  // In the endpoint's list of connections to write to after the current
  // batch of datagrams.
  bool write_queued = false;
  std::optional<EndpointId> expected_peer;  // a client's pinned server key
  std::optional<EndpointId> peer_id;        // the key the peer proved
  std::optional<QuicCloseReason> close_reason;
  std::vector<std::uint8_t> close_packet;  // this side's close, repeated while Closing
  std::uint64_t closing_received = 0;      // packets that came while Closing
  std::uint64_t next_close_resend = 1;     // the packet count that gets the close again
  ngtcp2_tstamp drain_deadline = 0;        // when Closing or Draining ends
  std::map<std::int64_t, StreamState> streams;
  std::deque<std::int64_t> incoming_bidi;  // streams the peer opened, not accepted yet
  std::vector<std::int64_t> just_closed;   // streams ngtcp2 closed during the current call
  asio::steady_timer timer;
  ngtcp2_tstamp armed = UINT64_MAX;   // when the timer fires; UINT64_MAX: not armed
  ngtcp2_tstamp wanted = UINT64_MAX;  // when on_timer is due; the timer may fire before
  // Packets the socket had no room for, sent first when it has.
  struct Blocked {
    asio::ip::udp::endpoint to;
    std::vector<std::uint8_t> bytes;
    std::size_t segment = 0;
  };
  std::deque<Blocked> blocked;
  hoplark::detail::WaitList waiters;
  std::unique_ptr<PathAgent> path_agent;
  // DATAGRAM frames to send (our candidates); a lost one is sent again.
  std::deque<std::vector<std::uint8_t>> datagrams_out;
  bool candidates_lost = false;
  // The peer's candidates that came before our handshake was complete.
  std::optional<CandidateList> early_candidates;
  // A client connection to an address-discovery service (kDiscoveryAlpn).
  bool discovery = false;
  // An address-discovery service's connection: the peer address it told last.
  std::optional<asio::ip::udp::endpoint> told;
};

}  // namespace hoplark::link::detail
