// The helper's end of the helper pipe, run in this process over a real
// socket pair against the test engine: what reaches the engine, what the
// service is told, and how each of the four ends goes.
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/runtime.h"
#include "engine/helper_pipe.h"
#include "host_testing/posix/helper_service.h"
#include "host_testing/test_engine.h"
#include "pipes/posix/socket_pipe.h"

namespace hoplark::host {
namespace {

using host_testing::HelperServiceEnd;
using host_testing::TestEngine;
using host_testing::TestEngineLog;
using host_testing::TestEngineOptions;
using Kind = HelperStopReason::Kind;

// Collects the helper's log lines under a mutex, because the helper loop writes them from its own
// thread while the test reads them.
struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  // The sink captures this, so a LogLines must outlive every use of its sink; Rig's destructor
  // waits for the loop before its members go.
  LogSink sink() {
    return LogSink::forwarding([this](std::string_view s) {
      std::lock_guard lock(mu);
      lines.emplace_back(s);
    });
  }
  // Matches a whole line exactly.
  bool has(const std::string& s) {
    std::lock_guard lock(mu);
    return std::find(lines.begin(), lines.end(), s) != lines.end();
  }
  // Used for lines whose tail varies from run to run, such as how long the engine took to let go.
  bool has_prefix(const std::string& s) {
    std::lock_guard lock(mu);
    return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.starts_with(s); });
  }
};

// A writer that fails for good once told to, as a pipe whose reader left.
class BreakableWriter final : public ByteWriter {
 public:
  // The flag is shared, so the test can still set it after this writer has been moved inside the
  // HelperPipeWriter.
  BreakableWriter(std::unique_ptr<ByteWriter> inner, std::shared_ptr<std::atomic<bool>> broken)
      : inner_(std::move(inner)), broken_(std::move(broken)) {}
  IoResult<std::size_t> write(std::span<const std::uint8_t> bytes) override {
    // The flag is checked before each write, so from the moment it is set, every write fails with
    // BrokenPipe and nothing more reaches the socket.
    if (*broken_) return std::unexpected(IoError::with_message(IoErrorKind::BrokenPipe, "broken"));
    return inner_->write(bytes);
  }

 private:
  std::unique_ptr<ByteWriter> inner_;
  std::shared_ptr<std::atomic<bool>> broken_;
};

// One helper loop on its own thread, the service's end in the test's hands.
struct Rig {
  // fds[0] becomes the helper's side, one SocketPipe shared by its reader and writer; fds[1]
  // becomes the service's end held by the test. The loop lambda captures this, so a Rig must stay
  // in place while its loop runs.
  explicit Rig(TestEngineOptions options = {}) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto pipe = std::make_shared<SocketPipe>(fds[0]);
    service = std::make_unique<HelperServiceEnd>(fds[1]);
    writer = HelperPipeWriter::make(
        std::make_unique<BreakableWriter>(std::make_unique<SocketWriter>(pipe, std::nullopt), broken));
    auto engine = std::make_unique<TestEngine>(options, engine_log);
    // std::launch::async gives the loop a thread of its own. The lambda is mutable so that the
    // engine it owns can be moved out into run_helper_pipe.
    loop = std::async(std::launch::async, [this, pipe, engine = std::move(engine)]() mutable {
      return run_helper_pipe(std::make_unique<SocketReader>(pipe), writer, std::move(engine), log.sink());
    });
  }
  // A test that failed early still ends its loop.
  ~Rig() {
    // After end() has called get(), the future is no longer valid, so only a loop not yet
    // collected is stopped here. Both Stop and a closed end are sent, so either one ends the loop,
    // and the wait keeps the loop from outliving the members it uses.
    if (!loop.valid()) return;
    service->send(wire::ToHelper{wire::ToHelper::Stop{}});
    service->close_writing();
    loop.wait();
  }
  // Can be called only once, because get() leaves the future invalid.
  HelperStopReason end() { return loop.get(); }

  std::shared_ptr<std::atomic<bool>> broken = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<TestEngineLog> engine_log = std::make_shared<TestEngineLog>();
  LogLines log;
  std::unique_ptr<HelperServiceEnd> service;
  std::shared_ptr<HelperPipeWriter> writer;
  std::future<HelperStopReason> loop;
};

