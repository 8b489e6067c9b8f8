// Windows Installer for real: the installer's own install job puts the built
// database (the real Hoplark.exe inside) in place with an elevated msiexec,
// the service it registers runs; the job then updates it to a database one
// version up built around the same program, and msiexec removes it again,
// uninstall clean-up included. Needs an administrator and a PC without
// Hoplark.
#include <windows.h>

#include <msi.h>
#include <nettle/sha2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base_testing/files.h"
#include "command/embedded_database.h"
#include "command/product.h"
#include "command/win/install_job.h"
#include "command/win/installed.h"
#include "model/event_queue.h"
#include "real_windows/win/real_windows.h"
#include "setup_testing/win/msi_kit.h"

namespace hoplark::host::real {
namespace {

using namespace std::chrono_literals;
using setup::InstallEvent;
using setup::Version;

// Takes the job's events as the installer's window thread would.
class EventTaker final : public setup::WindowWake {
 public:
  // Each wake drains whatever the queue holds right then and appends it, so `events` keeps every
  // event in queue order across wakes; `queue` must be set before the first wake, or this
  // dereferences null.
  void wake(setup::WindowHandle) override {
    for (auto& event : setup::EventQueue::drain(*queue)) events.push_back(std::move(event));
  }
  setup::EventQueue* queue = nullptr;
  std::vector<InstallEvent> events;
};

// Windows Installer's exit code, or a text saying why there is none. The job
// and its msiexec are waited for with limits, as the tests under Wine wait.
std::string run_job(const setup::EmbeddedDatabase& database, const Version& version) {
  auto taker = std::make_shared<EventTaker>();
  auto queue = std::make_shared<setup::EventQueue>(taker);
  // The back pointer is set before the job starts so that the first wake already finds the queue
  // to drain.
  taker->queue = queue.get();
  // Any text the job runner returns ends the run with that text, before the events are looked at.
  if (auto ran_out = setup::setup_testing::run_install_job({std::move(queue), nullptr, database, version}))
    return *ran_out;
  // Checked in order: msiexec running out of time, then no event at all, then only the last event
  // decides. A Finished event with exit code 0 gives "0", a Failed event gives a sentence with its
  // code, and any other last event counts as cancelled.
  if (auto ran_out = setup::setup_testing::msiexec_ran_out(taker->events)) return *ran_out;
  if (taker->events.empty()) return "no event";
  if (auto* finished = std::get_if<setup::install_event::Finished>(&taker->events.back()))
    return std::to_string(finished->exit_code);
  if (auto* failed = std::get_if<setup::install_event::Failed>(&taker->events.back()))
    return "Windows Installer could not be run (" + std::to_string(failed->code) + ")";
  return "cancelled";
}

// Hashes the whole file with SHA-256 into the database's digest so that a database read from disk
// is handed to the job the same way as the embedded one.
setup::EmbeddedDatabase with_digest(const std::vector<std::uint8_t>& bytes) {
  setup::EmbeddedDatabase database{bytes, {}};
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, bytes.size(), bytes.data());
  sha256_digest(&ctx, database.digest.size(), database.digest.data());
  return database;
}

// A missing service, or a failed query, leaves these defaults: not installed, state 0 and empty
// texts.
struct ServiceSeen {
  bool installed = false;
  DWORD state = 0;
  std::wstring command;
  std::wstring account;
};

// The service manager is opened with connect rights only and the service with query rights only. A
// failure at either step returns the defaults, and state 0 never equals SERVICE_RUNNING, so
// waiting on a missing service simply times out.
ServiceSeen hoplark_service() {
  ServiceSeen seen;
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return seen;
  SC_HANDLE service = OpenServiceW(manager, L"Hoplark", SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS);
  if (service != nullptr) {
    seen.installed = true;
    // If the configuration does not fit this buffer, the query fails and command and account stay
    // empty, which the test's checks on them then report.
    alignas(QUERY_SERVICE_CONFIGW) BYTE buffer[8192];
    DWORD needed = 0;
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer);
    if (QueryServiceConfigW(service, config, sizeof buffer, &needed)) {
      seen.command = config->lpBinaryPathName != nullptr ? config->lpBinaryPathName : L"";
      seen.account = config->lpServiceStartName != nullptr ? config->lpServiceStartName : L"";
    }
    SERVICE_STATUS status{};
    if (QueryServiceStatus(service, &status)) seen.state = status.dwCurrentState;
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return seen;
}

// Polls every 100 ms, so a 60 s limit means at most about 600 looks. A last look after the loop
// counts a service that starts right at the deadline.
bool service_runs_within(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (hoplark_service().state != SERVICE_RUNNING && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  return hoplark_service().state == SERVICE_RUNNING;
}

TEST(RealInstallerTest, InstallsUpdatesAndRemovesTheBuiltPackage) {
  HOPLARK_SKIP_UNDER_WINE("no Restart Manager, no service as LocalSystem, no no-impersonation custom actions");
  if (!running_elevated()) GTEST_SKIP() << "not elevated: run it from a console started as administrator";
  // Runs only where neither Windows Installer lists a version nor the service exists, because the
  // test removes every related product it finds at the end.
  if (!setup::installed_versions().empty() || hoplark_service().installed)
    GTEST_SKIP() << "Hoplark is installed on this PC: uninstall it first";
  const auto update_path = program_folder() / HOPLARK_UPDATE_DATABASE;
  const auto update_bytes = hoplark::base_testing::read_file_bytes(update_path);
  ASSERT_FALSE(update_bytes.empty()) << update_path.string() << " must lie beside this program";
  const auto own = setup::embedded_database();
  // Both version texts are dereferenced without a check, so they must parse.
  const auto own_version = *Version::parse(HOPLARK_OWN_VERSION);
  const auto update_version = *Version::parse(HOPLARK_UPDATE_VERSION);

  ASSERT_EQ(run_job(own, own_version), "0");
  EXPECT_EQ(setup::installed_versions(), std::vector<Version>{own_version});
  auto program = setup::installed_program_path();
  ASSERT_TRUE(program) << "no Hoplark.exe where Windows Installer put it";
  auto service = hoplark_service();
  ASSERT_TRUE(service.installed);
  EXPECT_TRUE(service.command.ends_with(L" --service"));
  EXPECT_EQ(service.account, L"LocalSystem");
  EXPECT_TRUE(service_runs_within(60s)) << "the installed service is not running";

  // Updates with the file's database. The installed list must then hold only the new version, so
  // the old one was replaced, not kept beside it.
  ASSERT_EQ(run_job(with_digest(update_bytes), update_version), "0");
  EXPECT_EQ(setup::installed_versions(), std::vector<Version>{update_version});
  EXPECT_TRUE(setup::installed_program_path());
  EXPECT_TRUE(service_runs_within(60s)) << "the updated service is not running";

  const auto log = program_folder() / L"remove.log";
  // Each related product is removed with a quiet msiexec /x that writes a verbose log beside the
  // test program, and each removal must return 0.
  for (const auto& product : setup::setup_testing::related_products())
    EXPECT_EQ(setup::setup_testing::msiexec(L"/x " + product + L" /qn /norestart /l*v \"" + log.wstring() + L"\""), 0u);
  EXPECT_TRUE(setup::installed_versions().empty());
  EXPECT_FALSE(hoplark_service().installed);
  EXPECT_FALSE(setup::installed_program_path());
  // The program path taken after the first install must be gone after removal.
  EXPECT_FALSE(std::filesystem::exists(*program));
  // The uninstall clean-up took the service's data folder.
  wchar_t data[MAX_PATH] = {};
  // A return of 0 means ProgramData could not be read, so the folder check below could not mean
  // anything.
  ASSERT_NE(GetEnvironmentVariableW(L"ProgramData", data, MAX_PATH), 0u);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(data) / L"Hoplark"));
}

}  // namespace
}  // namespace hoplark::host::real
