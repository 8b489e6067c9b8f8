// The helper pipe between two real processes: the Linux starter runs a
// helper program (the probe's reporting engine, or the real hoplark with
// its stand-in screen) and the test speaks the service's side.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base_testing/build_paths.h"
#include "base_testing/temp_dir.h"
#include "host_testing/posix/helper_service.h"
#include "pipes/pipe_rules.h"
#include "process_engine/posix/helper_starter.h"

namespace hoplark::host {
namespace {

using host_testing::HelperServiceEnd;
using Messages = std::vector<wire::FromHelper>;

// Drives a real helper process through the starter and speaks the service's end of its pipe
// through HelperServiceEnd. Each test starts a helper and sends ToHelper messages. It waits on the
// log lines and FromHelper messages that come back, and usually ends with Stop, a wait for Gone as
// the last message, and a check for exit code 0. The probe binary turns each engine call into a
// log line, so the tests check the order and counts of those lines. The starter gets minutes to
// see the pipe opened, so only the helper's own behaviour decides whether a start succeeds.
wire::ToHelper line(wire::PhoneMsg::Value v) {
  return {wire::ToHelper::Line{wire::PhoneMsg{std::move(v)}}};
}
// The fields are width, frame rate and bit rate, as the helper's log "width 1280, 30 fps, 2000000
// bit/s" in the first test shows.
const wire::ToHelper kStart{wire::ToHelper::Start{1280, 30, 2'000'000}};
const wire::ToHelper kStop{wire::ToHelper::Stop{}};

// Far beyond how long a busy machine takes to start a sanitized helper, so
// that only the helper's own behaviour decides a start.
constexpr std::chrono::milliseconds kPatientPipeWait = std::chrono::minutes(5);

// Gone is the helper's last message, so tests wait on it before reading results or checking the
// exit.
bool ends_with_gone(const Messages& m) {
  return !m.empty() && std::holds_alternative<wire::FromHelper::Gone>(m.back().value);
}

// Starts the helper for session 1. On failure it records a non-fatal failure carrying the
// starter's error text and returns nullptr, so the caller's ASSERT_TRUE ends the test.
std::unique_ptr<HelperProcess> start_helper(const std::filesystem::path& exe) {
  auto helper = make_helper_starter(exe, LogSink::dropping(), kPatientPipeWait)(1);
  EXPECT_TRUE(helper.has_value()) << (helper ? "" : helper.error());
  return helper ? std::move(*helper) : nullptr;
}

// The helper ended by itself with code 0 once the loop was over.
void expect_clean_exit(HelperProcess& helper) {
  // A helper that does not end by itself is ended by stop and need not exit with 0, so an exit
  // code of 0 shows the loop finished on its own.
  helper.stop(std::chrono::seconds(10));
  EXPECT_TRUE(helper.has_exited());
  EXPECT_EQ(helper.exit_code(), 0u);
}

TEST(HelperProcess, ServiceLinesReachTheEngineAndFramesComeBack) {
  auto helper = start_helper(hoplark::base_testing::from_own_folder(HOPLARK_HELPER_PROBE_BIN));
  ASSERT_TRUE(helper);
  HelperServiceEnd service(*helper);
  // The first log names this test's own pid as the pipe's other end, so the helper has opened the
  // pipe and checked its peer before any message is sent.
  ASSERT_TRUE(service.wait_for_log(fmt::format(
      "helper: Linux stand-in: the pipe's other end is the parent process (pid {}); no SYSTEM check here", getpid())));

  // The note, keyframe and hold before the start are the three lines the helper drops. The probe
  // logs a note with its length, so "early" would show as "probe: handle note 5", which must never
  // appear.
  service.send(line(wire::PhoneMsg::Note{"early"}));
  service.send({wire::ToHelper::Keyframe{}});
  service.send({wire::ToHelper::Hold{true}});
  service.send(kStart);
  service.send(line(wire::PhoneMsg::Wake{}));
  service.send(line(wire::PhoneMsg::Key{"a", {}}));
  service.send({wire::ToHelper::Keyframe{}});
  service.send({wire::ToHelper::Hold{true}});
  // A second Start with other settings is ignored: the probe must log exactly one start, and it
  // must carry the first start's values.
  service.send({wire::ToHelper::Start{640, 10, 1}});
  service.send({wire::ToHelper::Hold{false}});
  // Waiting for the last probe line before Stop means every earlier message has reached the probe
  // before the engine is stopped.
  ASSERT_TRUE(service.wait_for_log("probe: hold off"));
  service.send(kStop);
  ASSERT_TRUE(service.wait_until(ends_with_gone));

  auto got = service.messages();
  auto logs = HelperServiceEnd::logs(got);
  // Returns the index of the first matching log, or logs.size() when it is absent. The ASSERT_LT
  // below relies on that.
  auto at = [&logs](const std::string& s) { return std::find(logs.begin(), logs.end(), s) - logs.begin(); };
  std::vector<std::string> in_order{"helper: 3 lines before the start, dropped",
                                    "helper: starting the engine, width 1280, 30 fps, 2000000 bit/s",
                                    "probe: start 1280 30 2000000",
                                    "probe: handle wake",
                                    "probe: handle key",
                                    "probe: keyframe",
                                    "probe: hold on",
                                    "helper: a second start, ignored",
                                    "probe: hold off",
                                    "helper: asked to stop, stopping the engine",
                                    "probe: stop"};
  // Each expected line must be present and come after the one before it. Other logs may sit
  // between them, since only relative order is checked.
  for (std::size_t i = 0; i < in_order.size(); ++i) {
    SCOPED_TRACE(in_order[i]);
    ASSERT_LT(at(in_order[i]), static_cast<std::ptrdiff_t>(logs.size()));
    if (i > 0) {
      EXPECT_LT(at(in_order[i - 1]), at(in_order[i]));
    }
  }
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "probe: start 1280 30 2000000"), 1);
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "probe: handle note 5"), 0);
  // This log carries a measured time, so only its prefix is matched.
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(),
                          [](const auto& l) { return l.starts_with("helper: the engine let go after "); }));
  // The start's picture and the asked key frame, and the engine's event.
  EXPECT_EQ(HelperServiceEnd::count<wire::FromHelper::Video>(got), 2u);
  EXPECT_EQ(HelperServiceEnd::count<wire::FromHelper::Event>(got), 1u);
  // Exactly one Gone: the helper says goodbye once even though it is stopped after a Stop.
  EXPECT_EQ(HelperServiceEnd::count<wire::FromHelper::Gone>(got), 1u);
  expect_clean_exit(*helper);
}

