// The relay's memory per held client: the resident size and the heap in use
// of a relay process (relay server and discovery service, as the program
// runs them) idle, then holding connections of each kind the relay keeps:
// idle TLS connections, handshakes and records half sent, a request head
// half sent, address-discovery clients, relay clients that each sent and
// got back a burst and then went quiet, and relay clients that never read
// while another floods them, with what the system holds for the relay's
// sockets (their send and receive queues); each against the idle relay
// measured in the same run. Each relay runs in a child process forked
// before any thread starts, so the clients' memory is not counted. It ends
// with what one connection of each kind costs and, from those figures and
// the default limits, the most the relay holds.
#include <dirent.h>
#include <linux/sock_diag.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include "base/ed25519.h"
#include "base/random.h"
#include "base/runtime.h"
#include "hub_senders.h"
#include "link/address/address.h"
#include "link/address/reach.h"
#include "link/relay/http_head.h"
#include "link/relay/relay_client.h"
#include "link/relay/tls_stream.h"
#include "link_testing/tls_certificate.h"
#include "relay/discovery.h"
#include "relay/dns_rate_limit.h"
#include "relay/hub.h"
#include "relay/server.h"
#include "relay/tcp_sending.h"
#include "timing.h"

namespace {

using namespace hoplark;
using namespace std::chrono_literals;

constexpr int kConnections = 2000;
constexpr int kDiscoveryClients = 500;
// Relay clients that send a burst to themselves and read it back.
constexpr int kBurstClients = 1000;
constexpr int kBurstDatagrams = 40;
// Relay clients that never read, each flooded until the relay says its
// queue is full.
constexpr int kStuckClients = 20;
constexpr std::size_t kFloodMax = 64u << 20;
constexpr auto kStuckWait = 15s;

std::size_t rss_kb(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::stringstream s;
  s << in.rdbuf();
  auto text = s.str();
  auto at = text.find("VmRSS:");
  return at == std::string::npos ? 0 : std::stoul(text.substr(at + 6));
}

// What the system holds for this process's sockets, in KB, each with its
// buffers' overhead: their send queues (taken from the relay and not yet
// sent or acknowledged) and their receive queues (come and not yet read).
struct SocketQueues {
  std::uint64_t send_kb = 0, receive_kb = 0;
};
SocketQueues socket_queues() {
  std::uint64_t send = 0, receive = 0;
  DIR* fds = opendir("/proc/self/fd");
  if (!fds) return {};
  while (auto* e = readdir(fds)) {
    int fd = atoi(e->d_name);
    std::array<std::uint32_t, SK_MEMINFO_VARS> info{};
    socklen_t size = sizeof info;
    if (fd <= 2 || getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info.data(), &size) != 0) continue;
    send += info[SK_MEMINFO_WMEM_QUEUED];
    receive += info[SK_MEMINFO_RMEM_ALLOC];
  }
  closedir(fds);
  return {send / 1024, receive / 1024};
}

// Answers each byte read from `ask` with the heap in use and what the
// system holds for the relay's sockets (in KB), written to `answer`, on the
// relay's own thread.
void serve_heap_questions(asio::io_context& io, int ask, int answer) {
  auto in = std::make_shared<asio::posix::stream_descriptor>(io, ask);
  auto out = std::make_shared<asio::posix::stream_descriptor>(io, answer);
  auto buf = std::make_shared<std::array<std::uint8_t, 1>>();
  auto next = std::make_shared<std::function<void()>>();
  *next = [in, out, buf, next] {
    asio::async_read(*in, asio::buffer(*buf), [in, out, buf, next](std::error_code ec, std::size_t) {
      if (ec) return;
      auto m = mallinfo2();
      auto queues = socket_queues();
      std::uint64_t kb[3] = {(m.uordblks + m.hblkhd) / 1024, queues.send_kb, queues.receive_kb};
      asio::write(*out, asio::buffer(kb, sizeof kb), ec);
      (*next)();
    });
  };
  (*next)();
}

