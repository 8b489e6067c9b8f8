// A test phone: the phone's side of the link for tests, demos and
// benchmarks. It connects to a host id at an address, opens the one stream,
// sends bytes and lines, reads what the host writes and learns how the host
// closed the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "base/ed25519.h"
#include "base/error.h"
#include "link/quic/quic.h"
#include "link/relay/address_discovery.h"
#include "link/relay/relay_link.h"
#include "phone/host_stream.h"

namespace hoplark::phone {

struct PhoneOptions {
  // The phone's own key; a random one when absent.
  std::optional<Ed25519Seed> key;
  // Where the phone's endpoint binds; any port on the host address's family
  // (loopback for a loopback host) when absent.
  std::optional<asio::ip::udp::endpoint> bind;
  std::vector<std::string> alpns{"hoplark/1"};
  // Present someone else's public key without its secret (tests only).
  std::optional<link::EndpointId> claimed_key;
  // Keep a relayed connection on the relay instead of looking for a direct path.
  bool relay_only = false;
  // How connect_by_id looks the host up: over HTTPS on the relays unless
  // told otherwise (through DNS too, or through DNS alone).
  link::AddressLookupSettings lookup = https_lookup();
  // Where the lookup's refusals are told; nowhere when empty.
  std::function<void(const std::string&)> log;

  static link::AddressLookupSettings https_lookup() {
    link::AddressLookupSettings s;
    s.https = true;
    return s;
  }
};

struct PhoneStats {
  std::chrono::nanoseconds connect_time{0};
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t lines_sent = 0;
  std::uint64_t frames = 0;
  std::uint64_t video_frames = 0;
  std::uint64_t events = 0;
};

class TestPhone {
 public:
  static asio::awaitable<Result<std::shared_ptr<TestPhone>>> connect(link::EndpointId host_id,
                                                                     asio::ip::udp::endpoint address,
                                                                     PhoneOptions options);
  // Knowing only the host's id: looks its address record up as the options
  // say (on the relays over HTTPS, through DNS, or both), takes the newest
  // validly signed one and connects through the relay it names (trusted like
  // the lookup's relays, which are also its address-discovery services).
  static asio::awaitable<Result<std::shared_ptr<TestPhone>>> connect_by_id(link::EndpointId host_id,
                                                                           std::vector<link::RelayTarget> lookup,
                                                                           PhoneOptions options);
  TestPhone(const TestPhone&) = delete;
  TestPhone& operator=(const TestPhone&) = delete;
  ~TestPhone();

  link::EndpointId id() const { return endpoint_.id(); }
  std::string id_text() const { return key_text(endpoint_.id()); }

  // Writes all the bytes to the stream (the host sees the stream with the first).
  asio::awaitable<Result<void>> send(std::span<const std::uint8_t> bytes);
  // Writes the line and a line feed.
  asio::awaitable<Result<void>> send_line(std::string_view line);
  // The next 1..max bytes from the host; empty at the end of the stream.
  asio::awaitable<Result<std::vector<std::uint8_t>>> read_some(std::size_t max = 65536);
  // Exactly n bytes, or fewer when the stream ended first.
  asio::awaitable<Result<std::vector<std::uint8_t>>> read_exact(std::size_t n);
  // Everything until the end of the stream.
  asio::awaitable<Result<std::vector<std::uint8_t>>> read_to_end();
  // The host's next frame; nullopt at the end of the stream. A frame cut
  // off by the stream's end, or over the size limit, is an error.
  asio::awaitable<Result<std::optional<HostFrame>>> read_frame();
  // Ends the phone's sending half.
  Result<void> finish();
  void close(std::uint64_t code, std::string_view reason);
  // Waits until the connection has ended and says how.
  asio::awaitable<link::QuicCloseReason> closed();
  std::optional<link::QuicCloseReason> close_reason() const { return connection_.close_reason(); }
  // Closes the phone's endpoint (and with it the connection).
  asio::awaitable<void> shutdown();

  const PhoneStats& stats() const { return stats_; }
  const link::QuicConnection& connection() const { return connection_; }

 private:
  TestPhone(link::QuicEndpoint endpoint, link::QuicConnection connection, link::QuicStream stream)
      : endpoint_(std::move(endpoint)), connection_(std::move(connection)), stream_(std::move(stream)) {}

  link::QuicEndpoint endpoint_;
  std::shared_ptr<link::RelayLink> relays_;
  std::shared_ptr<link::AddressDiscovery> discovery_;
  link::QuicConnection connection_;
  link::QuicStream stream_;
  std::vector<std::uint8_t> pending_;
  FrameSplitter frames_;
  bool ended_ = false;
  PhoneStats stats_;
};

}  // namespace hoplark::phone
