// The control pipe with Windows' own identities: the service runs as
// LocalSystem; a probe started by the signed-in user's shell, so with the
// user's token and without elevation as the tray runs, connects through the
// product's client, is answered its status, may cancel a pairing as the
// user at the PC, and is refused a pairing code. This program, elevated but
// not Hoplark.exe, is refused one too.
#include <windows.h>

#include <aclapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/win/handles.h"
#include "base_testing/files.h"
#include "base_testing/win/child_program.h"
#include "control/control_client.h"
#include "real_windows/win/real_windows.h"
#include "real_windows/win/service_kit.h"
#include "real_windows/win/service_probe.h"
#include "real_windows/win/user_probes.h"

namespace hoplark::host::real {

namespace {

std::string answer_text(const IoResult<Response>& answer) {
  if (!answer) return "failed: " + answer.error().to_string();
  return std::visit(
      [](const auto& r) -> std::string {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Response::Status>) {
          return "status";
        } else if constexpr (std::is_same_v<T, Response::Code>) {
          return "code";
        } else if constexpr (std::is_same_v<T, Response::Done>) {
          return "done";
        } else {
          return "refused: " + r.reason;
        }
      },
      answer->value);
}

// The three requests, one "request: answer" line each.
std::vector<std::string> ask_the_service() {
  auto client = ControlClient::connect();
  if (!client) return {"connect: " + client.error().to_string()};
  std::vector<std::string> out{"connect: yes"};
  out.push_back("status: " + answer_text(client->request(Request{Request::Status{}})));
  out.push_back("cancel_pair: " + answer_text(client->request(Request{Request::CancelPair{}})));
  out.push_back("pair: " + answer_text(client->request(Request{Request::Pair{}})));
  return out;
}

}  // namespace

int run_control_probe(const std::wstring& result_path) {
  // The file was made by the check and opened to this user.
  std::ofstream result(std::filesystem::path(result_path), std::ios::trunc);
  result << "elevated: " << (running_elevated() ? "yes" : "no") << "\n";
  for (const auto& line : ask_the_service()) result << line << "\n";
  return 0;
}

namespace {

using namespace std::chrono_literals;

// The process of the signed-in user's shell, whose token the probe gets.
struct Shell {
  hoplark::win::OwnedHandle process;
  std::vector<std::uint8_t> user_sid;
};

std::vector<std::uint8_t> user_sid_of(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  std::vector<std::uint8_t> buffer(512);
  DWORD size = 0;
  const bool ok = GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size);
  CloseHandle(token);
  if (!ok) return {};
  auto* sid = static_cast<std::uint8_t*>(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
  return {sid, sid + GetLengthSid(sid)};
}

std::vector<std::uint8_t> own_user_sid() {
  return user_sid_of(GetCurrentProcess());
}

std::optional<Shell> open_shell() {
  HWND window = GetShellWindow();
  DWORD pid = 0;
  if (window == nullptr || GetWindowThreadProcessId(window, &pid) == 0 || pid == 0) return std::nullopt;
  Shell shell;
  shell.process =
      hoplark::win::OwnedHandle(OpenProcess(PROCESS_CREATE_PROCESS | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!shell.process.valid()) return std::nullopt;
  shell.user_sid = user_sid_of(shell.process.get());
  if (shell.user_sid.empty()) return std::nullopt;
  return shell;
}

// An empty file the shell's user may write, in a folder it may not.
bool make_result_file(const std::filesystem::path& path, std::vector<std::uint8_t>& sid) {
  { std::ofstream(path, std::ios::trunc); }
  PACL old_dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &old_dacl,
                            nullptr, &descriptor) != ERROR_SUCCESS)
    return false;
  EXPLICIT_ACCESSW access{};
  access.grfAccessPermissions = GENERIC_READ | GENERIC_WRITE;
  access.grfAccessMode = GRANT_ACCESS;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.TrusteeType = TRUSTEE_IS_USER;
  access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid.data());
  PACL new_dacl = nullptr;
  bool ok = SetEntriesInAclW(1, &access, old_dacl, &new_dacl) == ERROR_SUCCESS &&
            SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, new_dacl, nullptr) == ERROR_SUCCESS;
  LocalFree(new_dacl);
  LocalFree(descriptor);
  return ok;
}

