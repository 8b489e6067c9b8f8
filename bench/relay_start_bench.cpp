// A host's picture stream through the relay to a phone 100 ms away (50 ms
// each way), at its start and after an idle spell, with the relay's bound on
// what the system holds unsent for a connection and without it: pictures
// lost (a datagram missing) and late (whole more than 100 ms after they were
// sent) in the first second, and the same in a steady second. The relay and
// the host share a network namespace; the phone has one of its own, joined
// to the relay's by a delay line of two TUN devices that this program holds
// and copies between. The relay's congestion control is the system's, or
// the one named by the first argument ("cubic", "bbr"). Needs root and
// /dev/net/tun; says so and stops otherwise.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>

#include "base/bytes.h"
#include "base/ed25519.h"
#include "base/random.h"
#include "link/relay/relay_client.h"
#include "link_testing/tls_certificate.h"
#include "relay/server.h"
#include "timing.h"

namespace {

using namespace hoplark;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kOneWay = 50ms;
// 20 Mbit/s at 60 pictures a second.
constexpr std::size_t kPictureBytes = 20'000'000 / 8 / 60;
constexpr std::size_t kDatagram = 1190;
constexpr std::size_t kPerPicture = (kPictureBytes + kDatagram - 1) / kDatagram;
constexpr auto kLate = 100ms;
// The stream runs 5 s, rests for the idle spell, then runs 5 s again.
constexpr int kRunPictures = 300;
constexpr auto kIdle = 5s;

std::string run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0 ? "" : command;
}

int open_tun(const std::string& name) {
  int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK);
  if (fd < 0) return -1;
  ifreq r{};
  r.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(r.ifr_name, IFNAMSIZ, "%s", name.c_str());
  if (ioctl(fd, TUNSETIFF, &r) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Copies every packet from each TUN device to the other one way's delay
// later, until told to stop.
void delay_line(int a, int b, std::atomic<bool>& stop) {
  struct Held {
    Clock::time_point due;
    std::vector<std::uint8_t> packet;
  };
  std::array<std::deque<Held>, 2> lines;  // a to b, b to a
  std::array<int, 2> from{a, b}, to{b, a};
  std::vector<std::uint8_t> buf(65536);
  while (!stop) {
    auto now = Clock::now();
    int wait = 20;
    for (int i = 0; i < 2; ++i) {
      while (!lines[i].empty() && lines[i].front().due <= now) {
        (void)!write(to[i], lines[i].front().packet.data(), lines[i].front().packet.size());
        lines[i].pop_front();
      }
      if (!lines[i].empty()) {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(lines[i].front().due - now).count();
        wait = std::min<int>(wait, static_cast<int>(ms));
      }
    }
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (poll(fds, 2, std::max(wait, 0)) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      for (;;) {
        auto n = read(from[i], buf.data(), buf.size());
        if (n <= 0) break;
        lines[i].push_back({Clock::now() + kOneWay, std::vector<std::uint8_t>(buf.begin(), buf.begin() + n)});
      }
    }
  }
}

// Runs `body` on a thread of its own in the network namespace `ns`.
std::thread in_namespace(const std::string& ns, std::function<void()> body) {
  return std::thread([ns, body = std::move(body)] {
    int fd = open(fmt::format("/var/run/netns/{}", ns).c_str(), O_RDONLY);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      fmt::print("cannot enter {}\n", ns);
      std::exit(1);
    }
    close(fd);
    body();
  });
}

struct PictureSeen {
  int datagrams = 0;
  std::int64_t sent_ns = 0, last_ns = 0;
};

struct Row {
  int sent = 0, lost = 0, late = 0;
  std::vector<double> ages;
};

// What the phone saw of pictures [first, first + count).
Row tally(const std::vector<PictureSeen>& seen, int first, int count) {
  Row r;
  for (int i = first; i < first + count; ++i) {
    ++r.sent;
    const auto& p = seen[static_cast<std::size_t>(i)];
    if (p.datagrams < static_cast<int>(kPerPicture)) {
      ++r.lost;
      continue;
    }
    double age = static_cast<double>(p.last_ns - p.sent_ns) / 1e6;
    r.ages.push_back(age);
    if (age > std::chrono::duration<double, std::milli>(kLate).count()) ++r.late;
  }
  return r;
}

