/*
 * Tests ControlClient against a fake ClientSystem that scripts pipe opens, process ids and waits,
 * and a fake ClientPipe that replays a PipeScript of read chunks and errors and records every
 * write. ConnectOutcomes checks how connect() turns each open or identity result into an error and
 * how often it retries. The remaining tests read answer lines of various sizes and splits, send
 * requests and check the exact bytes written, and run a watch that stores each status in a
 * StatusSlot before calling back. The system and every pipe it opens share one script, so a test
 * can change it after connecting.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include <fmt/format.h>

#include "control/control_client.h"

namespace hoplark::host {
namespace {

using ::testing::ElementsAre;

// The service's side as the client reads it: chunks that each read hands
// over (at most the reader's buffer), then the pipe's end.
struct PipeScript {
  std::deque<std::string> chunks;
  // Used only once the chunks run out; if it is not set, an empty script reads as end of pipe.
  std::optional<IoError> read_error;
  std::vector<std::string> written;
  std::optional<IoError> write_error;
  // Must match FakeClientSystem's service_pid, which also defaults to 40; the "another server"
  // case uses 41 to make them differ.
  IoResult<std::uint32_t> server_pid = 40;
  std::optional<IoError> events_error;
  // Set by drop_read_limit(); a watch is expected to call it.
  bool limit_dropped = false;
  // Counts read calls, so a test can prove that two answers came from one read.
  int reads = 0;
};

class FakeClientPipe final : public ClientPipe {
 public:
  explicit FakeClientPipe(std::shared_ptr<PipeScript> s) : s_(std::move(s)) {}
  IoResult<std::uint32_t> server_process_id() override { return s_->server_pid; }
  IoResult<void> make_reader_and_writer() override {
    if (s_->events_error) return std::unexpected(*s_->events_error);
    return {};
  }
  IoResult<void> drop_read_limit() override {
    s_->limit_dropped = true;
    return {};
  }
  IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
    ++s_->reads;
    // With nothing left, it returns the scripted error, which stays set for every later read, or
    // else 0 for end of pipe.
    if (s_->chunks.empty()) {
      if (s_->read_error) return std::unexpected(*s_->read_error);
      return 0;
    }
    auto& front = s_->chunks.front();
    std::size_t n = std::min(front.size(), buffer.size());
    std::copy_n(front.data(), n, buffer.data());
    front.erase(0, n);
    if (front.empty()) s_->chunks.pop_front();
    return n;
  }
  IoResult<void> write_all(std::string_view bytes) override {
    // On a scripted write error nothing is recorded, so a failed request leaves written unchanged.
    if (s_->write_error) return std::unexpected(*s_->write_error);
    s_->written.emplace_back(bytes);
    return {};
  }

 private:
  std::shared_ptr<PipeScript> s_;
};

class FakeClientSystem final : public ClientSystem {
 public:
  std::deque<std::optional<std::uint32_t>> opens;  // an error code, or none to open
  std::shared_ptr<PipeScript> pipe = std::make_shared<PipeScript>();
  std::optional<std::uint32_t> service_pid = 40;
  bool system = false;
  int open_calls = 0;
  std::vector<std::int64_t> waits;

  bool running_as_system() override { return system; }
  // Each open takes the next scripted code; once the queue is empty, every open succeeds with a
  // pipe on the shared script.
  IoResult<std::unique_ptr<ClientPipe>> open(std::string_view name) override {
    EXPECT_EQ(name, "pipe");
    ++open_calls;
    std::optional<std::uint32_t> code;
    if (!opens.empty()) {
      code = opens.front();
      opens.pop_front();
    }
    if (code) return std::unexpected(IoError::from_windows(*code));
    return std::make_unique<FakeClientPipe>(pipe);
  }
  // Records only the limit in milliseconds; ConnectOutcomes expects 2000 for each wait.
  void wait_for_free_instance(std::string_view, std::chrono::milliseconds limit) override {
    waits.push_back(limit.count());
  }
  std::optional<std::uint32_t> service_process_id() override { return service_pid; }
};

// Failures that carry a Windows code become "failed with N", so cases can name the code instead of
// its message text.
std::string outcome(const std::expected<ControlClient, ClientError>& c) {
  if (c) return "connected";
  auto text = c.error().to_string();
  if (c.error().kind == ClientError::Kind::Failed && c.error().error->windows_code()) {
    text = fmt::format("failed with {}", *c.error().error->windows_code());
  }
  return text;
}

TEST(ControlClientTest, ConnectOutcomes) {
  struct Case {
    std::string what;
    std::function<void(FakeClientSystem&)> setup;
    std::string outcome;
    int opens;
    int waits;
  };
  const std::string not_running = "the Hoplark service is not running";
  // Each busy open is followed by one wait: two busy codes and then a success make three opens and
  // two waits, while three busy codes give up after three opens and three waits. A LocalSystem
  // process never opens at all, and a missing, zero or different service process id is refused
  // after the open.
  const Case cases[] = {
      {"served by the service", [](auto&) {}, "connected", 1, 0},
      {"a LocalSystem process", [](auto& s) { s.system = true; },
       "the control pipe failed: this process never opens the control pipe", 0, 0},
      {"no pipe", [](auto& s) { s.opens = {2}; }, not_running, 1, 0},
      {"busy twice",
       [](auto& s) {
         s.opens = {231, 231, std::nullopt};
       },
       "connected", 3, 2},
      {"busy three times",
       [](auto& s) {
         s.opens = {231, 231, 231};
       },
       "failed with 231", 3, 3},
      {"access denied", [](auto& s) { s.opens = {5}; }, "failed with 5", 1, 0},
      {"server unknown", [](auto& s) { s.pipe->server_pid = std::unexpected(IoError::from_windows(1)); },
       "failed with 1", 1, 0},
      {"service unknown", [](auto& s) { s.service_pid.reset(); }, not_running, 1, 0},
      {"service stopped", [](auto& s) { s.service_pid = 0; }, not_running, 1, 0},
      {"another server", [](auto& s) { s.service_pid = 41; },
       "the control pipe is served by a process that is not the Hoplark service", 1, 0},
      {"no events", [](auto& s) { s.pipe->events_error = IoError::from_windows(8); }, "failed with 8", 1, 0},
  };
  for (const auto& c : cases) {
    FakeClientSystem system;
    c.setup(system);
    EXPECT_EQ(outcome(ControlClient::connect(system, "pipe")), c.outcome) << c.what;
    EXPECT_EQ(system.open_calls, c.opens) << c.what;
    EXPECT_EQ(system.waits, std::vector<std::int64_t>(c.waits, 2000)) << c.what;
  }
}

#ifndef _WIN32
// The flag cannot be cleared again, so it is set in a child process.
TEST(ControlClientTest, AHelperProcessNeverOpensThePipe) {
  EXPECT_EXIT(
      {
        set_in_helper_process();
        FakeClientSystem system;
        auto c = ControlClient::connect(system, "pipe");
        bool refused = !c && c.error().kind == ClientError::Kind::Failed &&
                       c.error().error->kind() == IoErrorKind::PermissionDenied && system.open_calls == 0;
        std::exit(refused ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif

// Connects with the default script, for tests that care only about what follows the connection.
ControlClient connected(FakeClientSystem& system) {
  auto c = ControlClient::connect(system, "pipe");
  EXPECT_TRUE(c);
  return std::move(*c);
}

// Shows a read error as its kind and text, or a good answer as its log text.
std::string read_outcome(ControlClient& client) {
  auto r = client.read_answer();
  if (!r) return fmt::format("error ({}): {}", describe(r.error().kind()), r.error().to_string());
  return log_text(*r);
}

// A refused answer whose line is exactly `size` bytes.
std::string refused_line_of_size(std::size_t size) {
  std::string head = R"({"t":"refused","reason":")";
  std::string tail = R"("})";
  // The head is 25 bytes and the tail 2, so for size 262,144 the middle holds 262,117 "r"
  // characters: the 262,144 - 27 that the first case expects.
  return head + std::string(size - head.size() - tail.size(), 'r') + tail;
}

TEST(ControlClientTest, AnswerLinesUpToTheLimit) {
  struct Case {
    std::vector<std::string> chunks;
    std::string first;
  };
  const std::string longest = refused_line_of_size(262'144);
  const std::string too_long = refused_line_of_size(262'145);
  // 262,144 bytes is the longest line accepted, counted without its CRLF, and one byte more is
  // invalid data. A line cut off by the pipe's end reads the same as an empty pipe: the service
  // closed it.
  const Case cases[] = {
      {{longest + "\r\n"}, "Refused { reason: \"" + std::string(262'144 - 27, 'r') + "\" }"},
      {{too_long + "\n"}, "error (invalid data): an answer longer than any the service writes"},
      {{"{\"t\":\"done\"}\r\n"}, "Done"},
      {{"{\"t\":\"do", "ne\"}"}, "error (unexpected end of file): the service closed the pipe"},
      {{"{\"t\":\"maybe\"}\n"}, "error (invalid data): a response that is not one we know"},
      {{}, "error (unexpected end of file): the service closed the pipe"},
  };
  for (const auto& c : cases) {
    FakeClientSystem system;
    system.pipe->chunks.assign(c.chunks.begin(), c.chunks.end());
    auto client = connected(system);
    EXPECT_EQ(read_outcome(client), c.first);
  }
}

TEST(ControlClientTest, TwoAnswersInOneReadAreReadOneAfterTheOther) {
  FakeClientSystem system;
  system.pipe->chunks = {"{\"t\":\"done\"}\n{\"t\":\"refused\",\"reason\":\"not at the PC\"}\r\n"};
  auto client = connected(system);
  EXPECT_EQ(read_outcome(client), "Done");
  EXPECT_EQ(read_outcome(client), "Refused { reason: \"not at the PC\" }");
  // A single read delivered both lines, so the second answer came from bytes the client kept after
  // the first line.
  EXPECT_EQ(system.pipe->reads, 1);
}

TEST(ControlClientTest, RequestsWriteOneLineEachAndReadTheirAnswer) {
  FakeClientSystem system;
  system.pipe->chunks = {"{\"t\":\"done\"}\n", "{\"t\":\"code\",\"url\":\"hoplark://pair?s=1\",\"expires_in_ms\":5}\n"};
  auto client = connected(system);
  auto first = client.request(Request{Request::KeepReachable{true}});
  auto second = client.request(Request{Request::Pair{}});
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, Response{Response::Done{}});
  EXPECT_EQ(*second, (Response{Response::Code{"hoplark://pair?s=1", 5}}));
  // Each request writes one newline-ended JSON line, then reads the next answer, in the order
  // sent.
  EXPECT_THAT(system.pipe->written, ElementsAre("{\"t\":\"keep_reachable\",\"on\":true}\n", "{\"t\":\"pair\"}\n"));

  // A write failure becomes the request's error with its message intact.
  system.pipe->write_error = IoError::with_message(IoErrorKind::Other, "the other end took nothing");
  auto failed = client.request(Request{Request::Status{}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "the other end took nothing");
}

std::string status_line(bool keep) {
  // A status whose only varying field is keep_reachable, so each told value shows which line was
  // stored.
  return encode_response_line(Response{Response::Status{StatusView{std::nullopt, false, {}, keep, false}}});
}

TEST(ControlClientTest, AWatchStoresEveryStatusBeforeTellingTheWindow) {
  FakeClientSystem system;
  // Left over from a request: dropped when the watch begins.
  system.pipe->chunks = {"{\"t\":\"done\"}\n{\"t\":\"do"};
  auto client = connected(system);
  ASSERT_EQ(read_outcome(client), "Done");
  // The ten statuses alternate keep_reachable true and false. The callback must find the slot
  // already holding the status it is told about, so the told list matches the lines in order.
  for (int i = 0; i < 10; ++i) system.pipe->chunks.push_back(status_line(i % 2 == 0));
  StatusSlot slot;
  std::vector<bool> told;
  auto end = ControlClient::watch(std::move(client), slot, [&] {
    std::lock_guard lock(slot.mu);
    told.push_back(slot.view->keep_reachable);
  });
  // The watch writes one watch line, drops the read limit, and returns the pipe's close as its
  // end.
  EXPECT_EQ(end.to_string(), "the service closed the pipe");
  EXPECT_TRUE(system.pipe->limit_dropped);
  EXPECT_THAT(system.pipe->written, ElementsAre("{\"t\":\"watch\"}\n"));
  ASSERT_EQ(told.size(), 10u);
  for (std::size_t i = 0; i < told.size(); ++i) EXPECT_EQ(told[i], i % 2 == 0);
}

TEST(ControlClientTest, AWatchEndsOnAnyOtherAnswer) {
  struct Case {
    std::string line;
    std::string end;
  };
  // Any answer other than a status ends the watch as invalid data naming that answer, with a
  // Code's url shown only as <pairing link>. The status before it has still been stored and told
  // once.
  const Case cases[] = {
      {"{\"t\":\"code\",\"url\":\"hoplark://pair?s=secret\",\"expires_in_ms\":5}\n",
       "a watch was answered with Code { url: <pairing link>, expires_in_ms: 5 }"},
      {"{\"t\":\"done\"}\n", "a watch was answered with Done"},
      {"{\"t\":\"refused\",\"reason\":\"who asked could not be read\"}\n",
       "a watch was answered with Refused { reason: \"who asked could not be read\" }"},
  };
  for (const auto& c : cases) {
    FakeClientSystem system;
    system.pipe->chunks = {status_line(true), c.line};
    StatusSlot slot;
    int told = 0;
    auto end = ControlClient::watch(connected(system), slot, [&] { ++told; });
    EXPECT_EQ(end.to_string(), c.end);
    EXPECT_EQ(end.kind(), IoErrorKind::InvalidData);
    EXPECT_EQ(told, 1);
    std::lock_guard lock(slot.mu);
    EXPECT_TRUE(slot.view);
  }
}

}  // namespace
}  // namespace hoplark::host
