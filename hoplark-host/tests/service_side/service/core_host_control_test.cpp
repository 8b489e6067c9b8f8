/*
 * Runs the whole service core over a temporary folder and a loopback link, then sends control
 * requests as an asker in console session 1 and checks each answer against the settings file and
 * the core's state. The steps share one core and one refusal record, so their order matters: the
 * pairing offer made by Pair is the one CancelPair clears. The core is stopped at the end through
 * the host.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host_testing/core_fixture.h"
#include "service/core_host_control.h"

namespace hoplark::host {
namespace {

using namespace std::chrono_literals;

asio::awaitable<Result<link::Link>> bind_loopback(link::HostKey key) {
  std::optional<asio::ip::udp::endpoint> at = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  co_return co_await link::Link::bind(key, at, link::RelayMode{2});
}

constexpr std::string_view kImage = R"(\Device\HarddiskVolume3\Program Files\Hoplark\Hoplark.exe)";
constexpr std::string_view kSid = "S-1-5-21-7-8-9-1001";

// The control core over the service's own running core, settings file and
// phone book.
TEST(CoreHostControlTest, RequestsReachTheRunningService) {
  Runtime rt{2};
  hoplark::base_testing::TempDir folder;
  host_testing::CoreLog log;
  auto sealer = std::make_shared<host_testing::FakeSealer>();
  // Both Records point at the same temporary folder and sealer, so the file the core writes can be
  // read back from folder.
  CoreRunInputs in{Records(folder.path(), sealer),
                   std::string(kImage),
                   "Test PC",
                   Records(folder.path(), sealer),
                   link::LinkBinder(bind_loopback),
                   host_testing::test_engine_factory(std::make_shared<host_testing::TestEngineOptions>(),
                                                     std::make_shared<host_testing::TestEngineLog>()),
                   nullptr,
                   log.sink(),
                   1s};
  auto host = block_on(rt, run_service_core(std::move(in)));
  ASSERT_TRUE(host) << host.error().to_string();
  // The console reader given here always reports kSid signed in at session 1.
  auto core = running_core_of(*host, [] { return ConsoleSession{ConsoleUser::signed_in(std::string(kSid)), 1, 1}; });
  Asker asker{std::string(kSid), 1, true, false, std::string(kImage)};
  RefusalRecord record;
  auto changes = core->subscribe_status();

  // Turning KeepReachable off writes settings.json with all three flags false and marks the status
  // subscription changed.
  auto off = handle_control_request(*core, Request{Request::KeepReachable{false}}, asker, record);
  EXPECT_EQ(off.response, Response{Response::Done{}});
  EXPECT_EQ(base_testing::read_file(folder.path() / "settings.json"), render_settings(Settings{false, false, false}));
  EXPECT_TRUE(changes.has_changed());

  auto code = handle_control_request(*core, Request{Request::Pair{}}, asker, record);
  ASSERT_TRUE(std::holds_alternative<Response::Code>(code.response.value)) << log_text(code.response);
  const auto& c = std::get<Response::Code>(code.response.value);
  // The pairing URL carries the core's endpoint id, and the offer expires in more than 60 s and at
  // most 120 s.
  EXPECT_THAT(c.url, ::testing::StartsWith("hoplark://pair?k=" + (*host)->core->endpoint_id() + "&s="));
  EXPECT_LE(c.expires_in_ms, 120'000u);
  EXPECT_GT(c.expires_in_ms, 60'000u);

  auto status = status_answer(*core, asker);
  EXPECT_EQ(status, (Response{Response::Status{StatusView{std::nullopt, false, {}, false, true}}}));

  // The answer is ignored; what is checked is that the core no longer holds an offer.
  handle_control_request(*core, Request{Request::CancelPair{}}, asker, record);
  EXPECT_FALSE((*host)->core->status().offer);
  EXPECT_EQ(handle_control_request(*core, Request{Request::Remove{"nobody"}}, asker, record).response,
            Response{Response::Refused{"no such phone"}});
  // The core is stopped before rt and folder are destroyed at the end of the scope.
  block_on(rt, (*host)->stop());
}

}  // namespace
}  // namespace hoplark::host