void print_row(const char* bound, const char* phase, Row r) {
  fmt::print("  {:<14} {:<24} {:>4} pictures: {:>3} lost, {:>3} late; whole after p50 {:.1f} ms, p99 {:.1f} ms\n",
             bound, phase, r.sent, r.lost, r.late, bench::percentile(r.ages, 50), bench::percentile(r.ages, 99));
}

asio::awaitable<void> send_pictures(std::shared_ptr<link::RelayClient> c, link::RelayKey to, int first, int count) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pace(ex);
  auto next = Clock::now();
  std::vector<std::uint8_t> d(kDatagram, 0x33);
  for (int p = first; p < first + count; ++p) {
    std::vector<std::uint8_t> frames;
    auto now_ns = bench::now_ns();
    for (std::size_t i = 0; i < kPerPicture; ++i) {
      store_be32(d.data(), static_cast<std::uint32_t>(p));
      store_be64(d.data() + 4, static_cast<std::uint64_t>(now_ns));
      c->frame_datagram(frames, to, d);
    }
    if (!co_await c->send_framed(frames)) co_return;
    next += std::chrono::microseconds(1'000'000 / 60);
    pace.expires_at(next);
    co_await pace.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> receive_pictures(std::shared_ptr<link::RelayClient> c, std::shared_ptr<std::mutex> mu,
                                       std::shared_ptr<std::vector<PictureSeen>> seen) {
  for (;;) {
    auto f = co_await c->next();
    if (!f) co_return;
    auto* r = std::get_if<link::RelayReceive>(&*f);
    if (!r || r->datagram.size() < 12) continue;
    auto p = load_be32(r->datagram.data());
    std::lock_guard l(*mu);
    if (p >= seen->size()) continue;
    auto& s = (*seen)[p];
    ++s.datagrams;
    s.sent_ns = static_cast<std::int64_t>(load_be64(r->datagram.data() + 4));
    s.last_ns = bench::now_ns();
  }
}

// One run: the relay's bound on what the system holds unsent, `unsent`.
bool run_case(const char* label, std::size_t unsent, const std::string& congestion) {
  const auto tag = fmt::format("hlrs{}", getpid() % 100000);
  const auto relay_ns = tag + "r", phone_ns = tag + "p";
  const auto relay_tun = tag + "r0", phone_tun = tag + "p0";
  run("ip netns del " + relay_ns);
  run("ip netns del " + phone_ns);
  int a = open_tun(relay_tun), b = open_tun(phone_tun);
  if (a < 0 || b < 0) {
    fmt::print("skipped: no TUN device could be made (root and /dev/net/tun needed)\n");
    return false;
  }
  for (const auto& c :
       {"ip netns add " + relay_ns, "ip netns add " + phone_ns,
        fmt::format("ip link set {} netns {}", relay_tun, relay_ns),
        fmt::format("ip link set {} netns {}", phone_tun, phone_ns), fmt::format("ip -n {} link set lo up", relay_ns),
        fmt::format("ip -n {} link set lo up", phone_ns),
        fmt::format("ip -n {} addr add 198.18.0.1 peer 198.18.0.2 dev {}", relay_ns, relay_tun),
        fmt::format("ip -n {} addr add 198.18.0.2 peer 198.18.0.1 dev {}", phone_ns, phone_tun),
        fmt::format("ip -n {} link set {} up", relay_ns, relay_tun),
        fmt::format("ip -n {} link set {} up", phone_ns, phone_tun),
        congestion.empty()
            ? std::string("true")
            : fmt::format("ip netns exec {} sysctl -qw net.ipv4.tcp_congestion_control={}", relay_ns, congestion)}) {
    if (auto failed = run(c); !failed.empty()) {
      fmt::print("skipped: {} failed\n", failed);
      run("ip netns del " + relay_ns);
      run("ip netns del " + phone_ns);
      return false;
    }
  }
  std::atomic<bool> stop{false};
  std::thread line([&] { delay_line(a, b, stop); });

  link::link_testing::TestCertificate cert({"localhost"}, {{198, 18, 0, 1}});
  asio::io_context relay_io, host_io, phone_io;
  std::promise<std::uint16_t> port;
  std::shared_ptr<relay::RelayServer> server;
  auto relay_thread = in_namespace(relay_ns, [&] {
    relay::RelayServerOptions o;
    o.listen = {asio::ip::make_address("198.18.0.1"), 0};
    o.credentials = link::TlsCredentials::server_from_files(cert.cert_file(), cert.key_file()).value();
    o.unsent_in_system = unsent;
    server = relay::RelayServer::start(relay_io, std::move(o)).value();
    port.set_value(server->port());
    auto work = asio::make_work_guard(relay_io);
    relay_io.run();
  });
  link::RelayTarget target;
  target.url = link::parse_url(fmt::format("https://198.18.0.1:{}/", port.get_future().get())).value();
  target.trust = link::TlsCredentials::client_trusting_file(cert.cert_file()).value();
  auto host_key = link::HostKey(*random_bytes<32>()), phone_key = link::HostKey(*random_bytes<32>());
  auto host_work = asio::make_work_guard(host_io);
  auto phone_work = asio::make_work_guard(phone_io);
  auto host_thread = in_namespace(relay_ns, [&] { host_io.run(); });
  auto phone_thread = in_namespace(phone_ns, [&] { phone_io.run(); });
  auto host = asio::co_spawn(host_io, link::RelayClient::connect(target, host_key), asio::use_future).get();
  auto phone = asio::co_spawn(phone_io, link::RelayClient::connect(target, phone_key), asio::use_future).get();
  bool ok = host && phone;
  if (!ok) fmt::print("a client could not connect: {}\n", (host ? phone : host).error().to_string());
  if (ok) {
    auto mu = std::make_shared<std::mutex>();
    auto seen = std::make_shared<std::vector<PictureSeen>>(2 * kRunPictures);
    asio::co_spawn(phone_io, receive_pictures(*phone, mu, seen), asio::detached);
    auto to = ed25519_public_key(phone_key.seed());
    // A datagram first, so that the path is known to work.
    std::this_thread::sleep_for(500ms);
    asio::co_spawn(host_io, send_pictures(*host, to, 0, kRunPictures), asio::use_future).get();
    std::this_thread::sleep_for(kIdle);
    asio::co_spawn(host_io, send_pictures(*host, to, kRunPictures, kRunPictures), asio::use_future).get();
    std::this_thread::sleep_for(2s);
    std::lock_guard l(*mu);
    print_row(label, "the first second", tally(*seen, 0, 60));
    print_row(label, "a steady second (4th)", tally(*seen, 180, 60));
    print_row(label, "first second after 5 s", tally(*seen, kRunPictures, 60));
  }
  if (host) asio::post(host_io, [c = *host] { c->close(); });
  if (phone) asio::post(phone_io, [c = *phone] { c->close(); });
  std::this_thread::sleep_for(200ms);
  asio::post(relay_io, [&] { server->stop(); });
  std::this_thread::sleep_for(200ms);
  relay_io.stop();
  host_io.stop();
  phone_io.stop();
  relay_thread.join();
  host_thread.join();
  phone_thread.join();
  stop = true;
  line.join();
  close(a);
  close(b);
  run("ip netns del " + relay_ns);
  run("ip netns del " + phone_ns);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string congestion = argc > 1 ? argv[1] : "";
  if (geteuid() != 0) {
    fmt::print("skipped: the delay line needs root (network namespaces, TUN devices)\n");
    return 0;
  }
  fmt::print(
      "a 20 Mbit/s stream ({} pictures of {} datagrams a second) through the relay to a phone {} ms away, "
      "the relay's congestion control {}:\n",
      60, kPerPicture, 2 * kOneWay.count(), congestion.empty() ? "the system's" : congestion);
  if (!run_case("unsent 16 KiB", 16 * 1024, congestion)) return 0;
  run_case("unsent unbound", std::size_t{1} << 30, congestion);
  return 0;
}