wire::ToHelper line(wire::PhoneMsg::Value v) {
  return {wire::ToHelper::Line{wire::PhoneMsg{std::move(v)}}};
}
// The 30 fps and 2'000'000 bit/s here are the values the started-settings and log checks below
// expect.
wire::ToHelper start(std::uint32_t width) {
  return {wire::ToHelper::Start{width, 30, 2'000'000}};
}
const wire::ToHelper kStop{wire::ToHelper::Stop{}};

bool is_gone(const wire::FromHelper& m) {
  return std::holds_alternative<wire::FromHelper::Gone>(m.value);
}

TEST(HelperPipe, LinesBeforeTheStartAreCountedAndDropped) {
  struct Case {
    int before;
    const char* text;
  };
  // The case with 0 lines before the start expects no count line at all, which the check against a
  // "0 lines" line confirms.
  for (auto c : {Case{0, nullptr}, Case{1, "helper: 1 line before the start, dropped"},
                 Case{3, "helper: 3 lines before the start, dropped"}}) {
    SCOPED_TRACE(c.before);
    Rig rig;
    // Two phone lines and a Hold. Holds stays empty afterwards, so a Hold sent before the start
    // never reaches the engine either.
    std::vector<wire::ToHelper> early{
        line(wire::PhoneMsg::Wake{}), line(wire::PhoneMsg::MoveBy{1, 2}), {wire::ToHelper::Hold{true}}};
    for (int i = 0; i < c.before; ++i) rig.service->send(early[static_cast<std::size_t>(i)]);
    rig.service->send(start(1280));
    rig.service->send(line(wire::PhoneMsg::Note{"after"}));
    // The Note after the start being handled shows the start was taken before Stop is sent.
    ASSERT_TRUE(rig.engine_log->wait_until([&] { return rig.engine_log->handled.size() == 1; }));
    rig.service->send(kStop);
    EXPECT_EQ(rig.end(), (HelperStopReason{Kind::Stop, {}}));
    if (c.text != nullptr) {
      EXPECT_TRUE(rig.log.has(c.text));
    }
    EXPECT_FALSE(rig.log.has_prefix("helper: 0 lines"));
    EXPECT_TRUE(rig.engine_log->holds.empty());
    EXPECT_EQ(rig.engine_log->handled[0], wire::PhoneMsg{wire::PhoneMsg::Note{"after"}});
  }
}

TEST(HelperPipe, StartedEngineGetsEveryCallAndItsFramesReachTheService) {
  Rig rig;
  rig.service->send(start(1280));
  rig.service->send(line(wire::PhoneMsg::Wake{}));
  rig.service->send({wire::ToHelper::Keyframe{}});
  rig.service->send({wire::ToHelper::Hold{true}});
  // The second start is only logged. The engine's started list keeps its single 1280 entry.
  rig.service->send(start(640));
  rig.service->send({wire::ToHelper::Hold{false}});
  // Both holds and two video frames are waited for first, so the counts checked after the stop are
  // final.
  ASSERT_TRUE(rig.engine_log->wait_until([&] { return rig.engine_log->holds.size() == 2; }));
  ASSERT_TRUE(
      rig.service->wait_until([](const auto& m) { return HelperServiceEnd::count<wire::FromHelper::Video>(m) >= 2; }));
  rig.service->send(kStop);
  EXPECT_EQ(rig.end().text(), "asked to stop");

  EXPECT_EQ(rig.engine_log->started, (std::vector<VideoSettings>{{1280, 30, 2'000'000}}));
  EXPECT_EQ(rig.engine_log->handled, (std::vector<wire::PhoneMsg>{{wire::PhoneMsg::Wake{}}}));
  EXPECT_EQ(rig.engine_log->key_frames, 1);
  EXPECT_EQ(rig.engine_log->holds, (std::vector<bool>{true, false}));
  EXPECT_TRUE(rig.log.has("helper: starting the engine, width 1280, 30 fps, 2000000 bit/s"));
  EXPECT_TRUE(rig.log.has("helper: a second start, ignored"));
  EXPECT_TRUE(rig.log.has("helper: asked to stop, stopping the engine"));
  EXPECT_TRUE(rig.log.has_prefix("helper: the engine let go after "));

  ASSERT_TRUE(rig.service->wait_until([](const auto& m) { return !m.empty() && is_gone(m.back()); }));
  auto got = rig.service->messages();
  EXPECT_EQ(HelperServiceEnd::count<wire::FromHelper::Event>(got), 2u);  // stream and codec
  EXPECT_EQ(HelperServiceEnd::count<wire::FromHelper::Gone>(got), 1u);
}

