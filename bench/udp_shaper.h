// A userspace network shaper for benchmarks on loopback: a UDP relay between
// one client and a server that delays datagrams by half the round trip each
// way and, towards the client, sends them through a bottleneck of a given
// rate with a queue that drops what arrives when it holds about one round
// trip of data. Linux only; it runs on a thread of its own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <deque>
#include <stdexcept>
#include <thread>
#include <vector>

namespace hoplark::bench {

class UdpShaper {
 public:
  using Clock = std::chrono::steady_clock;

  // Relays between clients of front_port() and the server at 127.0.0.1:server_port.
  UdpShaper(std::uint16_t server_port, std::chrono::nanoseconds rtt, double bits_per_second)
      : rtt_(rtt), rate_(bits_per_second) {
    front_ = open_socket();
    back_ = open_socket();
    std::memset(&server_, 0, sizeof server_);
    server_.sin_family = AF_INET;
    server_.sin_port = htons(server_port);
    server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    thread_ = std::thread([this] { run(); });
  }
  ~UdpShaper() {
    stop_ = true;
    thread_.join();
    ::close(front_);
    ::close(back_);
  }
  UdpShaper(const UdpShaper&) = delete;
  UdpShaper& operator=(const UdpShaper&) = delete;

  std::uint16_t front_port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(front_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  // The bottleneck's rate from now on.
  void set_rate(double bits_per_second) { rate_ = bits_per_second; }
  std::uint64_t dropped() const { return dropped_; }
  std::uint64_t forwarded_down() const { return forwarded_down_; }

 private:
  struct Datagram {
    Clock::time_point at;  // when it arrived, or when it is due out of a delay line
    std::vector<std::uint8_t> bytes;
  };

  static int open_socket() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (fd < 0) throw std::runtime_error("shaper: no socket");
    int big = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("shaper: bind failed");
    return fd;
  }

  std::chrono::nanoseconds serialisation(std::size_t bytes) const {
    return std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(bytes) * 8e9 / rate_.load()));
  }
  std::size_t queue_limit() const {
    auto bytes = rate_.load() / 8 * std::chrono::duration<double>(rtt_).count();
    return std::max<std::size_t>(static_cast<std::size_t>(bytes), 3000);
  }

  void receive(Clock::time_point now) {
    auto& buf = buffer_;
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      auto n = ::recvfrom(front_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) break;
      client_ = from;
      have_client_ = true;
      up_.push_back({now + rtt_ / 2, {buf.begin(), buf.begin() + n}});
    }
    for (;;) {
      auto n = ::recv(back_, buf.data(), buf.size(), 0);
      if (n < 0) break;
      if (queued_bytes_ + static_cast<std::size_t>(n) > queue_limit()) {
        ++dropped_;
        continue;
      }
      queued_bytes_ += static_cast<std::size_t>(n);
      queue_.push_back({now, {buf.begin(), buf.begin() + n}});
    }
  }

  // Moves the datagrams whose turn at the bottleneck has come into the delay line.
  void serve(Clock::time_point now) {
    while (!queue_.empty()) {
      auto start = std::max(busy_until_, queue_.front().at);
      if (start > now) break;
      auto d = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= d.bytes.size();
      busy_until_ = start + serialisation(d.bytes.size());
      d.at = busy_until_ + rtt_ / 2;
      down_.push_back(std::move(d));
    }
  }

  void deliver(Clock::time_point now) {
    while (!up_.empty() && up_.front().at <= now) {
      ::sendto(back_, up_.front().bytes.data(), up_.front().bytes.size(), 0, reinterpret_cast<sockaddr*>(&server_),
               sizeof server_);
      up_.pop_front();
    }
    while (!down_.empty() && down_.front().at <= now) {
      if (have_client_) {
        ::sendto(front_, down_.front().bytes.data(), down_.front().bytes.size(), 0,
                 reinterpret_cast<sockaddr*>(&client_), sizeof client_);
        ++forwarded_down_;
      }
      down_.pop_front();
    }
  }

  void run() {
    while (!stop_) {
      auto now = Clock::now();
      receive(now);
      serve(now);
      deliver(now);
      auto wake = now + std::chrono::milliseconds(20);
      if (!up_.empty()) wake = std::min(wake, up_.front().at);
      if (!down_.empty()) wake = std::min(wake, down_.front().at);
      if (!queue_.empty()) wake = std::min(wake, std::max(busy_until_, queue_.front().at));
      auto wait = std::max<std::chrono::nanoseconds>(wake - Clock::now(), std::chrono::nanoseconds(0));
      timespec ts{static_cast<time_t>(wait.count() / 1'000'000'000), static_cast<long>(wait.count() % 1'000'000'000)};
      pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      ::ppoll(fds, 2, &ts, nullptr);
    }
  }

  std::chrono::nanoseconds rtt_;
  std::atomic<double> rate_;
  int front_ = -1;
  int back_ = -1;
  sockaddr_in server_{};
  sockaddr_in client_{};
  bool have_client_ = false;
  std::deque<Datagram> up_;     // towards the server, delayed
  std::deque<Datagram> queue_;  // towards the client, waiting for the bottleneck
  std::deque<Datagram> down_;   // towards the client, past the bottleneck, delayed
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(65536);
  std::size_t queued_bytes_ = 0;
  Clock::time_point busy_until_{};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> forwarded_down_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace hoplark::bench
