// The relay server: HTTPS on one TCP port. It stores and serves address
// records under /v1/records/<id>, and upgrades /v1/relay to a WebSocket on
// which a client proves its key and exchanges datagrams with other clients.
// Everything runs on the one thread that runs the io_context.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "base/error.h"
#include "link/quic/quic.h"
#include "link/relay/tls_stream.h"
#include "relay/admission.h"
#include "relay/hub.h"

namespace hoplark::relay {

// What the record store holds and for how long. A host republishes its
// record every five minutes while it runs, so a record not renewed for three
// of those is taken to be gone.
struct RecordLimits {
  std::size_t max_records = 100'000;
  // Records held for ids first published from one source address (an IPv4
  // address or an IPv6 /64): one address cannot fill the store, while many
  // hosts behind one carrier-grade NAT still fit.
  std::size_t max_ids_per_source = 64;
  // How long a record lives after it was last stored, and how old its stamp
  // may be when it arrives.
  std::chrono::milliseconds lifetime{15 * 60'000};
};

struct RelayServerOptions {
  asio::ip::tcp::endpoint listen;
  link::TlsCredentials credentials;
  RelayLimits limits;
  RecordLimits records;
  // Connections held at once, in all and from one source address; those
  // past either are closed as they are accepted. The program keeps the first
  // below its descriptor limit. One IPv4 address may be a carrier's NAT in
  // front of many homes, so its share is not small.
  std::size_t max_connections = 10'000;
  std::size_t max_connections_per_source = 256;
  // And from one network (an IPv4 /24, an IPv6 /56), which may hold a few
  // such addresses.
  std::size_t max_connections_per_network = 1024;
  // Connections the whole process may hold, the DNS service's among them;
  // none when it has no such limit.
  std::shared_ptr<DescriptorBudget> budget;
  std::chrono::milliseconds handshake_limit{10'000};
  // How long a connection may take over one whole request (its head and
  // body), or to prove its key after the upgrade.
  std::chrono::milliseconds request_limit{30'000};
  // A proven connection is pinged this often, and dropped once nothing at
  // all has come from it for `silent_limit`.
  std::chrono::milliseconds ping_interval{30'000};
  std::chrono::milliseconds silent_limit{90'000};
  // A proven connection whose oldest queued bytes have waited this long for
  // its client to take them is closed (checked at most eight times a limit):
  // a client that answers pings but never reads holds its queue no longer.
  std::chrono::milliseconds stall_limit{10'000};
  // Milliseconds since 1970, for record stamps (tests set it).
  std::function<std::uint64_t()> now_ms;
};

// The stored address records, one per endpoint id, each living for the
// store's lifetime after it was last stored.
class RecordStore {
 public:
  explicit RecordStore(RecordLimits limits) : limits_(limits) {}
  // Stores a record for `id` from `source` when it verifies, is stamped
  // neither too far ahead nor too long ago, and is newer than the one held:
  // an error text (and the HTTP status to answer) otherwise.
  struct Refusal {
    int status;
    std::string text;
  };
  std::optional<Refusal> put(const link::EndpointId& id, std::vector<std::uint8_t> bytes, std::uint64_t now_ms,
                             Clock::time_point now, const std::string& source);
  const std::vector<std::uint8_t>* get(const link::EndpointId& id, Clock::time_point now);
  std::size_t size() const { return records_.size(); }

 private:
  struct Held {
    std::vector<std::uint8_t> bytes;
    Clock::time_point expires;
    std::string source;
  };
  // Drops every record whose time is up.
  void expire(Clock::time_point now);
  void drop(std::map<link::EndpointId, Held>::iterator it);

  RecordLimits limits_;
  std::map<link::EndpointId, Held> records_;
  std::set<std::pair<Clock::time_point, link::EndpointId>> by_expiry_;
  std::map<std::string, std::size_t> per_source_;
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
  // DNS service answers from it there). A record past its lifetime is gone.
  const std::vector<std::uint8_t>* record(const link::EndpointId& id) { return records_.get(id, Clock::now()); }
  const RecordStore& records() const { return records_; }
  // Connections accepted and not yet ended.
  std::size_t connections() const;
  // Connections closed because their queue stalled; on the relay's thread
  // only.
  std::uint64_t stalled() const;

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
