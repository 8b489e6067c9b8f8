// Installs, updates and removes the product for real under Wine, through
// the install job and msiexec, in a prefix made for this program alone.
#include <gtest/gtest.h>

#include <windows.h>

#include <msi.h>
#include <nettle/sha2.h>
#include <shlobj.h>

#include <chrono>
#include <memory>
#include <vector>

#include "base/utf8.h"
#include "base/win/handles.h"
#include "base_testing/build_paths.h"
#include "base_testing/condition.h"
#include "base_testing/files.h"
#include "command/embedded_database.h"
#include "command/install_plan.h"
#include "command/product.h"
#include "command/win/install_job.h"
#include "command/win/installed.h"
#include "command/win/system_paths.h"
#include "command/win/wide.h"
#include "model/event_queue.h"
#include "progress/log_phase.h"
#include "setup_testing/win/msi_kit.h"

namespace hoplark::setup {
namespace {

using install_event::Failed;
using install_event::Finished;
using install_event::Progress;
using install_event::Started;
using setup_testing::msiexec;
using setup_testing::related_products;

// A database built by the test build, with the digest of its bytes.
struct TestDatabase {
  std::vector<std::uint8_t> bytes;
  Version version;
  EmbeddedDatabase embedded() const {
    EmbeddedDatabase db{bytes, {}};
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, bytes.size(), bytes.data());
    sha256_digest(&ctx, db.digest.size(), db.digest.data());
    return db;
  }
};

TestDatabase test_database(const char* version) {
  auto bytes = hoplark::base_testing::read_file_bytes(
      std::string(hoplark::base_testing::from_own_folder(HOPLARK_TEST_DATABASES)) + "/Hoplark-" + version + ".msi");
  EXPECT_FALSE(bytes.empty()) << version;
  return {std::move(bytes), *Version::parse(version)};
}

// Takes the events as the window thread would. While msiexec runs, it also
// tries to change the database beside the log, which the job must prevent.
class Window : public WindowWake {
 public:
  void wake(WindowHandle) override {
    for (auto& event : EventQueue::drain(*queue)) {
      if (auto* started = std::get_if<Started>(&event)) try_to_change_the_database(started->log_path);
      events.push_back(std::move(event));
    }
  }
  EventQueue* queue = nullptr;
  std::vector<InstallEvent> events;
  std::optional<DWORD> write_error;
  bool readable = false;

