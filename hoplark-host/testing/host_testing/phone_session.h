// The test phone's side of an end-to-end session over loopback QUIC: binding
// the host's link, connecting, sending lines and gathering what the host
// sent, each run to completion on the test's runtime.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/runtime.h"
#include "host_testing/frames.h"
#include "link/link.h"
#include "phone/test_phone.h"
#include "service_core/service_core.h"

namespace hoplark::host::host_testing {

// A link on loopback without relays. The test phones read what the host
// sends, so a goodbye's stream always reaches them: its finish limit is a
// minute, so that a busy machine never cuts one short (the core's session
// wait still bounds a goodbye the tests mean to cut).
inline asio::awaitable<std::optional<Result<link::Link>>> bind_link(link::HostKey key) {
  std::optional<asio::ip::udp::endpoint> at = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  link::LinkSettings settings;
  settings.finish_limit = std::chrono::minutes(1);
  auto bound = co_await link::Link::bind(key, at, link::RelayMode{2}, std::move(settings));
  co_return std::move(bound);
}

inline asio::awaitable<Result<std::shared_ptr<phone::TestPhone>>> connect_phone(link::EndpointId id,
                                                                                asio::ip::udp::endpoint at) {
  phone::PhoneOptions options;
  auto r = co_await phone::TestPhone::connect(id, at, options);
  co_return r;
}

inline asio::awaitable<void> start_core(std::shared_ptr<ServiceCore> core) {
  core->start();
  co_return;
}

// What one phone has received so far.
struct Received {
  std::string bytes;
  std::vector<ReadFrame> frames() const { return read_frames(bytes); }
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& f : frames()) {
      if (f.kind == 2) out.push_back(f.event.value("t", ""));
    }
    return out;
  }
  int pictures() const {
    int n = 0;
    for (const auto& f : frames()) n += f.kind == 1 ? 1 : 0;
    return n;
  }
};

// Reads until `done` holds, the stream ends or the limit passes.
inline asio::awaitable<bool> read_until(std::shared_ptr<phone::TestPhone> phone, Received* got,
                                        std::function<bool(const Received&)> done, std::chrono::milliseconds limit) {
  using namespace std::chrono_literals;
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done(*got)) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= 0ms) co_return false;
    auto read = phone->read_some(1 << 20);
    auto chunk = co_await with_timeout(left, std::move(read));
    if (!chunk) co_return done(*got);
    if (!*chunk || (*chunk)->empty()) co_return done(*got);
    got->bytes.append(reinterpret_cast<const char*>((*chunk)->data()), (*chunk)->size());
  }
  co_return true;
}

inline asio::awaitable<std::string> close_reason(std::shared_ptr<phone::TestPhone> phone,
                                                 std::chrono::milliseconds limit) {
  auto closed = phone->closed();
  auto r = co_await with_timeout(limit, std::move(closed));
  if (!r) co_return std::string("<still open>");
  if (r->kind != link::QuicCloseReason::Kind::PeerApplication || r->code != 0) co_return "<" + r->text() + ">";
  co_return r->reason;
}

inline asio::awaitable<void> send_line(std::shared_ptr<phone::TestPhone> phone, std::string line) {
  (void)co_await phone->send(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
}

}  // namespace hoplark::host::host_testing
