// The sign-in screen: the check locks the PC, a helper started by a
// LocalSystem probe the way the service starts it follows the console to
// the Winlogon desktop, and a second of its pictures from there decodes
// with Windows' H.264 decoder to pictures that are not black. The person
// running the check signs in again to end it.
#include <windows.h>

#include <wtsapi32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base_testing/files.h"
#include "real_windows/win/h264_decoder.h"
#include "real_windows/win/real_windows.h"
#include "real_windows/win/service_kit.h"
#include "real_windows/win/service_probe.h"

namespace hoplark::host::real {
namespace {

using namespace std::chrono_literals;

// The head of WTSINFOEXW at level 1, which this toolchain's headers lack:
// the level, then (at 8, the union's alignment) the session id, its
// connection state and its flags.
struct SessionInfoHead {
  DWORD level;
  DWORD padding;
  ULONG session_id;
  DWORD state;
  LONG flags;
};
constexpr auto kSessionInfoEx = static_cast<WTS_INFO_CLASS>(25);
constexpr LONG kSessionStateLock = 0;

// Whether the session's desktop is locked; none when Windows cannot say.
std::optional<bool> session_locked(DWORD session) {
  LPWSTR buffer = nullptr;
  DWORD bytes = 0;
  if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, kSessionInfoEx, &buffer, &bytes))
    return std::nullopt;
  std::optional<bool> locked;
  const auto* info = reinterpret_cast<const SessionInfoHead*>(buffer);
  if (bytes >= sizeof(SessionInfoHead) && info->level == 1) locked = info->flags == kSessionStateLock;
  WTSFreeMemory(buffer);
  return locked;
}

bool wait_until_locked_is(DWORD session, bool locked, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (session_locked(session) != locked) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(200ms);
  }
  return true;
}

// The probe's access units, each after its 32-bit length.
std::vector<std::vector<std::uint8_t>> read_units(const std::filesystem::path& path) {
  const auto bytes = hoplark::base_testing::read_file_bytes(path);
  std::vector<std::vector<std::uint8_t>> units;
  for (std::size_t at = 0; at + 4 <= bytes.size();) {
    const std::size_t size = load_be32(bytes.data() + at);
    at += 4;
    if (size > bytes.size() - at) break;
    units.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                       bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
    at += size;
  }
  return units;
}

// Whether a policy turns locking off ("Remove Lock Computer"), for the user
// or for the machine: LockWorkStation then does nothing.
bool locking_disabled_by_policy() {
  for (HKEY hive : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    DWORD value = 0;
    DWORD size = sizeof value;
    if (RegGetValueW(hive, L"Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\System", L"DisableLockWorkstation",
                     RRF_RT_REG_DWORD, nullptr, &value, &size) == ERROR_SUCCESS &&
        value != 0)
      return true;
  }
  return false;
}

TEST(RealSignInScreenTest, TheHelperFollowsToWinlogonAndItsPicturesAreNotBlack) {
  HOPLARK_SKIP_UNDER_WINE("no Winlogon desktop, no LogonUI and no service as LocalSystem");
  const auto folder = folder_to_run_as_system();
  if (!folder) GTEST_SKIP() << folder.error();
  ASSERT_TRUE(std::filesystem::exists(*folder / L"Hoplark.exe")) << "Hoplark.exe must lie beside this program";
  const DWORD console = WTSGetActiveConsoleSessionId();
  DWORD own = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &own);
  if (own != console) GTEST_SKIP() << "not at the PC's console: only the console's sign-in screen is streamed";
  if (session_locked(console) != false) GTEST_SKIP() << "Windows does not say whether the console is locked";
  if (locking_disabled_by_policy())
    GTEST_SKIP() << "a policy (DisableLockWorkstation) keeps this PC from locking: the sign-in screen cannot be shown";

  std::printf("  the PC locks now; sign in again to end the check\n");
  std::fflush(stdout);
  ASSERT_TRUE(LockWorkStation()) << "LockWorkStation failed (" << GetLastError() << ")";
  ASSERT_TRUE(wait_until_locked_is(console, true, 30s)) << "the console did not lock within 30 s";
  auto probed = run_probe_service(*folder, kWinlogonProbeArgument, L"winlogon-probe.txt", 120s);
  const auto stream_file = *folder / kWinlogonStreamFile;
  const auto units = read_units(stream_file);
  std::filesystem::remove(stream_file);
  std::printf("  sign in again to end the check\n");
  std::fflush(stdout);
  // The check waits for the person as long as the test's limit lets it.
  wait_until_locked_is(console, false, 9min);

  ASSERT_TRUE(probed) << probed.error();
  const std::string& said = *probed;
  EXPECT_TRUE(std::regex_search(said, std::regex("desktops: .*[Ww]inlogon")))
      << "the helper never followed to Winlogon";
  EXPECT_NE(said.find("helper exit: 0\n"), std::string::npos);
  ASSERT_FALSE(units.empty()) << "no picture came from the Winlogon desktop";
  auto decoded = decode_h264(units);
  ASSERT_TRUE(decoded) << decoded.error();
  std::printf("  %zu access units, %zu pictures decoded\n", units.size(), decoded->size());
  ASSERT_FALSE(decoded->empty()) << "Windows' decoder made no picture of the sign-in screen's stream";
  for (std::size_t i = 0; i < decoded->size(); ++i) {
    const auto& picture = (*decoded)[i];
    EXPECT_FALSE(is_black(picture, picture.width, picture.height))
        << "picture " << i << " of the sign-in screen is black";
  }
}

}  // namespace
}  // namespace hoplark::host::real