TEST(HelperProcess, LineLimitHoldsBetweenProcesses) {
  auto note_of_line_size = [](std::size_t size) {
    // base is the serialized length of an empty note, less one, so the built line's to_line() is
    // size + 1 bytes. For example, a 20-byte empty note gives base 19, and size 100 gives 81 'n's
    // and a 101-byte serialized line. size must be at least base.
    std::size_t base = line(wire::PhoneMsg::Note{""}).to_line().size() - 1;
    return line(wire::PhoneMsg::Note{std::string(size - base, 'n')});
  };
  auto at_limit = note_of_line_size(wire::kHelperLineLimit);
  // Digs the note text out of the message to learn the length the probe will log.
  auto note_size = std::get<wire::PhoneMsg::Note>(std::get<wire::ToHelper::Line>(at_limit.value).msg.value).s.size();
  {
    auto helper = start_helper(hoplark::base_testing::from_own_folder(HOPLARK_HELPER_PROBE_BIN));
    ASSERT_TRUE(helper);
    HelperServiceEnd service(*helper);
    service.send(kStart);
    // A line exactly at the limit passes the pipe and is handled.
    service.send(at_limit);
    EXPECT_TRUE(service.wait_for_log(fmt::format("probe: handle note {}", note_size)));
    service.send(kStop);
    EXPECT_TRUE(service.wait_until(ends_with_gone));
    expect_clean_exit(*helper);
  }
  {
    auto helper = start_helper(hoplark::base_testing::from_own_folder(HOPLARK_HELPER_PROBE_BIN));
    ASSERT_TRUE(helper);
    HelperServiceEnd service(*helper);
    service.send(kStart);
    // One byte over the limit: the helper reports a bad line and stops the engine itself. No Stop
    // is sent, and it still exits with 0.
    service.send(note_of_line_size(wire::kHelperLineLimit + 1));
    EXPECT_TRUE(service.wait_for_log("helper: a bad line: a helper line is over the limit"));
    EXPECT_TRUE(service.wait_for_log("helper: a bad line, stopping the engine"));
    EXPECT_TRUE(service.wait_until(ends_with_gone));
    EXPECT_FALSE(HelperServiceEnd::has_log(service.messages(), fmt::format("probe: handle note {}", note_size + 1)));
    expect_clean_exit(*helper);
  }
}

TEST(HelperProcess, EngineThatHoldsOnIsLeftAfterTwoSeconds) {
  ::setenv("HOPLARK_PROBE", "never-let-go", 1);
  auto helper = start_helper(hoplark::base_testing::from_own_folder(HOPLARK_HELPER_PROBE_BIN));
  ::unsetenv("HOPLARK_PROBE");
  ASSERT_TRUE(helper);
  HelperServiceEnd service(*helper);
  service.send(kStart);
  service.send(kStop);
  // The helper gives up on the engine after 2000 ms, sends Gone and still exits with 0.
  EXPECT_TRUE(service.wait_for_log("helper: the engine did not let go within 2000 ms"));
  EXPECT_TRUE(service.wait_until(ends_with_gone));
  expect_clean_exit(*helper);
}

