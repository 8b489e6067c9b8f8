// The endpoint's handles from the inside: letting go of the last one where
// the endpoint's lock is held must not wait for that lock.
#include <gtest/gtest.h>

#include "base/runtime.h"
#include "link/quic/quic_endpoint.h"

namespace hoplark::link::detail {
namespace {

asio::awaitable<int> after_queued_work() {
  co_return 0;
}

TEST(QuicHandleTest, LastConnectionHandleLetGoUnderTheLockReleasesOnceTheLockIsFree) {
  // One worker: work posted to the runtime runs in order.
  Runtime rt{1, 1};
  auto core = std::make_shared<EndpointCore>();
  core->ex = rt.executor();
  auto conn = std::make_shared<ConnState>(*core, rt.executor(), false);
  core->conns.insert(conn);
  auto handle = std::make_shared<ConnHandle>(core, conn);
  {
    Locked lock(*core);
    // Waiting for the lock here would wait forever.
    handle.reset();
    // The release is queued for later, holding the connection.
    EXPECT_EQ(conn.use_count(), 3);
  }
  block_on(rt, after_queued_work());
  EXPECT_EQ(conn.use_count(), 2);
}

}  // namespace
}  // namespace hoplark::link::detail
