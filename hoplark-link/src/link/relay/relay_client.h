// A client of the relay server: looks address records up and publishes them
// over HTTPS, and keeps a WebSocket to the relay on which it proves its key
// and sends and receives datagrams. A client's calls come from tasks on one
// strand; one task may read while another sends.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "base/runtime.h"
#include "link/address/reach.h"
#include "link/identity/host_key.h"
#include "link/quic/quic.h"
#include "link/relay/relay_frames.h"
#include "link/relay/tls_stream.h"
#include "link/relay/websocket.h"

namespace hoplark::link {

// A relay and how to trust its certificate.
struct RelayTarget {
  Url url;
  TlsCredentials trust;
  std::chrono::milliseconds limit{10'000};
};

// Looks the id's record up: its bytes (not yet verified), nothing when the
// relay holds none, or an error.
asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>>> fetch_address_record(RelayTarget target,
                                                                                       EndpointId id);
// Stores a signed record; the relay's refusal text is the error.
asio::awaitable<Result<void>> publish_address_record(RelayTarget target, EndpointId id,
                                                     std::vector<std::uint8_t> record);

// For tests: ways for a client to prove its key wrongly.
enum class RelayProofFault { None, Skip, OtherKey, OtherConnection };

class RelayClient : public std::enable_shared_from_this<RelayClient> {
 public:
  // Connects, upgrades to a WebSocket and proves the key; fails with the
  // relay's refusal ("the relay refused: {}") when it does not accept. The
  // connection's silence is measured on `clock`.
  static asio::awaitable<Result<std::shared_ptr<RelayClient>>> connect(
      RelayTarget target, HostKey key, RelayProofFault fault = RelayProofFault::None,
      std::shared_ptr<const Clock> clock = system_clock());
  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;

  asio::awaitable<Result<void>> send(const RelayKey& peer, std::span<const std::uint8_t> datagram);
  // Datagrams already framed by `frame_datagram`, written at once (TLS
  // records of many datagrams instead of one each).
  asio::awaitable<Result<void>> send_framed(std::span<const std::uint8_t> frames);
  // Appends a datagram's frame for send_framed.
  void frame_datagram(std::vector<std::uint8_t>& out, const RelayKey& peer, std::span<const std::uint8_t> datagram);
  // Sends a message the relay is not meant to accept (tests of the relay).
  asio::awaitable<Result<void>> send_raw(WsOpcode op, std::span<const std::uint8_t> payload);
  // The relay's next frame (a datagram or a notice), or an error once the
  // connection has ended ("the relay closed: {}" with its close reason).
  asio::awaitable<Result<RelayFrame>> next();
  // Whether next() has a whole frame to give, or a whole record to read,
  // without waiting for the network.
  bool has_buffered_frame() const { return reader_.has_whole_frame() || tls_->has_whole_record(); }
  // Asks the relay for a pong. Like the pongs this client owes, the ping is
  // written beside the datagrams by a writer of its own and never awaited.
  void ping();
  // How long since bytes last came from the relay (since the connection's
  // start before any), on the connection's clock.
  std::chrono::nanoseconds silent_for() const { return clock_->mono_now() - last_heard_; }
  void close();
  bool closed() const { return closed_; }
  const Url& url() const { return url_; }
  // The address the connection reached the relay at.
  asio::ip::address remote_address() const;
  std::uint16_t max_datagram() const { return max_datagram_; }

 private:
  RelayClient(std::shared_ptr<TlsStream> tls, Url url, std::uint32_t seed, asio::any_io_executor ex,
              std::shared_ptr<const Clock> clock);
  std::uint32_t mask() { return static_cast<std::uint32_t>(rng_()); }
  // Control frames owed to the relay: at most one ping and one pong (the
  // answer to the latest ping only, as a flood of pings deserves) wait at a
  // time, so a relay that pings without end costs a few bytes, not a queue.
  void owe_control();
  void take_control(std::vector<std::uint8_t>& out);
  void take_control_locked(std::vector<std::uint8_t>& out);
  static asio::awaitable<void> write_control(std::shared_ptr<RelayClient> self);

  std::shared_ptr<TlsStream> tls_;
  asio::any_io_executor ex_;
  // Guards what is owed: the writer of control frames may run beside the
  // reader when the client's tasks are not on one strand.
  std::mutex control_mu_;
  std::mt19937 control_rng_;
  std::optional<std::vector<std::uint8_t>> pong_due_;
  bool ping_due_ = false;
  bool control_writing_ = false;
  std::atomic<bool> closed_{false};
  std::uint64_t pings_ = 0;
  std::shared_ptr<const Clock> clock_;
  MonoTime last_heard_;
  AsyncMutex write_lock_;
  Url url_;
  WsReader reader_;
  std::mt19937 rng_;
  std::uint16_t max_datagram_ = kMaxUdpPayload;
};

}  // namespace hoplark::link
