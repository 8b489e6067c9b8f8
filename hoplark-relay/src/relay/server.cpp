#include "relay/server.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <tuple>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "base/bytes.h"
#include "base/runtime.h"
#include "link/address/address_record.h"
#include "link/relay/http_head.h"
#include "link/relay/websocket.h"
#include "relay/tcp_sending.h"
#include "relay/write_watch.h"

namespace hoplark::relay {
namespace {

using asio::ip::tcp;
using link::TlsStream;
// What the relay decides by time (silence, write progress, rates, record
// lifetimes and stamps) it reads from its options' clock, which a test may
// drive. A deadline it only sleeps on with an Asio timer (a request's,
// pings' and the stall watch's pacing) stays on the steady clock of Asio's
// timers, which a test's clock could not wake.
using Steady = std::chrono::steady_clock;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::string_view kRecordsPath = "/v1/records/";
constexpr std::string_view kRelayPath = "/v1/relay";
// A WebSocket message may be larger than any relay frame, so that an
// oversize datagram is answered with a limit notice rather than a close.
constexpr std::size_t kWsMessageMax = 4096;
constexpr std::uint8_t kSendTag = 3;
constexpr std::size_t kKeySize = std::tuple_size_v<link::RelayKey>;

std::optional<link::EndpointId> id_of_path(std::string_view rest) {
  if (rest.size() != 64) return std::nullopt;
  for (char c : rest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  auto bytes = parse_hex(rest);
  link::EndpointId id{};
  std::copy(bytes->begin(), bytes->end(), id.begin());
  return id;
}

std::vector<std::uint8_t> response(int status, std::string_view reason, std::string_view body,
                                   std::vector<std::string> extra = {}) {
  if (!body.empty())
    extra.push_back(status == 200 ? "Content-Type: application/octet-stream"
                                  : "Content-Type: text/plain; charset=utf-8");
  extra.push_back("Cache-Control: no-store");
  auto head = link::http_response_head(status, reason, body.size(), extra);
  std::vector<std::uint8_t> out(head.begin(), head.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Header lists are built outside the coroutines: g++ 12 cannot compile a
// braced list of texts in a coroutine.
std::vector<std::string> no_fields() {
  return {};
}
std::vector<std::string> closing(std::string more = {}) {
  std::vector<std::string> out{"Connection: close"};
  if (!more.empty()) out.push_back(std::move(more));
  return out;
}
std::vector<std::string> upgrade_fields(std::string accept) {
  return {"Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Accept: " + accept};
}

std::string_view reason_of(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Content Too Large";
    case 426:
      return "Upgrade Required";
    case 429:
      return "Too Many Requests";
    case 507:
      return "Insufficient Storage";
  }
  return "Error";
}

void count_out(std::map<std::string, std::size_t>& counts, const std::string& key) {
  auto it = counts.find(key);
  if (it != counts.end() && --it->second == 0) counts.erase(it);
}

bool at_cap(const std::map<std::string, std::size_t>& counts, const std::string& key, std::size_t cap) {
  auto it = counts.find(key);
  return it != counts.end() && it->second >= cap;
}

bool is_v4(const asio::ip::address& a) {
  return a.is_v4() || a.to_v6().is_v4_mapped();
}

}  // namespace

RecordStore::RecordStore(RecordLimits limits)
    : limits_(limits),
      new_ids_({.per_second = static_cast<double>(limits.new_ids_per_minute) / 60, .burst = limits.new_ids_burst}) {}

void RecordStore::drop(std::map<link::EndpointId, Held>::iterator it) {
  by_expiry_.erase({it->second.expires, it->first});
  const auto& from = it->second.from;
  count_out(per_source_, source_of(from));
  count_out(per_network_, network_of(from));
  if (!is_v4(from)) count_out(per_site_, site_of(from));
  records_.erase(it);
}

void RecordStore::expire(MonoTime now) {
  while (!by_expiry_.empty() && by_expiry_.begin()->first <= now) drop(records_.find(by_expiry_.begin()->second));
}

std::optional<RecordStore::Refusal> RecordStore::put(const link::EndpointId& id, std::vector<std::uint8_t> bytes,
                                                     std::uint64_t now_ms, MonoTime now,
                                                     const asio::ip::address& from) {
  expire(now);
  auto rec = link::verify_address_record(bytes, id, now_ms);
  if (!rec) {
    int status = rec.error().to_string() == "an address record signed by another key" ? 403 : 400;
    return Refusal{status, rec.error().to_string()};
  }
  // A record older than the store would keep it is one captured earlier and
  // played back: its host would have stamped a newer one since.
  auto oldest = static_cast<std::uint64_t>(limits_.lifetime.count());
  if (now_ms > oldest && rec->stamp_ms < now_ms - oldest) return Refusal{400, "an address record stamped too long ago"};
  auto until = now + limits_.lifetime;
  auto it = records_.find(id);
  if (it != records_.end()) {
    auto c = link::compare_address_records(it->second.bytes, bytes);
    if (c == link::RecordReplace::Older) return Refusal{409, "an address record not newer than the one held"};
    it->second.bytes = std::move(bytes);
    by_expiry_.erase({it->second.expires, id});
    it->second.expires = until;
    by_expiry_.insert({until, id});
    return std::nullopt;
  }
  auto source = source_of(from), network = network_of(from), site = site_of(from);
  bool v4 = is_v4(from);
  if (at_cap(per_source_, source, limits_.max_ids_per_source))
    return Refusal{429, "too many address records from one address"};
  if (at_cap(per_network_, network, v4 ? limits_.max_ids_per_ipv4_24 : limits_.max_ids_per_ipv6_56) ||
      (!v4 && at_cap(per_site_, site, limits_.max_ids_per_ipv6_48)))
    return Refusal{429, "too many address records from one network"};
  if (records_.size() >= limits_.max_records) return Refusal{507, "the relay holds too many records"};
  if (!new_ids_.take(site, now)) return Refusal{429, "new address records from one network are coming too fast"};
  records_.emplace(id, Held{std::move(bytes), until, from});
  by_expiry_.insert({until, id});
  ++per_source_[source];
  ++per_network_[network];
  if (!v4) ++per_site_[site];
  return std::nullopt;
}

const std::vector<std::uint8_t>* RecordStore::get(const link::EndpointId& id, MonoTime now) {
  expire(now);
  auto it = records_.find(id);
  return it == records_.end() ? nullptr : &it->second.bytes;
}

struct RelayServer::State {
  explicit State(asio::io_context& io) : acceptor(io) {}
  tcp::acceptor acceptor;
  bool stopped = false;
  std::uint64_t next = 1;
  // What stop() must end: each connection's stream and its writer's wake;
  // and once it relays, its outbox, and what the watch reads of its
  // client's silence and ends it by. The stall watch keeps, for each, what
  // it made of its writes and when they last made progress.
  struct Tracked {
    std::weak_ptr<link::TlsStream> stream{};
    std::function<void()> wake{};
    std::weak_ptr<Outbox> out{};
    std::shared_ptr<const MonoTime> heard{};
    std::shared_ptr<bool> done{};
    WriteWatch writes{};
    MonoTime progress{};
  };
  std::map<std::uint64_t, Tracked> live;
  std::shared_ptr<asio::steady_timer> stall_timer;
  std::uint64_t stalled = 0;
  std::uint64_t watched = 0;
  // Accepted connections, in all and by source, from accept to close.
  std::shared_ptr<ConnectionLimits> limits;
};

// One client connection: HTTP requests until it upgrades to the relay.
struct Connection : std::enable_shared_from_this<Connection> {
  Connection(std::shared_ptr<RelayServer> s, std::shared_ptr<link::TlsStream> t)
      : server(std::move(s)), tls(std::move(t)) {}
  std::shared_ptr<RelayServer> server;
  std::shared_ptr<link::TlsStream> tls;
  std::string pending;  // bytes read beyond what was used
  std::uint64_t tracked = 0;
  asio::ip::address from;

  // Reads more of the client's bytes, as long as `deadline` allows: a
  // request must be whole by then, however its bytes trickle in.
  asio::awaitable<Result<bool>> read_more(Steady::time_point deadline) {
    // Requests are small, and this buffer lives in the frame for as long as
    // an idle client waits: the TLS session keeps the rest of a record.
    std::array<std::uint8_t, 4096> buf;
    auto now = Steady::now();
    if (now >= deadline) co_return fail("the client was silent too long");
    auto r = co_await with_timeout(deadline - now, tls->read_some(buf));
    if (!r) co_return fail("the client was silent too long");
    if (!*r) co_return std::unexpected(r->error());
    if (**r == 0) co_return false;
    pending.append(reinterpret_cast<const char*>(buf.data()), **r);
    co_return true;
  }

  asio::awaitable<void> answer(int status, std::string body, std::vector<std::string> extra) {
    auto bytes = response(status, reason_of(status), body, std::move(extra));
    (void)co_await tls->write_all(bytes);
  }

  asio::awaitable<void> run() {
    for (;;) {
      auto deadline = Steady::now() + server->options_.request_limit;
      auto head = co_await next_head(deadline);
      if (!head) co_return;
      auto length = head->content_length();
      if (!length) {
        co_await answer(400, length.error().to_string(), closing());
        co_return;
      }
      if (head->target == kRelayPath) {
        co_await relay(*head);
        co_return;
      }
      if (!co_await record(*head, *length, deadline)) co_return;
      if (head->has_token("connection", "close")) co_return;
    }
  }

  // The next request's head, whole by `deadline`; none once the connection
  // ends, or after a head that is no HTTP request has been answered.
  asio::awaitable<std::optional<link::HttpHead>> next_head(Steady::time_point deadline) {
    std::optional<std::size_t> end;
    for (;;) {
      auto found = link::find_http_head_end(pending);
      if (!found) {
        co_await answer(400, found.error().to_string(), closing());
        co_return std::nullopt;
      }
      if ((end = *found)) break;
      auto more = co_await read_more(deadline);
      if (!more || !*more) co_return std::nullopt;
    }
    auto head = link::parse_http_request(std::string_view(pending).substr(0, *end));
    pending.erase(0, *end);
    if (!head) {
      co_await answer(400, head.error().to_string(), closing());
      co_return std::nullopt;
    }
    co_return std::move(*head);
  }

  // Looks up or stores an id's record, its body (of `length` bytes) whole by
  // `deadline`; false when the connection ends with the answer.
  asio::awaitable<bool> record(const link::HttpHead& head, std::size_t length, Steady::time_point deadline) {
    if (!head.target.starts_with(kRecordsPath)) {
      co_await answer(404, std::string("nothing here"), closing());
      co_return false;
    }
    auto id = id_of_path(std::string_view(head.target).substr(kRecordsPath.size()));
    if (!id) {
      co_await answer(404, std::string("not an endpoint id"), closing());
      co_return false;
    }
    if (head.method == "GET") {
      if (length != 0) {
        co_await answer(400, std::string("a record lookup with a body"), closing());
        co_return false;
      }
      if (const auto* rec = server->record(*id)) {
        co_await answer(200, std::string(rec->begin(), rec->end()), no_fields());
      } else {
        co_await answer(404, std::string("no address record for this id"), no_fields());
      }
      co_return true;
    }
    if (head.method != "PUT") {
      co_await answer(405, std::string("records take GET and PUT"), closing("Allow: GET, PUT"));
      co_return false;
    }
    if (length > link::kAddressRecordMaxSize) {
      co_await answer(413, std::string("an address record is too large"), closing());
      co_return false;
    }
    while (pending.size() < length) {
      auto more = co_await read_more(deadline);
      if (!more || !*more) co_return false;
    }
    std::vector<std::uint8_t> body(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(length));
    pending.erase(0, length);
    const auto& clock = *server->options_.clock;
    if (auto refused = server->records_.put(*id, std::move(body), clock.unix_millis(), clock.mono_now(), from)) {
      co_await answer(refused->status, refused->text, no_fields());
    } else {
      co_await answer(204, std::string(""), no_fields());
    }
    co_return true;
  }

  // The WebSocket upgrade, the key proof, then datagrams until either side ends.
  asio::awaitable<void> relay(const link::HttpHead& head) {
    if (!co_await upgrade(head)) co_return;
    link::WsReader reader(link::WsReader::Role::Server, kWsMessageMax);
    reader.feed(std::span(reinterpret_cast<const std::uint8_t*>(pending.data()), pending.size()));
    pending.clear();
    auto key = co_await proven_key(reader);
    if (!key) co_return;
    auto joined = join(*key, co_await asio::this_coro::executor);
    co_await forward(reader, joined);
    co_await leave(joined);
  }

  // Accepts a WebSocket upgrade of this connection; false when the request
  // is none (it is refused) or the acceptance cannot be written.
  asio::awaitable<bool> upgrade(const link::HttpHead& head) {
    auto key = head.header("sec-websocket-key");
    if (head.method != "GET" || !head.has_token("upgrade", "websocket") || !head.has_token("connection", "upgrade") ||
        head.header("sec-websocket-version") != std::optional<std::string_view>("13") || !key ||
        !link::websocket_key_ok(*key)) {
      co_await answer(426, std::string("the relay speaks websocket version 13 here"),
                      closing("Sec-WebSocket-Version: 13"));
      co_return false;
    }
    auto accept = link::http_response_head(101, "Switching Protocols", 0, upgrade_fields(link::websocket_accept(*key)));
    auto wrote =
        co_await tls->write_all(std::span(reinterpret_cast<const std::uint8_t*>(accept.data()), accept.size()));
    co_return wrote.has_value();
  }

  // The key that the first message proves on this very connection; none,
  // the connection closed with the reason, when it proves none.
  asio::awaitable<std::optional<link::RelayKey>> proven_key(link::WsReader& reader) {
    auto first = co_await next_message(reader, Steady::now() + server->options_.request_limit);
    if (!first) {
      co_await refuse(first.error().code, first.error().text);
      co_return std::nullopt;
    }
    auto frame = link::read_relay_frame(first->payload);
    if (first->op != link::WsOpcode::Binary || !frame || !std::holds_alternative<link::RelayProve>(*frame)) {
      co_await refuse(link::kWsClosePolicy, "a client must prove its key first");
      co_return std::nullopt;
    }
    const auto& prove = std::get<link::RelayProve>(*frame);
    auto exporter = tls->exporter(link::kRelayExporterLabel);
    if (!exporter || !link::relay_proof_ok(*exporter, prove)) {
      co_await refuse(link::kWsClosePolicy, "the key proof does not verify");
      co_return std::nullopt;
    }
    co_return prove.key;
  }

  // Closes a connection that has not joined the hub, saying why.
  asio::awaitable<void> refuse(std::uint16_t code, std::string_view text) {
    auto f = link::websocket_close_frame(code, text);
    (void)co_await tls->write_all(f);
    tls->close();
  }

  // A proven client's place in the hub, and what its writer and pinger
  // share with the connection (they may outlive it).
  struct Joined {
    link::RelayKey key{};
    std::uint64_t number = 0;
    std::shared_ptr<Outbox> out;
    // Wakes the writer.
    std::shared_ptr<asio::steady_timer> wake;
    std::shared_ptr<asio::steady_timer> pinger;
    // Cancelled once the writer has ended, which sets `wrote_all`.
    std::shared_ptr<asio::steady_timer> finished;
    std::shared_ptr<bool> done, wrote_all;
    // When the client's bytes last came.
    std::shared_ptr<MonoTime> heard;
  };

  // Joins the hub with the proven key, queues the welcome, and starts the
  // writer and the pinger.
  Joined join(const link::RelayKey& key, const asio::any_io_executor& ex) {
    const auto& opt = server->options_;
    auto& hub = server->hub_;
    Joined j;
    j.key = key;
    j.wake = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    j.out = hub.outbox(from, [wake = j.wake] { wake->cancel(); });
    auto& tracking = server->state_->live[tracked];
    tracking.wake = [wake = j.wake] { wake->cancel(); };
    tracking.out = j.out;
    j.out->push_notice(link::websocket_frame(
        link::WsOpcode::Binary,
        link::write_relay_frame(link::RelayWelcome{static_cast<std::uint16_t>(hub.limits().max_datagram)})));
    j.number = hub.join(key, j.out, opt.clock->mono_now());
    j.done = std::make_shared<bool>(false);
    j.finished = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    j.wrote_all = std::make_shared<bool>(false);
    asio::co_spawn(ex, write_loop(tls, j.out, j.wake, j.done),
                   [finished = j.finished, wrote_all = j.wrote_all](std::exception_ptr) {
                     *wrote_all = true;
                     finished->cancel();
                   });
    j.heard = std::make_shared<MonoTime>(opt.clock->mono_now());
    tracking.heard = j.heard;
    tracking.done = j.done;
    j.pinger = std::make_shared<asio::steady_timer>(ex, Steady::now() + opt.ping_interval);
    asio::co_spawn(ex, ping_loop(j.out, j.pinger, j.done, opt.ping_interval), asio::detached);
    return j;
  }

  // The client's messages until either side ends it.
  asio::awaitable<void> forward(link::WsReader& reader, const Joined& j) {
    for (;;) {
      auto m = co_await next_message(reader, Steady::time_point::max(), j.heard.get());
      if (*j.done || j.out->replaced) co_return;
      if (!m) {
        close_after_queued(j, m.error().code, m.error().text);
        co_return;
      }
      if (!handle(*m, j)) co_return;
    }
  }

  // What one message of a joined client does: a datagram goes to the hub, a
  // ping is answered; false once the message ends the connection.
  bool handle(const link::WsMessage& m, const Joined& j) {
    auto& hub = server->hub_;
    if (m.op == link::WsOpcode::Ping) {
      j.out->push_pong(m.payload);
      return true;
    }
    if (m.op == link::WsOpcode::Pong) return true;
    if (m.op == link::WsOpcode::Close) {
      close_after_queued(j, link::kWsCloseNormal, "");
      return false;
    }
    if (m.op != link::WsOpcode::Binary) {
      close_after_queued(j, link::kWsCloseUnsupported, "the relay takes binary messages");
      return false;
    }
    if (m.payload.size() > 1 + kKeySize && m.payload[0] == kSendTag) {
      // A datagram goes to the hub straight from the message, copied only
      // into the receiver's queue; one too large to be a datagram the relay
      // carries is refused there, and the sender told.
      link::RelayKey peer;
      std::copy_n(m.payload.begin() + 1, kKeySize, peer.begin());
      hub.send(j.key, j.number, peer, std::span(m.payload).subspan(1 + kKeySize), server->options_.clock->mono_now());
      return true;
    }
    auto f = link::read_relay_frame(m.payload);
    if (!f || !std::holds_alternative<link::RelaySend>(*f)) {
      close_after_queued(j, link::kWsClosePolicy,
                         f ? "a client sent a frame only the relay sends" : f.error().to_string());
      return false;
    }
    const auto& send = std::get<link::RelaySend>(*f);
    hub.send(j.key, j.number, send.peer, send.datagram, server->options_.clock->mono_now());
    return true;
  }

  // Queues a close frame after what the client is still owed.
  void close_after_queued(const Joined& j, std::uint16_t code, std::string_view text) {
    j.out->push_final(link::websocket_close_frame(code, text));
  }

  // Leaves the hub; the writer sends what is queued (a close frame last) and
  // ends the connection.
  asio::awaitable<void> leave(const Joined& j) {
    server->hub_.leave(j.key, j.number, server->options_.clock->mono_now());
    *j.done = true;
    j.wake->cancel();
    j.pinger->cancel();
    if (!*j.wrote_all) (void)co_await j.finished->async_wait(kTuple);
  }

  // The next whole message, read by `deadline`; `heard`, when given, is set
  // to the time of every read that brings bytes.
  asio::awaitable<std::expected<link::WsMessage, link::WsFault>> next_message(link::WsReader& reader,
                                                                              Steady::time_point deadline,
                                                                              MonoTime* heard = nullptr) {
    std::array<std::uint8_t, 16384> buf;
    for (;;) {
      auto m = reader.next();
      if (!m) co_return std::unexpected(m.error());
      if (*m) co_return std::move(**m);
      std::optional<Result<std::size_t>> r;
      if (deadline == Steady::time_point::max()) {
        r = co_await tls->read_some(buf);
      } else {
        auto now = Steady::now();
        if (now < deadline) r = co_await with_timeout(deadline - now, tls->read_some(buf));
        if (!r) co_return std::unexpected(link::WsFault{link::kWsClosePolicy, "the client was silent too long"});
      }
      if (!*r || **r == 0) co_return std::unexpected(link::WsFault{1006, "the connection ended"});
      if (heard) *heard = server->options_.clock->mono_now();
      reader.feed(std::span(buf.data(), **r));
    }
  }

  // Pings a proven client every `interval`, so that one that is there
  // answers and is heard from: the stall watch drops one that has been
  // silent for the silence limit. It holds only shared state, so it may
  // outlive the connection's task.
  static asio::awaitable<void> ping_loop(std::shared_ptr<Outbox> out, std::shared_ptr<asio::steady_timer> timer,
                                         std::shared_ptr<bool> done, std::chrono::milliseconds interval) {
    for (;;) {
      auto [ec] = co_await timer->async_wait(kTuple);
      if (ec || *done) co_return;
      auto now = Steady::now();
      out->push_notice(link::websocket_frame(link::WsOpcode::Ping, {}));
      timer->expires_at(now + interval);
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<RelayServer> server, tcp::socket socket, Admission place) {
    const auto& opt = server->options_;
    keep_unsent_small(socket.native_handle(), opt.unsent_in_system);
    auto tls = co_await link::TlsStream::accept(std::move(socket), opt.credentials, opt.handshake_limit);
    if (!tls || server->state_->stopped) co_return;
    auto c = std::make_shared<Connection>(server, *tls);
    c->from = place.from();
    auto st = server->state_;
    c->tracked = st->next++;
    st->live[c->tracked] = {.stream = *tls, .progress = opt.clock->mono_now()};
    co_await c->run();
    st->live.erase(c->tracked);
    (*tls)->close();
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<link::TlsStream> tls, std::shared_ptr<Outbox> out,
                                          std::shared_ptr<asio::steady_timer> timer, std::shared_ptr<bool> done) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      // A chunk goes out in one write: TLS records and system calls of many
      // frames each rather than one per frame. It is as much as one turn
      // writes: the other clients of this thread go before the next.
      while (!out->empty()) {
        auto chunk = out->take();
        auto wrote = co_await tls->write_all(chunk);
        out->written(std::move(chunk));
        if (!wrote) {
          *done = true;
          tls->close();
          out->close();
          co_return;
        }
        if (!out->empty()) co_await asio::post(ex, asio::use_awaitable);
      }
      if (*done || out->replaced) break;
      timer->expires_at(asio::steady_timer::time_point::max());
      (void)co_await timer->async_wait(kTuple);
    }
    tls->close();
    out->close();
  }

  // Closes every connection for which something waits and whose client has
  // taken none of it for the stall limit, before the upgrade as after it,
  // looking eight times a limit: a client that stops reading holds its
  // answers, its queue (and the relay's budget) and the system's buffers no
  // longer than that. A path that answers nothing either way is waited for
  // as long as a silent client is: its client may still be there, and
  // comes back to what it was sent. And it ends the connection of every
  // proven client from which nothing has come for the silence limit, at the
  // first look once it has passed, whatever time its next ping is due: a
  // peer behind a NAT that forgot the mapping, or a phone that vanished,
  // otherwise holds its place for ever. The limits are measured on the
  // relay's clock, which tests may drive.
  static asio::awaitable<void> stall_loop(std::shared_ptr<RelayServer::State> st, std::chrono::milliseconds limit,
                                          std::chrono::milliseconds silent,
                                          std::shared_ptr<const hoplark::Clock> clock) {
    auto timer = std::make_shared<asio::steady_timer>(st->acceptor.get_executor());
    st->stall_timer = timer;
    const auto pace = std::max<Steady::duration>(limit / 8, std::chrono::milliseconds(1));
    const auto dark_limit = std::max(limit, silent);
    while (!st->stopped) {
      auto now = clock->mono_now();
      for (auto& [n, t] : st->live) {
        auto stream = t.stream.lock();
        if (!stream || !stream->is_open()) continue;
        auto out = t.out.lock();
        const bool ours = stream->has_unsent() || (out && !out->empty());
        auto writes = t.writes.look(ours, stream->bytes_sent(), [&] { return held_for_peer(stream->native_handle()); });
        if (writes == WriteWatch::Writes::Moved) {
          t.progress = now;
        } else if (now - t.progress >= (writes == WriteWatch::Writes::WaitForPath ? dark_limit : limit)) {
          ++st->stalled;
          stream->reset();
          if (out) out->close();
          if (t.wake) t.wake();
          continue;
        }
        if (t.heard && now - *t.heard >= silent) {
          *t.done = true;
          stream->close();
        }
      }
      ++st->watched;
      timer->expires_after(pace);
      auto [ec] = co_await timer->async_wait(kTuple);
      if (ec) co_return;
    }
  }
};

namespace {

// The hub's limits: the floors it sets aside are those of every connection
// the relay allows.
RelayLimits hub_limits(const RelayServerOptions& o) {
  auto limits = o.limits;
  limits.queues = o.max_connections;
  return limits;
}

}  // namespace

Result<void> check_options(const RelayServerOptions& o) {
  const auto& l = o.limits;
  auto floors = o.max_connections > 0 && l.queue_floor_bytes > l.total_queue_bytes / o.max_connections
                    ? l.total_queue_bytes
                    : l.queue_floor_bytes * o.max_connections;
  if (floors >= l.total_queue_bytes)
    return fail(
        fmt::format("the queue floors of every allowed connection ({} connections of {} bytes) leave nothing "
                    "of the queue budget ({} bytes): lower the floor or the connections, or raise the budget",
                    o.max_connections, l.queue_floor_bytes, l.total_queue_bytes));
  auto above = l.total_queue_bytes - floors;
  if (l.source_queue_bytes > above || l.site_queue_bytes > above)
    return fail(
        fmt::format("a share of the queue budget ({} bytes for one address, {} for one site) is more than the "
                    "budget holds above the floors of every allowed connection ({} bytes)",
                    l.source_queue_bytes, l.site_queue_bytes, above));
  if (l.source_queue_bytes > l.site_queue_bytes)
    return fail(fmt::format("the queue share of one address ({} bytes) is more than that of its site ({} bytes)",
                            l.source_queue_bytes, l.site_queue_bytes));
  if (l.queue_floor_bytes > l.queue_bytes)
    return fail(fmt::format("a queue's floor ({} bytes) is more than its limit ({} bytes)", l.queue_floor_bytes,
                            l.queue_bytes));
  return {};
}

RelayServer::RelayServer(asio::io_context& io, RelayServerOptions options)
    : io_(io),
      options_(std::move(options)),
      hub_(hub_limits(options_)),
      records_(options_.records),
      state_(std::make_shared<State>(io)) {}

RelayServer::~RelayServer() = default;

static asio::awaitable<void> serve(std::weak_ptr<RelayServer> weak, tcp::socket socket, Admission place) {
  auto server = weak.lock();
  if (!server) co_return;
  co_await Connection::serve(std::move(server), std::move(socket), std::move(place));
}

static asio::awaitable<void> accept_loop(std::weak_ptr<RelayServer> server, std::shared_ptr<RelayServer::State> st) {
  for (;;) {
    auto next = co_await accept_admitted(st->acceptor, *st->limits, st->stopped);
    if (!next) co_return;
    asio::co_spawn(st->acceptor.get_executor(), serve(server, std::move(next->socket), std::move(next->place)),
                   asio::detached);
  }
}

Result<std::shared_ptr<RelayServer>> RelayServer::start(asio::io_context& io, RelayServerOptions options) {
  if (auto checked = check_options(options); !checked) return fail("the relay's limits cannot hold", checked.error());
  std::shared_ptr<RelayServer> s(new RelayServer(io, std::move(options)));
  auto& acc = s->state_->acceptor;
  std::error_code ec;
  acc.open(s->options_.listen.protocol(), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(s->options_.listen, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(fmt::format("cannot listen on port {}", s->options_.listen.port()), Error(ec.message()));
  const auto& o = s->options_;
  s->state_->limits = ConnectionLimits::make({.total = o.max_connections,
                                              .per_source = o.max_connections_per_source,
                                              .per_network = o.max_connections_per_network,
                                              .per_site = o.max_connections_per_site,
                                              .new_per_site = o.new_connections_per_site},
                                             o.budget, o.clock);
  asio::co_spawn(io, accept_loop(s, s->state_), asio::detached);
  asio::co_spawn(io, Connection::stall_loop(s->state_, o.stall_limit, o.silent_limit, o.clock), asio::detached);
  return s;
}

std::uint16_t RelayServer::port() const {
  std::error_code ec;
  return state_->acceptor.local_endpoint(ec).port();
}

std::size_t RelayServer::connections() const {
  return state_->limits ? state_->limits->open() : 0;
}

std::uint64_t RelayServer::stalled() const {
  return state_->stalled;
}

std::uint64_t RelayServer::watched() const {
  return state_->watched;
}

void RelayServer::stop() {
  asio::post(io_, [st = state_] {
    st->stopped = true;
    std::error_code ec;
    st->acceptor.close(ec);
    if (st->stall_timer) st->stall_timer->cancel();
    for (auto& [n, t] : st->live) {
      if (auto s = t.stream.lock()) s->close();
      if (t.wake) t.wake();
    }
  });
}

}  // namespace hoplark::relay