 private:
  void try_to_change_the_database(const std::u16string& log_path) {
    std::u16string database = log_path.substr(0, log_path.rfind(u'\\') + 1) + u"Hoplark-0.4.3.msi";
    constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    win::OwnedHandle writer(CreateFileW(wide(database), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr));
    write_error = writer.valid() ? 0 : GetLastError();
    win::OwnedHandle reader(CreateFileW(wide(database), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr));
    readable = reader.valid();
  }
};

struct JobRun {
  std::vector<InstallEvent> events;
  // The log when the job kept it (a failed installation).
  std::string log;
  // How opening the database on disk went while msiexec ran.
  std::optional<DWORD> write_error;
  bool readable = false;
};

JobRun run_job(const EmbeddedDatabase& database, const Version& version) {
  auto window = std::make_shared<Window>();
  auto queue = std::make_shared<EventQueue>(window);
  window->queue = queue.get();
  std::weak_ptr<EventQueue> watch = queue;
  InstallJob install{std::move(queue), nullptr, database, version};
  // The log is read once msiexec has ended: a read while Wine's msiexec
  // opens it would leave it empty.
  install.for_tests.log_read_at_end_only = true;
  if (auto ran_out = setup_testing::run_install_job(std::move(install))) {
    ADD_FAILURE() << *ran_out;
    return {};
  }
  EXPECT_TRUE(watch.expired()) << "the job kept its queue";
  if (auto ran_out = setup_testing::msiexec_ran_out(window->events)) ADD_FAILURE() << *ran_out;
  JobRun run{window->events, {}, window->write_error, window->readable};
  if (!run.events.empty()) {
    if (auto* started = std::get_if<Started>(&run.events.front())) {
      run.log = decode_log(hoplark::base_testing::read_file_bytes(utf8_from_utf16(started->log_path)));
    }
  }
  return run;
}

std::wstring local_app_data() {
  return *known_folder(FOLDERID_LocalAppData);
}
std::wstring local_temp() {
  return local_app_data() + L"\\Temp";
}

// The private folders in either place the job may make them.
std::vector<std::wstring> private_folders() {
  std::vector<std::wstring> found;
  for (const auto& base : {local_temp(), local_app_data()}) {
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((base + L"\\Hoplark-Setup-*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) continue;
    do found.push_back(base + L"\\" + data.cFileName);
    while (FindNextFileW(find, &data));
    FindClose(find);
  }
  return found;
}

void remove_private_folders() {
  for (const auto& folder : private_folders()) {
    delete_file(folder + L"\\install.log");
    remove_folder(folder);
  }
}

// Removes every installed version with a verbose log, and returns the log.
std::string remove_products(const std::wstring& properties = L"") {
  std::wstring log_path = local_app_data() + L"\\remove.log";
  std::string logs;
  for (const auto& product : related_products()) {
    EXPECT_EQ(msiexec(L"/x " + product + properties + L" /qn /norestart /l*v \"" + log_path + L"\""), 0u);
    logs += decode_log(hoplark::base_testing::read_file_bytes(utf8_from_utf16(from_wide(log_path))));
    delete_file(log_path);
  }
  return logs;
}

std::string stand_in_record() {
  std::wstring path = *known_folder(FOLDERID_ProgramData) + L"\\hoplark-stand-in.txt";
  std::string text = hoplark::base_testing::read_file(utf8_from_utf16(from_wide(path)));
  delete_file(path);
  return text;
}

struct ServiceConfig {
  std::wstring command;
  DWORD start_type = 0;
  DWORD type = 0;
  std::wstring account;
};

std::optional<ServiceConfig> service_config() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return std::nullopt;
  SC_HANDLE service = OpenServiceW(manager, L"Hoplark", SERVICE_QUERY_CONFIG);
  std::optional<ServiceConfig> config;
  alignas(QUERY_SERVICE_CONFIGW) BYTE buffer[8192];
  DWORD needed = 0;
  auto* q = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer);
  if (service && QueryServiceConfigW(service, q, sizeof buffer, &needed)) {
    config = ServiceConfig{q->lpBinaryPathName, q->dwStartType, q->dwServiceType,
                           q->lpServiceStartName ? q->lpServiceStartName : L""};
  }
  if (service) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return config;
}

// A removed service is deleted once its program has stopped, which the
// service control manager may see only after msiexec has ended.
bool service_deleted() {
  return hoplark::base_testing::wait_for_condition([] { return !service_config(); }, std::chrono::minutes(1));
}

std::wstring installed_exe() {
  return *known_folder(FOLDERID_ProgramFiles) + L"\\Hoplark\\Hoplark.exe";
}

// The event log source "Hoplark" as the installer registers it.
struct EventSource {
  std::wstring message_file;
  DWORD types = 0;
};

constexpr const wchar_t* kEventSourceKey = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Hoplark";

bool event_source_key_exists() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kEventSourceKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

std::optional<EventSource> event_source() {
  wchar_t file[1024];
  DWORD size = sizeof file;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kEventSourceKey, L"EventMessageFile",
                   RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, file, &size) != ERROR_SUCCESS)
    return std::nullopt;
  EventSource source{file, 0};
  size = sizeof source.types;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kEventSourceKey, L"TypesSupported", RRF_RT_REG_DWORD, nullptr, &source.types,
                   &size) != ERROR_SUCCESS)
    return std::nullopt;
  return source;
}

// The events of a job that started Windows Installer: Started, phases that
// only grow, and one Finished last.
std::uint32_t finished_code(const JobRun& run) {
  EXPECT_GE(run.events.size(), 2u);
  if (run.events.size() < 2) return ~0u;
  EXPECT_TRUE(std::holds_alternative<Started>(run.events.front()));
  int phase = 0;
  for (std::size_t i = 1; i + 1 < run.events.size(); ++i) {
    auto* progress = std::get_if<Progress>(&run.events[i]);
    EXPECT_NE(progress, nullptr) << "event " << i;
    if (!progress) continue;
    EXPECT_GT(static_cast<int>(progress->phase), phase);
    phase = static_cast<int>(progress->phase);
  }
  auto* finished = std::get_if<Finished>(&run.events.back());
  EXPECT_NE(finished, nullptr);
  return finished ? finished->exit_code : ~0u;
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    remove_products();
    remove_private_folders();
    stand_in_record();
    CreateDirectoryW(local_temp().c_str(), nullptr);
  }
  void TearDown() override {
    remove_products();
    remove_private_folders();
  }
};