// The child: serves until killed, after writing its two ports to `out`.
[[noreturn]] void run_relay(const hoplark::link::link_testing::TestCertificate& cert, int out, int ask, int answer) {
  asio::io_context io;
  relay::RelayServerOptions o;
  o.listen = {asio::ip::make_address("127.0.0.1"), 0};
  o.credentials = link::TlsCredentials::server_from_files(cert.cert_file(), cert.key_file()).value();
  // Every client here comes from one address.
  o.max_connections = 100'000;
  o.max_connections_per_source = 100'000;
  o.max_connections_per_network = 100'000;
  o.max_connections_per_site = 100'000;
  o.new_connections_per_site = {.per_second = 1e6, .burst = 100'000};
  // The floors of all those places are set aside beside the default budget,
  // which is left above them as a relay of the default limits has it.
  o.limits.total_queue_bytes +=
      o.max_connections * o.limits.queue_floor_bytes - relay::RelayLimits{}.queues * o.limits.queue_floor_bytes;
  // Handshakes and requests half sent are held while they are measured.
  o.handshake_limit = 600s;
  o.request_limit = 600s;
  // A ping (a small write) comes to every relay client soon after a burst.
  o.ping_interval = 2s;
  // The flood that fills the queues is one sender's.
  o.limits.rate_bytes_per_second = 1ull << 40;
  o.limits.burst_bytes = 1ull << 40;
  auto server = relay::RelayServer::start(io, std::move(o)).value();
  relay::DiscoveryOptions d;
  d.listen = {asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  d.max_clients_per_source = 100'000;
  d.idle_timeout = 600s;
  auto discovery = relay::DiscoveryService::start(io.get_executor(), d).value();
  serve_heap_questions(io, ask, answer);
  std::uint16_t ports[2] = {server->port(), discovery->local().port()};
  if (write(out, ports, sizeof ports) != sizeof ports) _exit(1);
  io.run();
  _exit(0);
}

void settle() {
  std::this_thread::sleep_for(1s);
}

struct Child {
  pid_t pid = -1;
  std::uint16_t ports[2] = {};
  int ask = -1, answer = -1;

  // The heap in use and the sockets' send and receive queues.
  std::array<std::uint64_t, 3> heap_and_sockets_kb() const {
    std::uint8_t b = 1;
    std::array<std::uint64_t, 3> kb{};
    if (write(ask, &b, 1) != 1 || read(answer, kb.data(), sizeof kb) != sizeof kb) return {};
    return kb;
  }
};

// Forks a relay process; called before any thread starts.
Child fork_relay(const hoplark::link::link_testing::TestCertificate& cert) {
  Child c;
  int fds[2], asks[2], answers[2];
  if (pipe(fds) != 0 || pipe(asks) != 0 || pipe(answers) != 0) return c;
  c.pid = fork();
  if (c.pid == 0) {
    close(asks[1]);
    close(answers[0]);
    run_relay(cert, fds[1], asks[0], answers[1]);
  }
  if (read(fds[0], c.ports, sizeof c.ports) != sizeof c.ports) c.pid = -1;
  close(fds[0]);
  close(fds[1]);
  close(asks[0]);
  close(answers[1]);
  c.ask = asks[1];
  c.answer = answers[0];
  return c;
}

// The resident size and heap in use of a relay, and their change per client
// against an earlier measure.
struct Memory {
  std::size_t rss_kb = 0, heap_kb = 0, sends_kb = 0, receives_kb = 0;
};
Memory measure(const Child& c) {
  auto [heap, sends, receives] = c.heap_and_sockets_kb();
  return {rss_kb(c.pid), heap, sends, receives};
}
void report(std::string_view what, const Memory& base, const Memory& now, std::size_t clients) {
  auto per = [&](std::size_t a, std::size_t b) {
    return (static_cast<double>(b) - static_cast<double>(a)) / static_cast<double>(std::max<std::size_t>(clients, 1));
  };
  fmt::print(
      "  {} ({}): {} KB resident, {:.1f} KB each; heap {} KB in use, {:.1f} KB each; sockets' send queues {} KB, "
      "{:.1f} KB each, receive queues {} KB\n",
      what, clients, now.rss_kb, per(base.rss_kb, now.rss_kb), now.heap_kb, per(base.heap_kb, now.heap_kb),
      now.sends_kb, per(base.sends_kb, now.sends_kb), now.receives_kb);
}

link::RelayTarget target_of(const Child& c, const hoplark::link::link_testing::TestCertificate& cert) {
  link::RelayTarget t;
  t.url = link::parse_url(fmt::format("https://localhost:{}/", c.ports[0])).value();
  t.trust = link::TlsCredentials::client_trusting_file(cert.cert_file()).value();
  t.limit = 30s;
  return t;
}

link::HostKey fresh_key() {
  return link::HostKey(*random_bytes<32>());
}

// Relay clients with fresh keys, proven to the relay at `target` one after
// another on `strand`, and their ids; fewer when one fails, which is said.
struct Proven {
  std::vector<std::shared_ptr<link::RelayClient>> clients;
  std::vector<link::RelayKey> ids;
};

Proven prove_clients(const asio::any_io_executor& strand, const link::RelayTarget& target, int n) {
  Proven out;
  for (int i = 0; i < n; ++i) {
    auto key = fresh_key();
    auto c = asio::co_spawn(strand, link::RelayClient::connect(target, key), asio::use_future).get();
    if (!c) {
      fmt::print("relay client {} failed: {}\n", i, c.error().to_string());
      break;
    }
    out.clients.push_back(*c);
    out.ids.push_back(ed25519_public_key(key.seed()));
  }
  return out;
}

// Sends a burst of datagrams to itself in one write and reads them all back.
asio::awaitable<Result<void>> burst(std::shared_ptr<link::RelayClient> c, link::RelayKey self) {
  std::vector<std::uint8_t> frames;
  std::vector<std::uint8_t> d(1200, 0x42);
  for (int i = 0; i < kBurstDatagrams; ++i) c->frame_datagram(frames, self, d);
  if (auto ok = co_await c->send_framed(frames); !ok) co_return ok;
  for (int got = 0; got < kBurstDatagrams;) {
    auto f = co_await c->next();
    if (!f) co_return std::unexpected(f.error());
    if (std::holds_alternative<link::RelayReceive>(*f)) ++got;
  }
  co_return Result<void>{};
}

// The flooding sender's view: the peers the relay said are full.
struct Flood {
  std::set<link::RelayKey> full;
  bool ended = false;
};

asio::awaitable<void> read_notices(std::shared_ptr<link::RelayClient> c, std::shared_ptr<Flood> f) {
  for (;;) {
    auto frame = co_await c->next();
    if (!frame) break;
    if (auto* l = std::get_if<link::RelayLimited>(&*frame); l && l->reason == link::RelayLimit::Queue)
      f->full.insert(l->peer);
  }
  f->ended = true;
}

// Sends to the peers in turn until the relay says each one's queue is full
// (or it went); the bytes sent and how many peers were said to be full.
asio::awaitable<std::pair<std::size_t, std::size_t>> flood(std::shared_ptr<link::RelayClient> c,
                                                           std::shared_ptr<Flood> f,
                                                           std::vector<link::RelayKey> peers) {
  std::size_t sent = 0;
  std::vector<std::uint8_t> d(link::kMaxUdpPayload, 0x17);
  std::vector<std::vector<std::uint8_t>> frames(peers.size());
  for (std::size_t i = 0; i < peers.size(); ++i)
    for (int k = 0; k < 40; ++k) c->frame_datagram(frames[i], peers[i], d);
  std::vector<std::size_t> to_peer(peers.size());
  auto ex = co_await asio::this_coro::executor;
  for (bool more = true; more && !f->ended;) {
    more = false;
    for (std::size_t i = 0; i < peers.size(); ++i) {
      if (f->full.contains(peers[i]) || to_peer[i] >= kFloodMax) continue;
      more = true;
      if (!co_await c->send_framed(frames[i])) co_return std::pair{sent, f->full.size()};
      to_peer[i] += frames[i].size();
      sent += frames[i].size();
      // The notice reader shares the strand.
      co_await asio::post(ex, asio::use_awaitable);
    }
  }
  co_return std::pair{sent, f->full.size()};
}

// What a relay connection's TLS stream holds by its own count, the relay's
// side of a TLS pair on loopback:
// - `Side::Writing`: while its writer is blocked, beside what its queue
//   holds. The relay's writer hands it one chunk of at most 32 KiB at a
//   time, and a client that never reads leaves the records of the last
//   chunk the system would not take in the stream's buffers.
// - `Side::Reading`: at its most while a client's bytes keep coming and it
//   reads them a little at a time, with more waiting each time.
enum class Side { Writing, Reading };
std::size_t tls_held(const hoplark::link::link_testing::TestCertificate& cert, Side side) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = acceptor.local_endpoint().port();
  auto creds = link::TlsCredentials::server_from_files(cert.cert_file(), cert.key_file()).value();
  auto trust = link::TlsCredentials::client_trusting_file(cert.cert_file()).value();
  std::shared_ptr<link::TlsStream> server, client;
  std::size_t most = 0;
  std::vector<std::uint8_t> chunk(relay::QueueBudget::kWriteChunkMax, 7);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        // As the relay sets it for every connection.
        relay::keep_unsent_small(socket.native_handle(), relay::RelayServerOptions{}.unsent_in_system);
        auto s = co_await link::TlsStream::accept(std::move(socket), creds, 10'000ms);
        if (!s) co_return;
        server = *s;
        if (side == Side::Writing) {
          while (co_await server->write_all(chunk)) {
          }
          co_return;
        }
        std::array<std::uint8_t, 512> some;
        for (int i = 0; i < 1000; ++i) {
          auto n = co_await server->read_some(some);
          if (!n || *n == 0) co_return;
          most = std::max(most, server->held_bytes());
        }
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto c = co_await link::TlsStream::connect("127.0.0.1", port, trust, 10'000ms);
        if (!c) co_return;
        client = *c;
        if (side == Side::Reading)
          while (co_await client->write_all(chunk)) {
          }
      },
      asio::detached);
  // A blocked writer stays blocked; the reader reads its thousand pieces.
  io.run_for(3s);
  if (side == Side::Writing) return server ? server->held_bytes() : 0;
  return most;
}

// What one connection of each kind costs the relay, in KB (see cost_of),
// and for the system's part what its sockets' queues hold.
struct Costs {
  double tls_idle = 0, handshake_half = 0, handshake_at_once = 0, record_half = 0, head_half = 0, discovery = 0,
         proven_idle = 0;
  double stuck_heap = 0, stuck_system = 0, tls_blocked = 0, tls_reading = 0, senders = 0, dns_table = 0;
};

// The most an Ethernet path's segment carries (a 1,500-byte MTU less the
// IP and TCP heads with timestamps).
constexpr std::size_t kSegment = 1448;

// Sends `bytes` to each socket a segment at a time, every connection's
// segment before any's next, with a pause between them in which the relay
// reads what came: each segment is read by itself, as one that comes over
// a real path may be. (GnuTLS keeps what each read brought of a record not
// yet whole in a buffer of its own of the largest record's size, so what a
// connection holds depends on how many reads brought its bytes: sent at
// once, they come in one read or in as many as their segments, as the
// relay's thread happens to be busy or not.)
template <class Sockets>
void send_by_segments(const Sockets& sockets, const std::vector<std::uint8_t>& bytes) {
  for (std::size_t at = 0; at < bytes.size(); at += kSegment) {
    auto n = std::min(kSegment, bytes.size() - at);
    for (const auto& s : sockets)
      if (send(s->native_handle(), bytes.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n))
        fmt::print("a segment did not go\n");
    std::this_thread::sleep_for(300ms);
  }
}

// The reads that `bytes` take sent by segments.
std::size_t segments(const std::vector<std::uint8_t>& bytes) {
  return (bytes.size() + kSegment - 1) / kSegment;
}

// Plain TCP connections to the relay that each send `bytes` and nothing
// more, made on this thread: by segments (see send_by_segments), or each at
// once as it connects.
std::vector<std::unique_ptr<asio::ip::tcp::socket>> raw_connections(asio::io_context& io, std::uint16_t port, int n,
                                                                    const std::vector<std::uint8_t>& bytes,
                                                                    bool by_segments) {
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> out;
  for (int i = 0; i < n; ++i) {
    auto s = std::make_unique<asio::ip::tcp::socket>(io);
    std::error_code ec;
    s->connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec && !by_segments) asio::write(*s, asio::buffer(bytes), ec);
    if (ec) {
      fmt::print("connection {} failed: {}\n", i, ec.message());
      break;
    }
    out.push_back(std::move(s));
  }
  if (by_segments) send_by_segments(out, bytes);
  return out;
}

