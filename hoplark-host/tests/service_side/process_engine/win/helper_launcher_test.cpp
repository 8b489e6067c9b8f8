// The helper launcher under Wine, with the pipe probe started in place of a
// SYSTEM helper in the console session (Wine has neither): its pipe checks,
// its waits, the job that ends the helper, and Hoplark.exe --helper refusing
// to run when its start is not the service's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/random.h"
#include "base_testing/win/child_program.h"
#include "host_testing/win/pipe_children.h"
#include "logon/win/desktop.h"
#include "pipes/pipe_rules.h"
#include "pipes/win/named_pipe.h"
#include "process_engine/win/helper_launcher.h"

namespace hoplark::host::win {
namespace {

using namespace std::chrono_literals;

// The launch with the probe as the helper, started by this process's own
// account; `before_start` runs once the pipe exists.
struct ProbeLaunch {
  ProbeLaunch() {
    auto r = random_bytes<16>();
    EXPECT_TRUE(r);
    random = *r;
    name = helper_pipe_name(random);
  }
  HelperLaunchSteps steps() {
    HelperLaunchSteps s;
    s.own_path = []() -> IoResult<std::wstring> { return host_testing::probe_path(); };
    s.random = [this]() -> Result<std::array<std::uint8_t, 16>> { return random; };
    s.make_token = [](std::uint32_t) -> std::expected<HelperToken, std::string> { return HelperToken{}; };
    s.create_suspended = [this](const HelperToken&, const std::wstring& app, std::wstring& command_line,
                                STARTUPINFOW& startup) -> std::expected<PROCESS_INFORMATION, std::string> {
      command_lines.push_back(command_line);
      start_flags.push_back(startup.dwFlags);
      desktops.push_back(startup.lpDesktop ? startup.lpDesktop : L"");
      if (before_start) before_start();
      PROCESS_INFORMATION info{};
      if (!CreateProcessW(app.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                          CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr, nullptr, &startup, &info)) {
        return std::unexpected(call_failed("CreateProcessW"));
      }
      return info;
    };
    s.pipe_open_limit = pipe_open_limit;
    return s;
  }
  std::expected<std::unique_ptr<HelperProcess>, std::string> launch(const wchar_t* mode) {
    host_testing::set_probe_mode(mode);
    return launch_helper_in_session(1, LogSink::dropping(), steps());
  }

