// The mapper on the runtime with its own thread for the gateway's calls: a
// stop does not wait for a gateway that has not answered the first ask, and
// a mapping granted after the stop is deleted, never offered.
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "base/runtime.h"
#include "link/portmap/port_mapper.h"

namespace hoplark::link {
namespace {

using asio::ip::make_address;
using asio::ip::udp;

// A gateway whose first answer waits until the test lets it go.
class HeldGateway : public MappingGateway {
 public:
  Result<MappingAnswer> map(MapProtocol, std::uint16_t, std::chrono::seconds,
                            const std::optional<udp::endpoint>&) override {
    std::unique_lock lock(mu_);
    asked_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    return MappingAnswer{udp::endpoint(make_address("198.51.100.20"), 50000), std::chrono::seconds(120), 1};
  }
  Result<void> unmap(MapProtocol, std::uint16_t, const udp::endpoint&) override {
    std::lock_guard lock(mu_);
    ++unmaps_;
    cv_.notify_all();
    return {};
  }
  void wait_asked() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return asked_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  void wait_unmapped() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return unmaps_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool asked_ = false;
  bool released_ = false;
  int unmaps_ = 0;
};

TEST(PortMapperThread, AStopDoesNotWaitForAGatewayThatHasNotAnswered) {
  Runtime rt(2);
  auto gateway = std::make_shared<HeldGateway>();
  std::atomic<int> offered{0};
  PortMapperOptions o;
  o.internal_port = 7842;
  o.on_change = [&](std::optional<udp::endpoint>) { ++offered; };
  auto mapper = PortMapper::start(rt.executor(), steady_mapping_clock(rt.executor()), gateway, o);
  gateway->wait_asked();
  // Returns while the gateway still holds its answer.
  block_on(rt, [](std::shared_ptr<PortMapper> m) -> asio::awaitable<bool> {
    co_await m->stop();
    co_return true;
  }(mapper));
  gateway->release();
  gateway->wait_unmapped();
  EXPECT_EQ(offered.load(), 0);
  EXPECT_FALSE(mapper->external());
}

}  // namespace
}  // namespace hoplark::link