TEST_F(InstallTest, InstallsWithProgressRegistersTheServiceAndLeavesNothingBehind) {
  auto database = test_database("0.4.3");
  JobRun run = run_job(database.embedded(), database.version);
  ASSERT_EQ(finished_code(run), 0u);

  auto& started = std::get<Started>(run.events.front());
  EXPECT_TRUE(started.log_path.ends_with(u"\\install.log"));
  EXPECT_TRUE(started.display_path.starts_with("Temp\\Hoplark-Setup-")) << started.display_path;
  EXPECT_TRUE(started.display_path.ends_with("\\install.log")) << started.display_path;
  // The job reads the log once, after msiexec ends, and Wine's msiexec
  // writes no script lines: the one progress is the removal of older ones.
  ASSERT_EQ(run.events.size(), 3u);
  ASSERT_TRUE(std::holds_alternative<Progress>(run.events[1]));
  EXPECT_EQ(std::get<Progress>(run.events[1]).phase, InstallPhase::RemovingOld);
  // The database msiexec installs could be read, but not changed.
  EXPECT_EQ(run.write_error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_TRUE(run.readable);

  EXPECT_TRUE(is_regular_file(installed_exe()));
  auto program = hoplark::base_testing::read_file_bytes(utf8_from_utf16(from_wide(installed_exe())));
  EXPECT_EQ(program,
            hoplark::base_testing::read_file_bytes(hoplark::base_testing::from_own_folder(HOPLARK_TEST_PAYLOAD)));
  auto service = service_config();
  ASSERT_TRUE(service);
  EXPECT_NE(service->command.find(L"Hoplark.exe"), std::wstring::npos);
  EXPECT_TRUE(service->command.ends_with(L" --service")) << utf8_from_utf16(from_wide(service->command));
  EXPECT_EQ(service->start_type, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(service->type & SERVICE_WIN32_OWN_PROCESS, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(service->account, L"LocalSystem");
  // The service's events name the installed program for their messages.
  auto source = event_source();
  ASSERT_TRUE(source);
  EXPECT_EQ(source->message_file, installed_exe());
  EXPECT_EQ(source->types, 7u);

  EXPECT_EQ(installed_versions(), (std::vector<Version>{Version{0, 4, 3}}));
  EXPECT_EQ(installed_program_path(), installed_exe());
  EXPECT_TRUE(open_installed_program(nullptr));
  // The Start-menu shortcut: all users' on Windows, the user's own under Wine.
  EXPECT_TRUE(is_regular_file(*known_folder(FOLDERID_CommonPrograms) + L"\\Hoplark.lnk") ||
              is_regular_file(*known_folder(FOLDERID_Programs) + L"\\Hoplark.lnk"));
  EXPECT_TRUE(private_folders().empty());
}

TEST_F(InstallTest, AnUpdateReplacesTheOlderBuild) {
  auto older = test_database("0.4.2");
  ASSERT_EQ(finished_code(run_job(older.embedded(), older.version)), 0u);
  EXPECT_EQ(installed_versions(), (std::vector<Version>{Version{0, 4, 2}}));

  auto database = test_database("0.4.3");
  ASSERT_EQ(finished_code(run_job(database.embedded(), database.version)), 0u);
  EXPECT_EQ(installed_versions(), (std::vector<Version>{Version{0, 4, 3}}));
  EXPECT_TRUE(service_config());
  // The older build's removal took the source away; this build's install
  // registered it again.
  EXPECT_TRUE(event_source());
  EXPECT_EQ(installed_program_path(), installed_exe());
  // Windows Installer removes the older build with UPGRADINGPRODUCTCODE set,
  // which keeps the clean-up from running (next test). Wine's removal of
  // older products leaves that property unset, so here it does run.
  stand_in_record();
}

TEST_F(InstallTest, RemovalDuringAnUpdateSkipsTheCleanUp) {
  auto older = test_database("0.4.2");
  ASSERT_EQ(finished_code(run_job(older.embedded(), older.version)), 0u);

  // How Windows Installer removes the older build while it installs 0.4.3
  // (whose product code this is).
  std::string log = remove_products(L" UPGRADINGPRODUCTCODE={BD564C5D-3B57-54AB-8A09-96DE98926CA7}");
  EXPECT_TRUE(installed_versions().empty());
  EXPECT_TRUE(service_deleted());
  EXPECT_EQ(stand_in_record(), "");
  EXPECT_EQ(log.find(": ForgetEverything."), std::string::npos) << log;
}

TEST_F(InstallTest, RemovalRunsTheCleanUpAndDeletesTheService) {
  auto database = test_database("0.4.3");
  ASSERT_EQ(finished_code(run_job(database.embedded(), database.version)), 0u);

  std::string log = remove_products();
  // Wine runs every process as an ordinary user, so the clean-up refuses;
  // its exit code is ignored and the removal goes on.
  EXPECT_NE(log.find("Action start"), std::string::npos);
  EXPECT_NE(log.find(": ForgetEverything."), std::string::npos) << log;
  EXPECT_EQ(stand_in_record(), "forget-everything exit 3\n");
  EXPECT_TRUE(installed_versions().empty());
  EXPECT_FALSE(installed_program_path());
  EXPECT_TRUE(service_deleted());
  EXPECT_FALSE(event_source_key_exists());
  EXPECT_FALSE(is_regular_file(installed_exe()));
  EXPECT_FALSE(is_regular_file(*known_folder(FOLDERID_CommonPrograms) + L"\\Hoplark.lnk"));
  EXPECT_FALSE(is_regular_file(*known_folder(FOLDERID_Programs) + L"\\Hoplark.lnk"));
  EXPECT_EQ(open_installed_program(nullptr), std::unexpected(kErrorFileNotFound));
}

TEST_F(InstallTest, ANewerInstalledBuildRefusesTheDowngrade) {
  auto newer = test_database("0.4.4");
  ASSERT_EQ(finished_code(run_job(newer.embedded(), newer.version)), 0u);

  auto database = test_database("0.4.3");
  JobRun run = run_job(database.embedded(), database.version);
  EXPECT_EQ(finished_code(run), kErrorInstallFailure);
  // The launch condition stops it. Windows writes the condition's text
  // ("A newer Hoplark is already installed.") into the log; Wine shows it only
  // with a user interface, so here the log names the failed action.
  EXPECT_NE(run.log.find(": LaunchConditions. Return value 0."), std::string::npos) << run.log;
  EXPECT_EQ(run.log.find(": InstallFiles."), std::string::npos) << run.log;
  EXPECT_EQ(installed_versions(), (std::vector<Version>{Version{0, 4, 4}}));
  // A failed installation keeps its log and folder for the Failed screen.
  auto& started = std::get<Started>(run.events.front());
  EXPECT_TRUE(is_regular_file(std::wstring(wide(started.log_path))));
  ASSERT_EQ(private_folders().size(), 1u);
  EXPECT_EQ(private_folders()[0].substr(0, local_temp().size()), local_temp());
  EXPECT_FALSE(is_regular_file(private_folders()[0] + L"\\Hoplark-0.4.3.msi"));
}

TEST_F(InstallTest, WithoutATempFolderTheJobWorksInLocalAppData) {
  ASSERT_TRUE(RemoveDirectoryW(local_temp().c_str()));
  auto database = test_database("0.4.3");
  JobRun run = run_job(database.embedded(), database.version);
  ASSERT_EQ(finished_code(run), 0u);
  auto& started = std::get<Started>(run.events.front());
  EXPECT_TRUE(started.display_path.starts_with("AppData\\Local\\Hoplark-Setup-")) << started.display_path;
  EXPECT_TRUE(started.log_path.starts_with(from_wide(local_app_data() + L"\\Hoplark-Setup-")));
  EXPECT_TRUE(private_folders().empty());
  EXPECT_EQ(installed_versions(), (std::vector<Version>{Version{0, 4, 3}}));
}

TEST_F(InstallTest, ADatabaseAlteredOnDiskFailsWithNothingLeft) {
  // The program's own database, changed in one byte: what reaches the disk
  // no longer has the digest built into the program.
  EmbeddedDatabase real = embedded_database();
  ASSERT_TRUE(digest_matches(real.bytes, real.digest));
  std::vector<std::uint8_t> altered(real.bytes.begin(), real.bytes.end());
  altered[altered.size() / 2] ^= 0x20;
  JobRun run = run_job(EmbeddedDatabase{altered, real.digest}, *Version::parse(kOwnVersionText));
  ASSERT_EQ(run.events.size(), 1u);
  EXPECT_EQ(std::get<Failed>(run.events[0]).code, kErrorInvalidData);
  EXPECT_TRUE(private_folders().empty());
  EXPECT_TRUE(installed_versions().empty());
}

}  // namespace
}  // namespace hoplark::setup