// The real program with its stand-in screen: encoded pictures come back.
TEST(HelperProcess, HoplarkHelperModeStreamsPictures) {
  auto helper = start_helper(hoplark::base_testing::from_own_folder(HOPLARK_BIN));
  ASSERT_TRUE(helper);
  HelperServiceEnd service(*helper);
  service.send({wire::ToHelper::Start{640, 30, 1'000'000}});
  // Scans every message for a key-frame Video whose payload is longer than VideoHeader::kSize,
  // meaning a header followed by encoded bytes.
  ASSERT_TRUE(service.wait_until([](const Messages& m) {
    for (const auto& x : m) {
      auto* v = std::get_if<wire::FromHelper::Video>(&x.value);
      if (v && v->key && v->payload.size() > wire::VideoHeader::kSize) return true;
    }
    return false;
  }));
  service.send(kStop);
  EXPECT_TRUE(service.wait_until(ends_with_gone));
  expect_clean_exit(*helper);
}

// Each refusal of helper mode happens before the pipe is opened, so the
// starter sees the helper exit first, with its code.
TEST(HelperProcess, RefusalsAndFailedStartsAreTheStartersError) {
  hoplark::base_testing::TempDir scripts;
  const auto& dir = scripts.path();
  auto script = [&dir](const std::string& name, const std::string& body) {
    auto path = dir / name;
    // The temporary ofstream is flushed and closed at the end of this statement, before the
    // permissions change and the spawn.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    // owner_all replaces the file's permissions with read, write and execute for the owner only.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  };
  std::string bin = hoplark::base_testing::from_own_folder(HOPLARK_BIN);
  struct Case {
    std::filesystem::path exe;
    std::string error;
  };
  // "not-parent" runs the binary as a child of the shell rather than exec'ing it, so the pipe's
  // other end is not its parent, and it passes the exit code on. "bad-name" execs with its own
  // --helper argument instead of the starter's. "no-pipe" removes the pipe variable from the
  // environment. /bin/false never opens a pipe. The missing path fails at the spawn itself.
  for (const auto& c : {
           // The pipe's other end is not the helper's parent.
           Case{script("not-parent", "\"" + bin + "\" \"$@\"\nexit $?"), "it exited (3) before it opened its pipe"},
           Case{script("bad-name",
                       "exec \"" + bin + "\" --helper '\\\\.\\pipe\\hoplark.helper." + std::string(32, '0') + "'"),
                "it exited (3) before it opened its pipe"},
           Case{script("no-pipe", "unset HOPLARK_HELPER_PIPE\nexec \"" + bin + "\" \"$@\""),
                "it exited (4) before it opened its pipe"},
           Case{"/bin/false", "it exited (1) before it opened its pipe"},
           Case{dir / "missing", "posix_spawn failed (NotFound)"},
       }) {
    SCOPED_TRACE(c.exe.string());
    // Calls the starter directly rather than start_helper, because each case must fail.
    auto helper = make_helper_starter(c.exe, LogSink::dropping(), kPatientPipeWait)(1);
    ASSERT_FALSE(helper);
    EXPECT_EQ(helper.error(), c.error);
  }
}

// Stopping a helper that does not end by itself ends it as its job would.
TEST(HelperProcess, StopEndsAHelperThatStaysAndDropKillsIt) {
  auto helper = start_helper(hoplark::base_testing::from_own_folder(HOPLARK_HELPER_PROBE_BIN));
  ASSERT_TRUE(helper);
  EXPECT_FALSE(helper->has_exited());
  EXPECT_EQ(helper->exit_code(), std::nullopt);
  // The reader is handed out once; a second take returns null.
  auto reader = helper->take_reader();
  EXPECT_TRUE(reader);
  EXPECT_FALSE(helper->take_reader());
  // A zero limit ends the helper at once. The exit code then has a value, though not necessarily
  // 0.
  helper->stop(std::chrono::milliseconds(0));
  EXPECT_TRUE(helper->has_exited());
  EXPECT_TRUE(helper->exit_code().has_value());
  // Sending to an exited helper fails instead of blocking.
  auto send = helper->send(kStop);
  EXPECT_FALSE(send);

  auto other = start_helper(hoplark::base_testing::from_own_folder(HOPLARK_HELPER_PROBE_BIN));
  ASSERT_TRUE(other);
  auto pid = static_cast<pid_t>(other->pid());
  other.reset();
  // kill with signal 0 only checks the pid. An unreaped child would still accept it, so a non-zero
  // result shows that dropping the helper both ended and reaped it.
  EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
}  // namespace hoplark::host