// A line's LF is not counted: the limit itself is taken, one byte more ends
// the helper; so does a line that is not JSON.
TEST(HelperPipe, LineLimitAndBadLines) {
  auto note_line = [](std::size_t size) {
    wire::ToHelper probe = line(wire::PhoneMsg::Note{""});
    // base is the encoded size of an empty note without its LF. Each 'a' adds one byte, so
    // note_line(n) is n bytes plus an LF. For example, a base of 30 gives 30 + (n − 30) = n.
    std::size_t base = probe.to_line().size() - 1;
    return line(wire::PhoneMsg::Note{std::string(size - base, 'a')}).to_line();
  };
  ASSERT_EQ(note_line(wire::kHelperLineLimit).size(), wire::kHelperLineLimit + 1);
  struct Case {
    std::string bytes;
    std::optional<std::string> bad;
  };
  // In the third case the bytes come without any LF, yet the loop still ends with BadLine, so the
  // limit is enforced before a line's end arrives. The fourth case is a complete line that is
  // cut-off JSON.
  for (const auto& c :
       {Case{std::string(note_line(wire::kHelperLineLimit).view()), std::nullopt},
        Case{std::string(note_line(wire::kHelperLineLimit + 1).view()), "a helper line is over the limit"},
        Case{std::string(wire::kHelperLineLimit + 5, 'x'), "a helper line is over the limit"},
        Case{"{\"t\":\n", "a helper line is not JSON"}}) {
    SCOPED_TRACE(c.bytes.size());
    Rig rig;
    rig.service->send(start(1280));
    rig.service->send_raw(c.bytes);
    // A line of exactly the limit is handled like any other line.
    if (!c.bad) {
      ASSERT_TRUE(rig.engine_log->wait_until([&] { return rig.engine_log->handled.size() == 1; }));
      rig.service->send(kStop);
      EXPECT_EQ(rig.end().kind, Kind::Stop);
      continue;
    }
    EXPECT_EQ(rig.end(), (HelperStopReason{Kind::BadLine, *c.bad}));
    EXPECT_TRUE(rig.log.has("helper: a bad line: " + *c.bad));
    EXPECT_TRUE(rig.log.has("helper: a bad line, stopping the engine"));
    EXPECT_TRUE(rig.engine_log->handled.empty());
    // A bad line still ends with "gone" sent to the service.
    EXPECT_TRUE(rig.service->wait_until([](const auto& m) { return !m.empty() && is_gone(m.back()); }));
  }
}

// The service closing its end ends the lines; a last line cut off without
// its LF is dropped, and "gone" still goes out.
TEST(HelperPipe, ServiceClosingItsEndEndsTheLines) {
  Rig rig;
  rig.service->send(start(1280));
  // The keyframe line has no LF, so once the end is closed it is dropped, and key_frames stays 0.
  rig.service->send_raw("{\"t\":\"keyframe\"}");
  rig.service->close_writing();
  EXPECT_EQ(rig.end().text(), "the service's lines ended");
  EXPECT_TRUE(rig.log.has("helper: the service's lines ended, stopping the engine"));
  EXPECT_EQ(rig.engine_log->key_frames, 0);
  EXPECT_TRUE(rig.service->wait_until([](const auto& m) { return !m.empty() && is_gone(m.back()); }));
}