  std::array<std::uint8_t, 16> random{};
  std::string name;
  std::vector<std::wstring> command_lines;
  std::vector<DWORD> start_flags;
  std::vector<std::wstring> desktops;
  std::function<void()> before_start;
  // Far beyond how long a busy machine takes to start the probe, so that only
  // the probe's own behaviour decides a launch; the case of a probe that
  // never opens its pipe sets a short one.
  std::chrono::milliseconds pipe_open_limit = 5min;
};

TEST(HelperLauncher, ConnectsItsOwnChildAndStopsIt) {
  ProbeLaunch probe;
  auto helper = probe.launch(L"open");
  ASSERT_TRUE(helper) << helper.error();
  ASSERT_EQ(probe.command_lines.size(), 1u);
  EXPECT_EQ(probe.command_lines[0],
            L"\"" + host_testing::probe_path() + L"\" --helper " + hoplark::win::wide_of(probe.name));
  // On the console's desktop, and without the busy cursor there.
  EXPECT_EQ(probe.start_flags, std::vector<DWORD>{STARTF_FORCEOFFFEEDBACK});
  EXPECT_EQ(probe.desktops, std::vector<std::wstring>{L"winsta0\\default"});
  auto& h = **helper;
  EXPECT_NE(h.pid(), 0u);
  EXPECT_FALSE(h.has_exited());
  EXPECT_EQ(h.exit_code(), std::nullopt);
  EXPECT_TRUE(h.take_reader());
  EXPECT_FALSE(h.take_reader());
  // The probe ends by itself once a line arrives: no job termination.
  ASSERT_TRUE(h.send(wire::ToHelper{wire::ToHelper::Stop{}}));
  h.stop(30s);
  EXPECT_TRUE(h.has_exited());
  EXPECT_EQ(h.exit_code(), 0u);
  h.stop(30s);
}

TEST(HelperLauncher, StopEndsAHelperThatStaysThroughItsJob) {
  ProbeLaunch probe;
  auto helper = probe.launch(L"stay");
  ASSERT_TRUE(helper) << helper.error();
  (*helper)->stop(0s);
  EXPECT_TRUE((*helper)->has_exited());
  EXPECT_EQ((*helper)->exit_code(), 1u);
}

TEST(HelperLauncher, DroppingTheHelperEndsItThroughItsJob) {
  ProbeLaunch probe;
  auto helper = probe.launch(L"stay");
  ASSERT_TRUE(helper) << helper.error();
  hoplark::win::OwnedHandle watch(OpenProcess(SYNCHRONIZE, FALSE, (*helper)->pid()));
  ASSERT_TRUE(watch.valid());
  helper->reset();
  EXPECT_EQ(WaitForSingleObject(watch.get(), 30'000), WAIT_OBJECT_0);
}

TEST(HelperLauncher, RefusesAPipeNameThatExists) {
  ProbeLaunch probe;
  auto taken = create_pipe_server(probe.name, std::nullopt, true, 1, 4'096);
  ASSERT_TRUE(taken);
  auto helper = probe.launch(L"open");
  ASSERT_FALSE(helper);
  // The system's code: access denied on Windows, the pipe busy under Wine.
  EXPECT_THAT(helper.error(),
              ::testing::AnyOf("its pipe could not be made (0x00000005)", "its pipe could not be made (0x000000e7)"));
  EXPECT_TRUE(probe.command_lines.empty());
}

TEST(HelperLauncher, RefusesAClientThatIsNotItsChild) {
  ProbeLaunch probe;
  std::shared_ptr<NamedPipe> intruder;
  probe.before_start = [&] {
    auto c = open_pipe_client(probe.name);
    ASSERT_TRUE(c) << c.error().to_string();
    intruder = *c;
  };
  auto helper = probe.launch(L"never");
  ASSERT_FALSE(helper);
  EXPECT_EQ(helper.error(),
            fmt::format("its pipe was opened by another process (pid {}): refused", GetCurrentProcessId()));
}

TEST(HelperLauncher, ChildThatExitsFirstOrNeverOpensItsPipe) {
  ProbeLaunch exits;
  auto helper = exits.launch(L"exit3");
  ASSERT_FALSE(helper);
  EXPECT_EQ(helper.error(), "it exited (3) before it opened its pipe");

  ProbeLaunch never;
  never.pipe_open_limit = 300ms;
  helper = never.launch(L"never");
  ASSERT_FALSE(helper);
  EXPECT_EQ(helper.error(), "it did not open its pipe within 300 ms");
}

// Not SYSTEM here, and no pipe name of the launcher's form: refused with 3
// before any pipe is opened.
TEST(HelperMode, HoplarkRefusesAStartThatIsNotTheServices) {
  auto hoplark = host_testing::sibling(L"Hoplark.exe");
  auto random = random_bytes<16>();
  ASSERT_TRUE(random);
  auto good_name = hoplark::win::wide_of(helper_pipe_name(*random));
  std::wstring upper_prefix = L"\\\\.\\pipe\\HOPLARK.Helper." + std::wstring(32, L'0');
  for (const auto& args : {L"--helper " + good_name, L"--helper " + upper_prefix, std::wstring(L"--helper bad")}) {
    EXPECT_EQ(hoplark::base_testing::run_program({.program = hoplark, .arguments = args}, 60s),
              std::optional<DWORD>(3));
  }
}

}  // namespace
}  // namespace hoplark::host::win
