// The relay server: HTTPS on one TCP port. It stores and serves address
// records under /v1/records/<id>, and upgrades /v1/relay to a WebSocket on
// which a client proves its key and exchanges datagrams with other clients.
// Everything runs on the one thread that runs the io_context.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "base/error.h"
#include "link/quic/quic.h"
#include "link/relay/tls_stream.h"
#include "relay/hub.h"

namespace hoplark::relay {

struct RelayServerOptions {
  asio::ip::tcp::endpoint listen;
  link::TlsCredentials credentials;
  RelayLimits limits;
  std::size_t max_records = 100'000;
  std::chrono::milliseconds handshake_limit{10'000};
  // How long a connection may take to send a request head, or to prove its
  // key after the upgrade.
  std::chrono::milliseconds request_limit{30'000};
  // Milliseconds since 1970, for record stamps (tests set it).
  std::function<std::uint64_t()> now_ms;
};

// The stored address records, one per endpoint id.
class RecordStore {
 public:
  explicit RecordStore(std::size_t max) : max_(max) {}
  // Stores a record for `id` when it verifies and is newer than the one
  // held: an error text (and the HTTP status to answer) otherwise.
  struct Refusal {
    int status;
    std::string text;
  };
  std::optional<Refusal> put(const link::EndpointId& id, std::vector<std::uint8_t> bytes, std::uint64_t now_ms);
  const std::vector<std::uint8_t>* get(const link::EndpointId& id) const;

 private:
  std::size_t max_;
  std::map<link::EndpointId, std::vector<std::uint8_t>> records_;
};

class RelayServer {
 public:
  // Listens (port 0 takes a free one) and serves on `io`.
  static Result<std::shared_ptr<RelayServer>> start(asio::io_context& io, RelayServerOptions options);
  ~RelayServer();

  std::uint16_t port() const;
  // Stops listening and ends every connection; safe from any thread.
  void stop();
  // Read on the relay's thread only.
  const Hub& hub() const { return hub_; }
  // The record held for an id, or none; on the relay's thread only (the
  // DNS service answers from it there).
  const std::vector<std::uint8_t>* record(const link::EndpointId& id) const { return records_.get(id); }

  struct State;

 private:
  RelayServer(asio::io_context& io, RelayServerOptions options);

  asio::io_context& io_;
  RelayServerOptions options_;
  Hub hub_;
  RecordStore records_;
  std::shared_ptr<State> state_;
  friend struct Connection;
};

}  // namespace hoplark::relay
