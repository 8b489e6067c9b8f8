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
#include <set>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "link/quic/quic.h"
#include "link/relay/tls_stream.h"
#include "relay/admission.h"
#include "relay/hub.h"

namespace hoplark::relay {

// What the record store holds and for how long. A host republishes its
// record every five minutes while it runs, so a record not renewed for three
// of those is taken to be gone.
//
// Below the total, the ids first published from one network are capped at
// each width a holder may have. A home is given a /56 or a /48 and runs a
// few hosts, an office's /56 or a site's /48 up to some hundreds; a
// provider's carrier-grade NAT puts many homes behind one IPv4 address and
// thousands behind a /24. The widest (a /48, a /24) holds a hundredth of
// the store, so that filling it takes a hundred networks. A renewal of a
// held id, which comes every five minutes, is never refused by these caps
// or by the rate: what a network holds it keeps, and a network at its cap
// still keeps its hosts.
struct RecordLimits {
  std::size_t max_records = 100'000;
  // Records held for ids first published from one source address (an IPv4
  // address or an IPv6 /64).
  std::size_t max_ids_per_source = 64;
  std::size_t max_ids_per_ipv6_56 = 256;
  std::size_t max_ids_per_ipv6_48 = 1'000;
  std::size_t max_ids_per_ipv4_24 = 1'000;
  // New ids from one site (an IPv6 /48, an IPv4 /24), a minute and at once.
  // The burst covers the hosts of a home or an office starting together; at
  // this rate a site's whole share comes back in about four minutes, within
  // one round of republishing, after the relay starts empty. A flood from
  // one site takes as long to reach its cap, and cannot churn through ids
  // faster than this.
  std::size_t new_ids_per_minute = 240;
  std::size_t new_ids_burst = 64;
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
  // And from one IPv6 /48, which spans 256 /56s: a fifth of the places, so
  // that filling the relay takes five sites.
  std::size_t max_connections_per_site = 2'000;
  // New connections admitted from one site (an IPv6 /48, an IPv4 /24): each
  // costs the relay a TLS handshake. A host opens one to stay connected and
  // one for every five-minute republishing; the burst lets the hosts of a
  // busy network come back together after the relay restarts.
  ArrivalRate new_connections_per_site{.per_second = 20, .burst = 200};
  // Connections the whole process may hold, the DNS service's among them;
  // none when it has no such limit.
  std::shared_ptr<DescriptorBudget> budget;
  std::chrono::milliseconds handshake_limit{10'000};
  // How long a connection may take over one whole request (its head and
  // body), or to prove its key after the upgrade.
  std::chrono::milliseconds request_limit{30'000};
  // A proven connection is pinged this often, and dropped once nothing at
  // all has come from it for `silent_limit`, at the stall watch's first
  // look after that (it looks eight times a `stall_limit`), whatever time
  // its next ping is due.
  std::chrono::milliseconds ping_interval{30'000};
  std::chrono::milliseconds silent_limit{90'000};
  // A connection is reset once its client's receive window has stayed
  // closed for this long while something waits for it (in the relay's
  // queue, in the TLS stream, or unsent in the system's buffer), before the
  // upgrade as after it (checked eight times a limit): a client that asks
  // or answers pings but never reads holds its answers, its queue and the
  // system's buffers no longer. Bytes sent and not yet acknowledged wait
  // for the path, not the client, and so does what waits behind them: a
  // client whose path goes dark (its system resends what is in flight and
  // holds the relay's pings and datagrams unsent) is kept up to the silence
  // limit, as a silent one is, and then closed. A dark path is silent both
  // ways: a client still heard from, before and after what is in flight is
  // sent to it again, that acknowledges none of it is reset at this limit
  // as one that stops reading is. Progress is any byte the
  // client acknowledges, and the relay hears of one only while the client's
  // receive window is open. A client that reads slowly stays as long as it
  // reads before its window closes; once it has closed, its system opens it
  // again only when the client has read a segment and more (on Linux, a
  // sixteenth of its receive buffer), and otherwise the relay hears of it
  // only at its system's probes of the closed window, which back off past
  // ten seconds: a client that reads a little every few seconds into a
  // closed window is closed.
  std::chrono::milliseconds stall_limit{10'000};
  // What the system may hold unsent for a connection: the rest waits in the
  // relay's own queue, against its budget.
  std::size_t unsent_in_system = 16 * 1024;
  // The relay's one clock (tests drive one of their own): silence, write
  // progress, the hub's sending rate, the records' lifetimes and the rates
  // of new ids and connections are measured on its monotonic time, and
  // record stamps are checked against its wall time.
  std::shared_ptr<const hoplark::Clock> clock = system_clock();
};

// The stored address records, one per endpoint id, each living for the
// store's lifetime after it was last stored.
class RecordStore {
 public:
  explicit RecordStore(RecordLimits limits);
  // Stores a record for `id` sent from `from` when it verifies, is stamped
  // neither too far ahead nor too long ago, and is newer than the one held,
  // and, for an id not held, when the caps and the rate of `from`'s networks
  // allow: an error text (and the HTTP status to answer) otherwise.
  struct Refusal {
    int status;
    std::string text;
  };
  std::optional<Refusal> put(const link::EndpointId& id, std::vector<std::uint8_t> bytes, std::uint64_t now_ms,
                             MonoTime now, const asio::ip::address& from);
  const std::vector<std::uint8_t>* get(const link::EndpointId& id, MonoTime now);
  std::size_t size() const { return records_.size(); }

 private:
  struct Held {
    std::vector<std::uint8_t> bytes;
    MonoTime expires;
    // Where the id was first published from, for the counts it is in.
    asio::ip::address from;
  };
  // Drops every record whose time is up.
  void expire(MonoTime now);
  void drop(std::map<link::EndpointId, Held>::iterator it);

  RecordLimits limits_;
  std::map<link::EndpointId, Held> records_;
  std::set<std::pair<MonoTime, link::EndpointId>> by_expiry_;
  // Ids held per source, per network (an IPv6 /56, an IPv4 /24) and per
  // IPv6 /48.
  std::map<std::string, std::size_t> per_source_;
  std::map<std::string, std::size_t> per_network_;
  std::map<std::string, std::size_t> per_site_;
  ArrivalLimit new_ids_;
};

// Whether the relay's limits can hold together: the floors of every allowed
// connection leave room in the queue budget, no share is more than that
// room or a source's more than its site's, and a queue's floor is within its
// limit. The relay refuses to start with limits that cannot.
Result<void> check_options(const RelayServerOptions& options);

class RelayServer {
 public:
  // Listens (port 0 takes a free one) and serves on `io`, once its options
  // pass `check_options`.
  static Result<std::shared_ptr<RelayServer>> start(asio::io_context& io, RelayServerOptions options);
  ~RelayServer();

  std::uint16_t port() const;
  // Stops listening and ends every connection; safe from any thread.
  void stop();
  // Read on the relay's thread only.
  const Hub& hub() const { return hub_; }
  // The record held for an id, or none; on the relay's thread only (the
  // DNS service answers from it there). A record past its lifetime is gone.
  const std::vector<std::uint8_t>* record(const link::EndpointId& id) {
    return records_.get(id, options_.clock->mono_now());
  }
  const RecordStore& records() const { return records_; }
  // Connections accepted and not yet ended.
  std::size_t connections() const;
  // Connections closed because their writes made no progress; on the
  // relay's thread only.
  std::uint64_t stalled() const;
  // How many times the write watch has looked at every connection: a test
  // that moves the relay's clock waits for a look to know what it saw.
  std::uint64_t watched() const;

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