// TLS connections to the relay, made one after another on `strand`; each
// then sends `raw` straight to its socket (bytes the TLS session does not
// frame) and `text` through TLS, when they are not empty.
std::vector<std::shared_ptr<link::TlsStream>> tls_connections(const asio::any_io_executor& strand, std::uint16_t port,
                                                              const link::TlsCredentials& trust, int n,
                                                              const std::vector<std::uint8_t>& raw = {},
                                                              const std::string& text = {}) {
  std::vector<std::shared_ptr<link::TlsStream>> out;
  for (int i = 0; i < n; ++i) {
    auto c = asio::co_spawn(
                 strand,
                 [&]() -> asio::awaitable<Result<std::shared_ptr<link::TlsStream>>> {
                   auto c = co_await link::TlsStream::connect("127.0.0.1", port, trust, 10'000ms);
                   if (!c) co_return c;
                   if (!raw.empty() && send((*c)->native_handle(), raw.data(), raw.size(), MSG_NOSIGNAL) !=
                                           static_cast<ssize_t>(raw.size()))
                     co_return fail("the raw bytes did not go");
                   if (!text.empty()) {
                     auto ok = co_await (*c)->write_all(
                         std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
                     if (!ok) co_return std::unexpected(ok.error());
                   }
                   co_return c;
                 },
                 asio::use_future)
                 .get();
    if (!c) {
      fmt::print("connection {} failed: {}\n", i, c.error().to_string());
      break;
    }
    out.push_back(*c);
  }
  return out;
}

// A TLS record header and the first bytes of its body: the relay's TLS
// session waits for the rest, holding what came.
std::vector<std::uint8_t> half_record(std::uint8_t type, std::uint16_t version, std::uint16_t length,
                                      std::size_t sent) {
  std::vector<std::uint8_t> b(5 + sent, 0x2a);
  b[0] = type;
  b[1] = static_cast<std::uint8_t>(version >> 8);
  b[2] = static_cast<std::uint8_t>(version);
  b[3] = static_cast<std::uint8_t>(length >> 8);
  b[4] = static_cast<std::uint8_t>(length);
  return b;
}

// What one of `clients` costs from `base` to `now`: the larger of what
// grew resident and what the heap handed out (buffers a client has not
// filled yet are not resident, but are the relay's all the same).
double cost_of(const Memory& base, const Memory& now, std::size_t clients) {
  auto grew = [](std::size_t a, std::size_t b) { return static_cast<double>(b) - static_cast<double>(a); };
  return std::max(grew(base.rss_kb, now.rss_kb), grew(base.heap_kb, now.heap_kb)) /
         static_cast<double>(std::max<std::size_t>(clients, 1));
}

// Measures the relay `c` idle, then holding what `hold` opens, and prints
// and returns what one of them costs.
template <class Hold>
double measure_held(const char* what, const Child& c, Hold hold) {
  auto base = measure(c);
  const auto& held = hold();
  settle();
  auto now = measure(c);
  report(what, base, now, held.size());
  return cost_of(base, now, held.size());
}

// The heap the senders one member remembers take, at most, in KB: the hub
// of this process, a member sent to by as many keys as it remembers.
double remembered_senders_kb() {
  relay::RelayLimits limits;
  relay::Hub hub(limits);
  const auto now = hoplark::MonoTime{} + 1h;
  auto member = hub.outbox(asio::ip::make_address("10.0.0.1"), [] {});
  const link::RelayKey key{};
  hub.join(key, member, now);
  const auto senders = bench::join_senders(hub, limits.senders_remembered, now);
  const std::vector<std::uint8_t> d(1, 7);
  auto before = mallinfo2();
  for (const auto& s : senders) {
    hub.send(s.key, s.number, key, d, now);
    // What the member's queue takes is counted by the queue rows.
    while (!member->empty()) member->written(member->take());
  }
  auto after = mallinfo2();
  return static_cast<double>((after.uordblks + after.hblkhd) - (before.uordblks + before.hblkhd)) / 1024;
}

// The heap the DNS answers' rate table takes, in KB: made at start with the
// default options.
double dns_rate_table_kb() {
  auto before = mallinfo2();
  relay::DnsRateLimit table(relay::DnsRateOptions{}, relay::SipKey{});
  auto after = mallinfo2();
  bench::g_sink += table.tracked();
  return static_cast<double>((after.uordblks + after.hblkhd) - (before.uordblks + before.hblkhd)) / 1024;
}

// What the records take at most, in MiB: not measured here, but reckoned in
// the manual from the record limits (100,000 records of at most about 1.2
// KiB with their indexes).
constexpr double kRecordsMiB = 121;

std::string kib(double kb) {
  return fmt::format("{:.1f} KiB", kb);
}

// A whole number with its thousands marked, as the manual writes them.
std::string grouped(double v) {
  auto whole = fmt::format("{:.0f}", v);
  for (auto at = static_cast<int>(whole.size()) - 3; at > 0; at -= 3) whole.insert(static_cast<std::size_t>(at), ",");
  return whole;
}

std::string mib(double m) {
  return grouped(m) + " MiB";
}

// What one connection of each kind costs, and the most the relay holds at
// the default limits, printed as the manual's tables are (with the rule by
// which each row is measured): every connection it allows in the costliest
// state it can be in, each part measured here but the figures the code
// fixes (the writer's chunk, the last words) and those that follow from the
// limits alone (the queue budget; the records, which the manual reckons).
void summarize(const Costs& c, std::size_t handshake_reads) {
  const relay::RelayServerOptions o;
  const relay::DiscoveryOptions d;
  const double n = static_cast<double>(o.max_connections);
  const double chunk = relay::QueueBudget::kWriteChunkMax / 1024.0,
               last_words = relay::QueueBudget::kLastWordsMax / 1024.0;
  const char* larger = "resident or heap, the larger";
  fmt::print("\nThe manual's tables, as measured here:\n\n");
  fmt::print("| a connection's state | a connection | measured as |\n|---|---|---|\n");
  fmt::print("| an idle TLS connection | {} | {} |\n", kib(c.tls_idle), larger);
  fmt::print(
      "| a TLS handshake with 8,000 bytes of its ClientHello's record come, in {} segments each read by itself | {} | "
      "{} |\n",
      handshake_reads, kib(c.handshake_half), larger);
  fmt::print(
      "| the same bytes sent at once, read as the relay's thread takes their segments (it varies from run to run) | "
      "{} | {} |\n",
      kib(c.handshake_at_once), larger);
  fmt::print("| a request head of 8 KiB come but its end | {} | {} |\n", kib(c.head_half), larger);
  fmt::print(
      "| a proven relay client, idle (its hub entry with its latest eight notices, queue, reader, writer and pinger) | "
      "{} | {} |\n\n",
      kib(c.proven_idle), larger);
  const double record = c.record_half - c.tls_idle;
  fmt::print("| what | a connection | measured as |\n|---|---|---|\n");
  fmt::print("| half a TLS record come (the TLS session's record buffer) | {} | {}, less an idle TLS connection's |\n",
             kib(record), larger);
  fmt::print(
      "| its TLS stream's read buffer, while a client's bytes keep coming (let go once a read finds its socket empty) "
      "| "
      "{} | the stream's own count, at its most |\n",
      kib(c.tls_reading));
  fmt::print(
      "| its TLS stream's write buffers while its writer is blocked (the records of one chunk) | {} | the stream's own "
      "count |\n",
      kib(c.tls_blocked));
  fmt::print("| the chunk its writer is writing | at most {:.0f} KiB | the code |\n", chunk);
  fmt::print("| its last words (a replaced notice, the close frame) | at most {} bytes | the code |\n",
             relay::QueueBudget::kLastWordsMax);
  fmt::print("| the senders it remembers, to tell them when it leaves ({} keys) | {} | heap |\n\n",
             relay::RelayLimits{}.senders_remembered, kib(c.senders));
  const double state = std::max({c.tls_idle, c.handshake_half, c.handshake_at_once, c.head_half, c.proven_idle});
  const double per = state + record + c.tls_reading + c.tls_blocked + chunk + last_words + c.senders;
  fmt::print("So a connection holds at most {}.\n\n", kib(per));
  const double connections_mib = n * per / 1024;
  const double budget_mib = static_cast<double>(o.limits.total_queue_bytes >> 20);
  const double dns_mib = c.dns_table / 1024;
  const double discovery_mib = static_cast<double>(d.max_clients) * c.discovery / 1024;
  fmt::print("| what | in all |\n|---|---|\n");
  fmt::print("| {} connections, each in its costliest state | {} |\n", grouped(n), mib(connections_mib));
  fmt::print("| what waits in the relay's queues, every floor included (the queue budget) | {} |\n", mib(budget_mib));
  fmt::print(
      "| address records with their indexes: 100,000 records of at most about 1.2 KiB (reckoned, not measured) | {} "
      "|\n",
      mib(kRecordsMiB));
  fmt::print("| DNS answers' rate table, made once at start | {} |\n", mib(dns_mib));
  fmt::print("| {} address-discovery clients, {} each | {} |\n", grouped(static_cast<double>(d.max_clients)),
             kib(c.discovery), mib(discovery_mib));
  fmt::print("| **the relay process, in all** | **{}** |\n\n",
             mib(connections_mib + budget_mib + kRecordsMiB + dns_mib + discovery_mib));
  fmt::print("Beside the process, the system's send queue for a client that never reads: {} at its most, {} for {}.\n",
             kib(c.stuck_system), mib(n * c.stuck_system / 1024), grouped(n));
}

}  // namespace

int main() {
  hoplark::link::link_testing::TestCertificate cert;
  // One relay process for each measure, so that none reuses what another
  // freed.
  auto tls_relay = fork_relay(cert);
  auto handshake_relay = fork_relay(cert);
  auto handshake_at_once_relay = fork_relay(cert);
  auto record_relay = fork_relay(cert);
  auto head_relay = fork_relay(cert);
  auto discovery_relay = fork_relay(cert);
  auto burst_relay = fork_relay(cert);
  auto stuck_relay = fork_relay(cert);
  const std::array children{&tls_relay,    &handshake_relay, &handshake_at_once_relay,
                            &record_relay, &head_relay,      &discovery_relay,
                            &burst_relay,  &stuck_relay};
  for (const auto* c : children)
    if (c->pid < 0) return 1;
  settle();

  Runtime rt{2, 1};
  Costs costs;
  const auto handshake = half_record(0x16, 0x0301, 16384, 8000);
  auto trust = link::TlsCredentials::client_trusting_file(cert.cert_file()).value();
  auto strand = rt.new_strand();
  auto close_all = [&](std::vector<std::shared_ptr<link::TlsStream>>& held) {
    asio::post(strand, [&held] {
      for (auto& c : held) c->close();
    });
    settle();
    held.clear();
  };

  {
    std::vector<std::shared_ptr<link::TlsStream>> held;
    costs.tls_idle = measure_held(
        "idle TLS connections", tls_relay, [&]() -> auto& {
          held = tls_connections(strand, tls_relay.ports[0], trust, kConnections);
          return held;
        });
    close_all(held);
  }
  {
    // The largest plaintext record a ClientHello may come in, 16 KiB, of
    // which the first 8,000 bytes come (`handshake`, made above).
    asio::io_context io;
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> held;
    costs.handshake_half = measure_held(
        "handshakes with 8,000 bytes of a ClientHello's record", handshake_relay, [&]() -> auto& {
          held = raw_connections(io, handshake_relay.ports[0], kConnections, handshake, true);
          return held;
        });
  }
  {
    // The same bytes sent at once: the relay's reads take their segments
    // together or apart as its thread happens to be busy, so this one varies
    // from run to run.
    asio::io_context io;
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> held;
    costs.handshake_at_once = measure_held(
        "handshakes with 8,000 bytes of a ClientHello's record sent at once", handshake_at_once_relay, [&]() -> auto& {
          held = raw_connections(io, handshake_at_once_relay.ports[0], kConnections, handshake, false);
          return held;
        });
  }
  {
    // The largest record TLS 1.3 carries (16 KiB of plaintext, its content
    // type and tag), half of it come.
    std::vector<std::shared_ptr<link::TlsStream>> held;
    costs.record_half = measure_held(
        "TLS connections with half a record come", record_relay, [&]() -> auto& {
          held = tls_connections(strand, record_relay.ports[0], trust, kConnections,
                                 half_record(0x17, 0x0303, 16384 + 17, (16384 + 17) / 2));
          return held;
        });
    close_all(held);
  }
  {
    // All of a request's head that the relay takes but its end.
    std::string head = "GET /v1/records/ HTTP/1.1\r\nHost: x\r\nX-Padding: ";
    head.resize(link::kHttpHeadMax - 1, 'p');
    std::vector<std::shared_ptr<link::TlsStream>> held;
    costs.head_half = measure_held(
        "TLS connections with a request head of 8 KiB but its end", head_relay, [&]() -> auto& {
          held = tls_connections(strand, head_relay.ports[0], trust, kConnections, {}, head);
          return held;
        });
    close_all(held);
  }
  {
    std::vector<link::QuicEndpoint> endpoints;
    std::vector<link::QuicConnection> clients;
    asio::ip::udp::endpoint service(asio::ip::make_address("127.0.0.1"), discovery_relay.ports[1]);
    costs.discovery = measure_held(
        "address-discovery clients", discovery_relay, [&]() -> auto& {
          for (int i = 0; i < kDiscoveryClients; ++i) {
            if (i % 50 == 0) {
              auto settings = link::QuicSettings::minimal();
              settings.disable_relays();
              (void)settings.set_bind_address(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
              endpoints.push_back(link::QuicEndpoint::bind(rt.new_strand(), std::move(settings)).value());
            }
            auto c = block_on(rt, endpoints.back().discover(service));
            if (!c) {
              fmt::print("discovery client {} failed: {}\n", i, c.error().to_string());
              break;
            }
            clients.push_back(*c);
          }
          return clients;
        });
    clients.clear();
    for (auto& e : endpoints) e.close_now();
  }

  // Relay clients that sent a burst of 48 KB to themselves in one write (the
  // relay reads it in one go and writes it back), read it all, and went
  // quiet: what the burst left behind on the relay.
  {
    auto target = target_of(burst_relay, cert);
    auto base = measure(burst_relay);
    auto [relay_clients, ids] = prove_clients(strand, target, kBurstClients);
    settle();
    auto quiet = measure(burst_relay);
    for (std::size_t i = 0; i < relay_clients.size(); ++i) {
      auto ok = asio::co_spawn(strand, burst(relay_clients[i], ids[i]), asio::use_future).get();
      if (!ok) {
        fmt::print("relay client {}'s burst failed: {}\n", i, ok.error().to_string());
        break;
      }
    }
    settle();
    auto after = measure(burst_relay);
    std::this_thread::sleep_for(3s);
    auto pinged = measure(burst_relay);
    fmt::print("relay idle: {} KB resident, heap {} KB in use:\n", base.rss_kb, base.heap_kb);
    report("relay clients proven, idle", base, quiet, relay_clients.size());
    report(fmt::format("the same after each sent and got back {} KB, idle", kBurstDatagrams * 1200 / 1000), quiet,
           after, relay_clients.size());
    report("the same after a ping each", quiet, pinged, relay_clients.size());
    // What the burst left resident the relay freed, and takes again for the
    // next one: the queues' rows count what a client holds while it waits.
    costs.proven_idle = cost_of(base, quiet, relay_clients.size());
    asio::post(strand, [&relay_clients] {
      for (auto& c : relay_clients) c->close();
    });
    settle();
  }

  // Relay clients that never read, flooded in turn by one sender until the
  // relay says each one's queue is full; then the same after a wait.
  {
    auto target = target_of(stuck_relay, cert);
    auto base = measure(stuck_relay);
    auto [stuck, ids] = prove_clients(strand, target, kStuckClients);
    auto sender_strand = rt.new_strand();
    auto sender =
        asio::co_spawn(sender_strand, link::RelayClient::connect(target, fresh_key()), asio::use_future).get();
    if (!sender) {
      fmt::print("the sender failed: {}\n", sender.error().to_string());
      return 1;
    }
    settle();
    auto connected = measure(stuck_relay);
    auto state = std::make_shared<Flood>();
    asio::co_spawn(sender_strand, read_notices(*sender, state), asio::detached);
    const auto flood_start = std::chrono::steady_clock::now();
    auto [sent, full] = asio::co_spawn(sender_strand, flood(*sender, state, ids), asio::use_future).get();
    const auto flood_time = bench::seconds_since(flood_start);
    auto held_now = measure(stuck_relay);
    // What the system holds to send to them settles as each writer fills
    // what its socket takes, and goes when the stall limit (10 s) resets
    // them: its most is looked for often until shortly before then. They
    // send nothing, so their receive queues are empty: the flooding
    // sender's, which the relay reads as it can, is not theirs.
    auto most_in_system = held_now.sends_kb;
    constexpr std::chrono::milliseconds kLook = 250ms, kLooking = 8s;
    for (auto waited = 0ms; waited < kLooking; waited += kLook) {
      std::this_thread::sleep_for(kLook);
      most_in_system = std::max(most_in_system, measure(stuck_relay).sends_kb);
    }
    std::this_thread::sleep_for(kStuckWait - kLooking);
    auto later = measure(stuck_relay);
    fmt::print(
        "relay idle: {} KB resident, heap {} KB in use; {} MB sent in {:.1f} s to {} clients that never read, {} said "
        "full:\n",
        base.rss_kb, base.heap_kb, sent >> 20, flood_time, stuck.size(), full);
    report("clients that never read, proven", base, connected, stuck.size());
    report("the same once all are full", connected, held_now, stuck.size());
    report(fmt::format("the same {} s later", kStuckWait.count()), connected, later, stuck.size());
    const auto n = static_cast<double>(std::max<std::size_t>(stuck.size(), 1));
    costs.stuck_heap =
        (static_cast<double>(std::max(held_now.heap_kb, later.heap_kb)) - static_cast<double>(connected.heap_kb)) / n;
    costs.stuck_system = (static_cast<double>(most_in_system) - static_cast<double>(connected.sends_kb)) / n;
    fmt::print("  the system's send queues for them at their most: {} KB, {:.1f} KB each\n", most_in_system,
               costs.stuck_system);
    asio::post(sender_strand, [c = *sender] { c->close(); });
    asio::post(strand, [&stuck] {
      for (auto& c : stuck) c->close();
    });
    settle();
  }

  costs.tls_blocked = static_cast<double>(tls_held(cert, Side::Writing)) / 1024;
  fmt::print("a relay connection's TLS stream whose writer is blocked holds {:.1f} KB beside its queue\n",
             costs.tls_blocked);
  costs.tls_reading = static_cast<double>(tls_held(cert, Side::Reading)) / 1024;
  fmt::print("a relay connection's TLS stream holds {:.1f} KB while a client's bytes keep coming\n", costs.tls_reading);
  costs.senders = remembered_senders_kb();
  fmt::print("the senders one relay client remembers, as many as it may: {:.1f} KB of heap\n", costs.senders);
  costs.dns_table = dns_rate_table_kb();
  fmt::print("the DNS answers' rate table: {:.1f} KB of heap\n", costs.dns_table);

  for (const auto* c : children) {
    kill(c->pid, SIGKILL);
    waitpid(c->pid, nullptr, 0);
  }
  summarize(costs, segments(handshake));
  return 0;
}
