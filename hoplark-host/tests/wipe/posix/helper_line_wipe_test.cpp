// Checks that an unlock line through the helper's end of the helper pipe
// leaves no copy of the password in the heap: not the line the service
// wrote, not the bytes the reading thread cut it from, not the JSON reader's
// buffers, not the message the engine was handed.
#include <sys/socket.h>

#include <future>

#include <gtest/gtest.h>

#include "base/runtime.h"
#include "base_testing/heap_check.h"
#include "engine/helper_pipe.h"
#include "host_testing/test_engine.h"
#include "pipes/posix/socket_pipe.h"

namespace hoplark::host {
namespace {

// U+A5C3 as UTF-8, as the phone sent it.
constexpr unsigned char kTextBytes[] = {0xEA, 0x97, 0x83};

std::string password() {
  std::string text;
  text.reserve(72);  // grown once only, so the test itself frees no copy
  for (int i = 0; i < 24; ++i) text += "\xEA\x97\x83";
  return text;
}

wire::ToHelper unlock_line() {
  return {wire::ToHelper::Line{wire::PhoneMsg{wire::PhoneMsg::Unlock{wire::SecretText(password())}}}};
}

void run_unlock_line() {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto helper_end = std::make_shared<SocketPipe>(fds[0]);
  auto service_end = std::make_shared<SocketPipe>(fds[1]);
  auto engine_log = std::make_shared<host_testing::TestEngineLog>();
  {
    SocketWriter service(service_end, std::nullopt);
    auto send = [&service](const wire::ToHelper& msg) { ASSERT_TRUE(write_all(service, msg.to_line().span())); };
    send({wire::ToHelper::Start{640, 30, 1'000'000}});
    send(unlock_line());
    send({wire::ToHelper::Stop{}});
  }
  auto engine = std::make_unique<host_testing::TestEngine>(host_testing::TestEngineOptions{}, engine_log);
  auto writer = HelperPipeWriter::make(std::make_unique<SocketWriter>(helper_end, std::nullopt));
  auto reason =
      run_helper_pipe(std::make_unique<SocketReader>(helper_end), writer, std::move(engine), LogSink::dropping());
  EXPECT_EQ(reason.kind, HelperStopReason::Kind::Stop);
  ASSERT_EQ(engine_log->handled.size(), 1u);
  // The reading thread ends with the service's end; everything it held is
  // released before the check ends.
  disconnect_pipe(*service_end);
  engine_log.reset();
}

TEST(HelperLineWipeTest, AnUnlockLineLeavesNoCopyBehind) {
  EXPECT_EQ(hoplark::base_testing::released_blocks_holding(kTextBytes, [] { run_unlock_line(); }), 0);
}

}  // namespace
}  // namespace hoplark::host
