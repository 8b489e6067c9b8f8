// The relay server for the relay's tests: on its own thread as the program
// runs it, relay clients that keep every frame it sends them, and the
// fixture that starts it on loopback with the limits a test gives.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include "base/runtime.h"
#include "base_testing/condition.h"
#include "link/relay/relay_client.h"
#include "link_testing/host_keys.h"
#include "link_testing/tls_certificate.h"
#include "relay/server.h"

namespace hoplark::relay::relay_testing {

using link::link_testing::id_of;

// A relay on its own thread, as the program runs it.
class RelayOnThread {
 public:
  RelayOnThread(const hoplark::link::link_testing::TestCertificate& cert, RelayLimits limits,
                const std::function<void(RelayServerOptions&)>& more = {}) {
    RelayServerOptions o;
    o.listen = {asio::ip::make_address("127.0.0.1"), 0};
    o.credentials = link::TlsCredentials::server_from_files(cert.cert_file(), cert.key_file()).value();
    o.limits = limits;
    o.request_limit = std::chrono::seconds(5);
    if (more) more(o);
    server_ = RelayServer::start(io_, std::move(o)).value();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RelayOnThread() {
    server_->stop();
    thread_.join();
  }
  std::uint16_t port() const { return server_->port(); }
  template <class F>
  auto on_relay(F f) {
    std::promise<decltype(f())> p;
    asio::post(io_, [&] { p.set_value(f()); });
    return p.get_future().get();
  }
  HubCounters counters() {
    return on_relay([&] { return server_->hub().counters(); });
  }
  std::size_t members() {
    return on_relay([&] { return server_->hub().members(); });
  }
  std::size_t connections() {
    return on_relay([&] { return server_->connections(); });
  }
  // The room every relay client's queue holds together.
  std::size_t queued() {
    return on_relay([&] { return server_->hub().budget().held(); });
  }
  // What the queues of clients connected from `from`'s address hold above
  // their floors.
  std::size_t held_by_source(const asio::ip::address& from) {
    return on_relay([&] { return server_->hub().budget().held_by_source(from); });
  }
  std::uint64_t stalled() {
    return on_relay([&] { return server_->stalled(); });
  }
  std::uint64_t watched() {
    return on_relay([&] { return server_->watched(); });
  }

 private:
  asio::io_context io_;
  std::shared_ptr<RelayServer> server_;
  std::thread thread_;
};

// One relay client on a strand of its own, with a task that keeps every
// frame the relay sends it.
class Peer {
 public:
  Peer(Runtime& rt, link::RelayTarget target, link::HostKey key, bool reading = true)
      : strand_(rt.new_strand()), key_(key) {
    auto c = asio::co_spawn(strand_, link::RelayClient::connect(target, key), asio::use_future).get();
    if (!c) {
      error = c.error().to_string();
      return;
    }
    client_ = *c;
    if (reading) start_reading();
  }
  ~Peer() {
    if (client_) asio::post(strand_, [c = client_] { c->close(); });
  }

  template <class F>
  auto run(F make) {
    return asio::co_spawn(strand_, make(), asio::use_future).get();
  }
  void start_reading() { asio::co_spawn(strand_, read_loop(client_, state_), asio::detached); }
  Result<void> send(const link::RelayKey& to, std::vector<std::uint8_t> d) {
    return run([c = client_, to, d]() { return c->send(to, d); });
  }
  // `count` copies of a datagram in one write.
  Result<void> send_many(const link::RelayKey& to, const std::vector<std::uint8_t>& d, int count) {
    std::vector<std::uint8_t> frames;
    for (int i = 0; i < count; ++i) client_->frame_datagram(frames, to, d);
    return run([c = client_, frames = std::move(frames)]() { return c->send_framed(frames); });
  }
  bool connected() const { return client_ != nullptr; }
  link::RelayKey id() const { return id_of(key_); }

  // Waits until a frame of kind T matching `pred` (any, when empty) has
  // arrived; removes and returns it.
  template <class T>
  std::optional<T> wait_for(std::function<bool(const T&)> pred = {},
                            std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::optional<T> found;
    hoplark::base_testing::wait_for_condition(
        [&] {
          std::lock_guard l(state_->mu);
          for (auto it = state_->frames.begin(); it != state_->frames.end(); ++it) {
            if (auto* f = std::get_if<T>(&*it); f && (!pred || pred(*f))) {
              found = *f;
              state_->frames.erase(it);
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }
  std::size_t count_received() {
    std::lock_guard l(state_->mu);
    return static_cast<std::size_t>(std::count_if(state_->frames.begin(), state_->frames.end(), [](auto& f) {
      return std::holds_alternative<link::RelayReceive>(f);
    }));
  }
  std::optional<std::string> ended() {
    std::lock_guard l(state_->mu);
    return state_->end;
  }

  std::string error;

 private:
  struct State {
    std::mutex mu;
    std::deque<link::RelayFrame> frames;
    std::optional<std::string> end;
  };
  static asio::awaitable<void> read_loop(std::shared_ptr<link::RelayClient> c, std::shared_ptr<State> st) {
    for (;;) {
      auto f = co_await c->next();
      std::lock_guard l(st->mu);
      if (!f) {
        st->end = f.error().to_string();
        co_return;
      }
      st->frames.push_back(std::move(*f));
    }
  }

  asio::any_io_executor strand_;
  link::HostKey key_;
  std::shared_ptr<link::RelayClient> client_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class RelayTest : public ::testing::Test {
 protected:
  void start(RelayLimits limits = {}, const std::function<void(RelayServerOptions&)>& more = {}) {
    relay_.emplace(cert_, limits, more);
    target_.url = link::parse_url(fmt::format("https://localhost:{}/", relay_->port())).value();
    target_.trust = link::TlsCredentials::client_trusting_file(cert_.cert_file()).value();
    target_.limit = std::chrono::seconds(10);
  }
  std::unique_ptr<Peer> peer(std::uint8_t fill, bool reading = true) {
    return std::make_unique<Peer>(rt_, target_, link::link_testing::key_of(fill), reading);
  }
  // A bare TLS connection to the relay, made on `strand`, or why it failed.
  Result<std::shared_ptr<link::TlsStream>> connect_tls(const asio::any_io_executor& strand) {
    return asio::co_spawn(
               strand, link::TlsStream::connect("localhost", *target_.url.port, target_.trust, std::chrono::seconds(5)),
               asio::use_future)
        .get();
  }

  hoplark::link::link_testing::TestCertificate cert_;
  Runtime rt_{2, 1};
  std::optional<RelayOnThread> relay_;
  link::RelayTarget target_;
};

}  // namespace hoplark::relay::relay_testing