// Starts this program as the probe with the shell for its parent, so with
// the shell's token; its exit within a minute, or the failure's text.
std::optional<std::string> run_as_the_user(const Shell& shell, const std::filesystem::path& result) {
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<std::uint8_t> storage(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return "InitializeProcThreadAttributeList failed";
  HANDLE parent = shell.process.get();
  std::optional<std::string> failure;
  if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_PARENT_PROCESS, &parent, sizeof parent, nullptr,
                                 nullptr)) {
    failure = fmt::format("UpdateProcThreadAttribute failed ({})", GetLastError());
  } else {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    auto probe = hoplark::base_testing::ChildProgram::start(
        {.program = self,
         .arguments = std::wstring(kControlProbeArgument) + L" " + quoted(result),
         .attributes = list});
    if (!probe) {
      failure = fmt::format("the probe did not start ({})", probe.error());
    } else if (!probe->wait(std::chrono::seconds(60))) {
      failure = "the probe did not end within 60 s";
    }
  }
  DeleteProcThreadAttributeList(list);
  return failure;
}

TEST(RealControlPipeTest, TheSignedInUserIsAnsweredAndRefusedPairingWithoutElevation) {
  HOPLARK_SKIP_UNDER_WINE("no service runs as LocalSystem, and every process reads as elevated");
  const auto folder = folder_to_run_as_system();
  if (!folder) GTEST_SKIP() << folder.error();
  const auto exe = *folder / L"Hoplark.exe";
  ASSERT_TRUE(std::filesystem::exists(exe)) << "Hoplark.exe must lie beside this program";
  DWORD own_session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &own_session);
  if (own_session != WTSGetActiveConsoleSessionId())
    GTEST_SKIP() << "not at the PC's console: the probe must run as the user signed in there";
  auto shell = open_shell();
  if (!shell) GTEST_SKIP() << "no shell of a signed-in user to start the probe from";

  std::optional<TemporaryService> service;
  auto failed = TemporaryService::create(quoted(exe) + L" --service", service);
  ASSERT_FALSE(failed) << *failed;
  ASSERT_TRUE(StartServiceW(service->get(), 0, nullptr)) << "StartServiceW failed (" << GetLastError() << ")";
  auto started = wait_for_report(*service, SERVICE_NOTIFY_RUNNING | SERVICE_NOTIFY_STOPPED, 60s);
  ASSERT_TRUE(started && started->state == SERVICE_RUNNING) << "the service did not run";
  // The pipe is served once the core takes phones.
  ASSERT_TRUE(wait_until_taking_phones()) << "the service's core never took phones";

  // Elevated, an administrator is still refused a code unless it is
  // Hoplark.exe; one who is not the signed-in user is refused before that.
  auto own = ControlClient::connect();
  ASSERT_TRUE(own) << own.error().to_string();
  const bool same_user = own_user_sid() == shell->user_sid;
  EXPECT_EQ(answer_text(own->request(Request{Request::Pair{}})),
            same_user ? "refused: not Hoplark" : "refused: not the signed-in user");

  const auto result = program_folder() / L"control-probe.txt";
  ASSERT_TRUE(make_result_file(result, shell->user_sid)) << "the probe's result file could not be made";
  auto probe_failed = run_as_the_user(*shell, result);
  const std::string said = hoplark::base_testing::read_text_file(result);
  std::filesystem::remove(result);
  ASSERT_FALSE(probe_failed) << *probe_failed;
  std::printf("  the probe said:\n%s\n", said.c_str());
  ASSERT_NE(said.find("elevated: no\n"), std::string::npos) << "the probe did not run without elevation";
  EXPECT_NE(said.find("connect: yes\n"), std::string::npos);
  EXPECT_NE(said.find("status: status\n"), std::string::npos);
  // Only the user at the PC may cancel.
  EXPECT_NE(said.find("cancel_pair: done\n"), std::string::npos);
  EXPECT_NE(said.find("pair: refused: "), std::string::npos);
  service.reset();
  // What the service made goes the way the uninstaller removes it.
  auto forgot = run_probe_service(*folder, kForgetProbeArgument, L"forget-everything-probe.txt");
  ASSERT_TRUE(forgot) << forgot.error();
  EXPECT_NE(forgot->find("forget exit: 0\n"), std::string::npos);
}

}  // namespace
}  // namespace hoplark::host::real
