// Named pipes under Wine: server and client, first-instance refusal, the
// ids of both ends, read time-outs that lose nothing, disconnects that end a
// waiting read or write, writers that fail for good, and the wait for a
// client.
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/random.h"
#include "base_testing/bytes.h"
#include "base_testing/win/child_program.h"
#include "host_testing/win/pipe_children.h"
#include "pipes/pipe_rules.h"
#include "pipes/win/named_pipe.h"

namespace hoplark::host::win {
namespace {

using namespace std::chrono_literals;

std::string fresh_name() {
  auto random = random_bytes<16>();
  EXPECT_TRUE(random);
  return helper_pipe_name(*random);
}

using hoplark::base_testing::bytes_of;

struct Pair {
  Pair() {
    name = fresh_name();
    auto s = create_pipe_server(name, std::nullopt, true, 1, 65'536);
    EXPECT_TRUE(s) << (s ? "" : s.error().to_string());
    server = *s;
    auto c = open_pipe_client(name);
    EXPECT_TRUE(c) << (c ? "" : c.error().to_string());
    client = *c;
  }
  std::string name;
  std::shared_ptr<NamedPipe> server;
  std::shared_ptr<NamedPipe> client;
};

std::string read_some(ByteReader& reader) {
  std::array<std::uint8_t, 256> buf{};
  auto n = reader.read(buf);
  EXPECT_TRUE(n);
  return n ? std::string(reinterpret_cast<char*>(buf.data()), *n) : std::string();
}

TEST(NamedPipe, ServerAndClientTalkBothWaysAndKnowEachOther) {
  Pair pair;
  ASSERT_TRUE(pair.server && pair.client);
  EXPECT_TRUE(pair.server->is_server());
  EXPECT_FALSE(pair.client->is_server());
  // The client came first: the wait succeeds at once.
  EXPECT_TRUE(wait_for_pipe_client(*pair.server, 10s, std::nullopt));
  EXPECT_EQ(pipe_client_process_id(*pair.server), GetCurrentProcessId());
  EXPECT_EQ(pipe_server_process_id(*pair.client), GetCurrentProcessId());

  auto client_writer = PipeWriter::make(pair.client, 2s);
  auto server_reader = PipeReader::make(pair.server);
  auto server_writer = PipeWriter::make(pair.server, 2s);
  auto client_reader = PipeReader::make(pair.client, 2s);
  ASSERT_TRUE(client_writer && server_reader && server_writer && client_reader);
  ASSERT_TRUE(write_all(**client_writer, bytes_of("hello")));
  EXPECT_EQ(read_some(**server_reader), "hello");
  ASSERT_TRUE(write_all(**server_writer, bytes_of("back")));
  EXPECT_EQ(read_some(**client_reader), "back");
}

TEST(NamedPipe, SecondFirstInstanceIsRefused) {
  auto name = fresh_name();
  auto first = create_pipe_server(name, std::nullopt, true, 1, 4'096);
  ASSERT_TRUE(first);
  auto second = create_pipe_server(name, std::nullopt, true, 1, 4'096);
  ASSERT_FALSE(second);
  // Windows answers access denied; Wine answers that the pipe is busy.
  EXPECT_THAT(io_error_text(second.error()), ::testing::AnyOf("0x00000005", "0x000000e7"));
}

TEST(NamedPipe, ReadTimeOutLeavesThePipeUsable) {
  Pair pair;
  auto reader = PipeReader::make(pair.server, 50ms);
  auto writer = PipeWriter::make(pair.client, 2s);
  ASSERT_TRUE(reader && writer);
  std::array<std::uint8_t, 16> buf{};
  auto timed_out = (*reader)->read(buf);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind(), IoErrorKind::TimedOut);
  EXPECT_EQ(timed_out.error().message(), "the other end took nothing");
  ASSERT_TRUE(write_all(**writer, bytes_of("later")));
  EXPECT_EQ(read_some(**reader), "later");
}

// Data that arrives after the wait ran out and before the cancel is the
// read's answer, or stays for the next read: never lost.
TEST(NamedPipe, BytesArrivingAtTheTimeOutAreNotLost) {
  for (auto limit : {0ms, 20ms}) {
    Pair pair;
    auto reader = PipeReader::make(pair.server, limit);
    auto writer = PipeWriter::make(pair.client, 2s);
    ASSERT_TRUE(reader && writer);
    int time_outs = 0;
    (*reader)->for_tests.after_time_out = [&] {
      if (++time_outs == 1) {
        ASSERT_TRUE(write_all(**writer, bytes_of("in the gap")));
      }
    };
    std::string got;
    std::array<std::uint8_t, 64> buf{};
    auto first = (*reader)->read(buf);
    if (first) {
      got.append(reinterpret_cast<char*>(buf.data()), *first);
    } else {
      EXPECT_EQ(first.error().kind(), IoErrorKind::TimedOut);
    }
    std::printf("[ pipe ] a read whose wait ran out (%d ms) %s\n", static_cast<int>(limit.count()),
                first ? "returned the bytes that arrived before its cancel" : "was cancelled; the bytes stayed");
    for (int i = 0; i < 2 && got.size() < 10; ++i) {
      auto n = (*reader)->read(buf);
      if (n) got.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    EXPECT_GE(time_outs, 1);
    EXPECT_EQ(got, "in the gap");
  }
}

// Waits for an operation that a disconnect must end. One that never ends is
// cancelled from here, so that the test fails rather than hangs.
template <class T>
T ended_by_disconnect(std::future<T>& operation, NamedPipe& pipe) {
  if (operation.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "the disconnect left the operation waiting";
    CancelIoEx(pipe.handle(), nullptr);
  }
  return operation.get();
}

// The disconnect comes as the read runs (while it waits, or before), or
// exactly between its check of the pipe and its issue, when nothing is
// pending for the disconnect to cancel.
TEST(NamedPipe, DisconnectEndsAWaitingReadOnce) {
  for (bool before_issue : {false, true}) {
    SCOPED_TRACE(before_issue ? "disconnected before the read is issued" : "disconnected as the read runs");
    Pair pair;
    auto reader = PipeReader::make(pair.client);
    ASSERT_TRUE(reader);
    if (before_issue) (*reader)->for_tests.before_issue = [&] { disconnect_pipe(*pair.client); };
    auto read = std::async(std::launch::async, [&] {
      std::array<std::uint8_t, 16> buf{};
      return (*reader)->read(buf);
    });
    if (!before_issue) disconnect_pipe(*pair.client);
    auto n = ended_by_disconnect(read, *pair.client);
    ASSERT_TRUE(n) << n.error().to_string();
    EXPECT_EQ(*n, 0u);
    disconnect_pipe(*pair.client);
    EXPECT_TRUE(pair.client->closed());
    auto writer = PipeWriter::make(pair.client, 2s);
    ASSERT_TRUE(writer);
    auto w = (*writer)->write(bytes_of("x"));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), "the pipe was closed");
  }
}

// A write without a limit that the pipe cannot take at once waits for the
// other end to read; a disconnect between its check and its issue ends it.
TEST(NamedPipe, DisconnectBeforeAWriteIsIssuedEndsIt) {
  Pair pair;
  auto writer = PipeWriter::make(pair.client, std::nullopt);
  ASSERT_TRUE(writer);
  (*writer)->for_tests.before_issue = [&] { disconnect_pipe(*pair.client); };
  // Far more than the pipe's buffer, and nobody reads.
  std::vector<std::uint8_t> bytes(4 << 20, 'x');
  auto write = std::async(std::launch::async, [&] { return (*writer)->write(bytes); });
  auto w = ended_by_disconnect(write, *pair.client);
  ASSERT_FALSE(w);
  EXPECT_TRUE((*writer)->failed());
}

TEST(NamedPipe, WriterFailsForGoodAfterOneFailure) {
  Pair pair;
  auto writer = PipeWriter::make(pair.client, 2s);
  ASSERT_TRUE(writer);
  disconnect_pipe(*pair.server);
  auto first = (*writer)->write(bytes_of("lost"));
  ASSERT_FALSE(first);
  EXPECT_TRUE((*writer)->failed());
  auto again = (*writer)->write(bytes_of("more"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), IoErrorKind::BrokenPipe);
  EXPECT_EQ(again.error().message(), "an earlier write to the pipe failed");
}

TEST(NamedPipe, WaitForClientEndsWhenTheProcessExitsOrTheLimitPasses) {
  auto name = fresh_name();
  auto server = create_pipe_server(name, std::nullopt, true, 1, 4'096);
  ASSERT_TRUE(server);
  auto zero = wait_for_pipe_client(**server, 0ms, std::nullopt);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), "it did not open its pipe within 0 ms");

  host_testing::set_probe_mode(L"exit3");
  auto probe =
      hoplark::base_testing::ChildProgram::start({.program = host_testing::probe_path(), .arguments = L"--helper x"});
  ASSERT_TRUE(probe) << probe.error();
  auto exited = wait_for_pipe_client(**server, 60s, probe->process());
  ASSERT_FALSE(exited);
  EXPECT_EQ(exited.error(), "it exited (3) before it opened its pipe");
  // The cancelled connect leaves the server able to take its client.
  auto client = open_pipe_client(name);
  ASSERT_TRUE(client);
  EXPECT_TRUE(wait_for_pipe_client(**server, 10s, std::nullopt));
}

}  // namespace
}  // namespace hoplark::host::win