TEST(HelperPipe, FailedWriteEndsTheHelperWithoutGone) {
  Rig rig;
  rig.service->send(start(1280));
  ASSERT_TRUE(
      rig.service->wait_until([](const auto& m) { return HelperServiceEnd::count<wire::FromHelper::Video>(m) >= 1; }));
  *rig.broken = true;
  EXPECT_EQ(rig.end().text(), "the service went away");
  EXPECT_TRUE(rig.log.has("helper: the service went away, stopping the engine"));
  // Every later frame fails at once, whoever writes it.
  auto later = rig.writer->write(wire::FromHelper{wire::FromHelper::Log{"x"}});
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), "an earlier write to the service failed");
  EXPECT_EQ(later.error().kind(), IoErrorKind::BrokenPipe);
  // With every write failing, "gone" cannot go out either.
  EXPECT_EQ(HelperServiceEnd::count<wire::FromHelper::Gone>(rig.service->messages()), 0u);
}

// The helper then waits for the service: lines are dropped uncounted.
TEST(HelperPipe, EngineThatWillNotStartGivesTheEngineSentence) {
  TestEngineOptions options;
  // The engine's own text reaches only the log. The service gets the fixed Fatal sentence checked
  // below.
  options.fail_start = "no screen here";
  Rig rig(options);
  rig.service->send(start(1280));
  rig.service->send(line(wire::PhoneMsg::Wake{}));
  rig.service->send({wire::ToHelper::Keyframe{}});
  ASSERT_TRUE(rig.service->wait_until([](const auto& m) {
    return !m.empty() &&
           m.back() ==
               wire::FromHelper{wire::FromHelper::Fatal{"Hoplark on this PC could not start its screen engine."}};
  }));
  // After the Fatal, the loop still ends normally on Stop.
  rig.service->send(kStop);
  EXPECT_EQ(rig.end().kind, Kind::Stop);
  EXPECT_TRUE(rig.log.has("helper: the engine did not start: no screen here"));
  EXPECT_TRUE(rig.engine_log->handled.empty());
  EXPECT_EQ(rig.engine_log->key_frames, 0);
  // The engine is stopped once, even though its start failed.
  EXPECT_EQ(rig.engine_log->stops, 1);
}

TEST(HelperPipe, EngineThatDoesNotLetGoIsLeftAfterTwoSeconds) {
  TestEngineOptions options;
  // The helper gives up waiting after 2000 ms, then still sends "gone".
  options.never_let_go = true;
  Rig rig(options);
  rig.service->send(start(1280));
  ASSERT_TRUE(rig.engine_log->wait_until([&] { return rig.engine_log->started.size() == 1; }));
  rig.service->send(kStop);
  EXPECT_EQ(rig.end().kind, Kind::Stop);
  EXPECT_TRUE(rig.log.has("helper: the engine did not let go within 2000 ms"));
  EXPECT_TRUE(rig.service->wait_until([](const auto& m) { return !m.empty() && is_gone(m.back()); }));
}

TEST(HelperPipe, LogSinkAndDesktopNotifierSpeakOverThePipe) {
  // No loop here: the writer is used directly, shared by the log sink and the notifier.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto pipe = std::make_shared<SocketPipe>(fds[0]);
  HelperServiceEnd service(fds[1]);
  auto writer = HelperPipeWriter::make(std::make_unique<SocketWriter>(pipe, std::nullopt));
  auto log = make_pipe_log_sink(writer);
  auto notify = make_desktop_notifier(writer, log);
  // A text with a newline stays a single Log message.
  log("one\ntwo");
  notify("Winlogon");
  ASSERT_TRUE(service.wait_until([](const auto& m) { return m.size() == 3; }));
  // The notifier sends Desktop first, then logs its own line through the log sink it was given.
  EXPECT_EQ(service.messages(), (std::vector<wire::FromHelper>{{wire::FromHelper::Log{"one\ntwo"}},
                                                               {wire::FromHelper::Desktop{"Winlogon"}},
                                                               {wire::FromHelper::Log{"input desktop: Winlogon"}}}));
}

}  // namespace
}  // namespace hoplark::host
