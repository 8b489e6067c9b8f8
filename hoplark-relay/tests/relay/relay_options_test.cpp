// The relay refuses to start with limits that cannot hold together, saying
// which, and starts with its defaults.
#include <gtest/gtest.h>

#include <functional>

#include "relay/server.h"

namespace hoplark::relay {
namespace {

TEST(RelayOptionsTest, LimitsThatCannotHoldTogetherAreRefusedAndTheDefaultsPass) {
  struct Case {
    const char* name;
    std::function<void(RelayServerOptions&)> change;
    // A part of the refusal's text; none for settings that hold.
    const char* refusal;
  };
  const Case cases[] = {
      {"the defaults", [](RelayServerOptions&) {}, nullptr},
      {"the floors of every allowed connection take the whole budget",
       [](RelayServerOptions& o) { o.limits.total_queue_bytes = o.max_connections * o.limits.queue_floor_bytes; },
       "queue floors of every allowed connection"},
      {"the floors of every allowed connection pass the budget",
       [](RelayServerOptions& o) { o.max_connections = 20'000; }, "queue floors of every allowed connection"},
      {"a floor as large as the budget", [](RelayServerOptions& o) { o.limits.queue_floor_bytes = 256 << 20; },
       "queue floors of every allowed connection"},
      {"floors of every allowed connection that overflow a count",
       [](RelayServerOptions& o) {
         o.max_connections = std::size_t{1} << 44;
         o.limits.queue_floor_bytes = 1 << 20;
       },
       "queue floors of every allowed connection"},
      {"an address's share above the budget",
       [](RelayServerOptions& o) { o.limits.source_queue_bytes = o.limits.total_queue_bytes + 1; }, "a share"},
      {"a site's share above what the budget holds above the floors",
       [](RelayServerOptions& o) { o.limits.site_queue_bytes = 100 << 20; }, "a share"},
      {"an address's share above its site's",
       [](RelayServerOptions& o) { o.limits.source_queue_bytes = o.limits.site_queue_bytes + 1; },
       "more than that of its site"},
      {"a floor above a queue's limit",
       [](RelayServerOptions& o) {
         o.limits.queue_floor_bytes = 2 << 20;
         o.max_connections = 100;
       },
       "floor"},
      {"fewer connections leave a larger floor room",
       [](RelayServerOptions& o) {
         o.max_connections = 100;
         o.limits.queue_floor_bytes = 1 << 20;
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayServerOptions o;
    c.change(o);
    auto checked = check_options(o);
    if (!c.refusal) {
      EXPECT_TRUE(checked) << checked.error().to_string();
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_NE(checked.error().to_string().find(c.refusal), std::string::npos) << checked.error().to_string();
  }
}

// The hub sets floors aside for the connections the relay allows, however
// many that is.
TEST(RelayOptionsTest, TheHubSetsFloorsAsideForEveryConnectionTheRelayAllows) {
  asio::io_context io;
  RelayServerOptions o;
  o.listen = {asio::ip::make_address("127.0.0.1"), 0};
  o.max_connections = 100;
  auto started = RelayServer::start(io, o);
  ASSERT_TRUE(started) << started.error().to_string();
  EXPECT_EQ((*started)->hub().limits().queues, o.max_connections);
  (*started)->stop();
  io.run();
}

TEST(RelayOptionsTest, ARelayWithLimitsThatCannotHoldDoesNotStart) {
  asio::io_context io;
  RelayServerOptions o;
  o.listen = {asio::ip::make_address("127.0.0.1"), 0};
  o.limits.total_queue_bytes = o.max_connections * o.limits.queue_floor_bytes;
  auto started = RelayServer::start(io, std::move(o));
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().to_string().find("limits cannot hold"), std::string::npos) << started.error().to_string();
}

}  // namespace
}  // namespace hoplark::relay
