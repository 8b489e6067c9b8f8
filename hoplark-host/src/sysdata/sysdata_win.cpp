/*
 * Implements the Windows side of the system data: the folder check's platform calls, the
 * ProgramData and LOCALAPPDATA paths, a pipe client's identity, and process elevation.
 * WinFolderSystem opens a path without following a reparse point, reads its owner and DACL into
 * AccessEntry values, creates folders with a descriptor built from SDDL, and moves names without
 * replacing. OwnedHandle and LocalMemory release handles and system-allocated memory on every
 * return path. Failures become an IoError built from the Windows error, or a text carrying an
 * HRESULT for the identity and elevation queries.
 */
#include "sysdata/sysdata_win.h"

#include <aclapi.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "files.h"

namespace hoplark::host {

namespace win {

namespace fs = std::filesystem;

namespace {

std::uint32_t last_hresult() {
  // For example, the error 5 becomes 0x80070005; this must run straight after the failing call,
  // before anything else can change the last error.
  return hresult_from_windows_error(GetLastError());
}

std::unexpected<IoError> last_io_error() {
  // Like last_hresult, only meaningful right after the call that failed.
  return std::unexpected(IoError::from_windows(GetLastError()));
}

// Closes a handle when dropped; a failure to close is ignored.
class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE h) : h_(h) {}
  ~OwnedHandle() {
    // Both null and INVALID_HANDLE_VALUE mean there is nothing to close.
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  // Not copyable, so each handle is closed exactly once.
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// Frees LocalAlloc'd memory (descriptors, SID texts) when dropped.
class LocalMemory {
 public:
  explicit LocalMemory(void* p) : p_(p) {}
  ~LocalMemory() {
    if (p_ != nullptr) LocalFree(p_);
  }
  LocalMemory(const LocalMemory&) = delete;
  LocalMemory& operator=(const LocalMemory&) = delete;

 private:
  void* p_;
};

// UTF-16 to UTF-8; none when the text is not valid UTF-16.
std::optional<std::string> utf8_of(std::wstring_view w) {
  // A zero-length conversion returns 0, which would read as failure, so the empty text is returned
  // directly.
  if (w.empty()) return std::string();
  // The first call only measures; WC_ERR_INVALID_CHARS makes an unpaired surrogate fail, which
  // gives none.
  int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr,
                              nullptr);
  if (n <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(n), '\0');
  // Fills the buffer sized from the same input, so its result is not checked again.
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

std::wstring wide_of(std::string_view text) {
  return path_from_utf8(text).native();
}

}  // namespace

std::optional<std::string> sid_to_string(PSID sid) {
  // Checked before conversion so an invalid SID gives none rather than a converted text.
  if (sid == nullptr || !IsValidSid(sid)) return std::nullopt;
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return std::nullopt;
  // The system-allocated text is released after utf8_of has copied it.
  LocalMemory owned(text);
  return utf8_of(text);
}

IoResult<fs::path> program_data_dir() {
  wchar_t* folder = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &folder);
  if (FAILED(hr)) {
    // Freed even on failure, where the pointer may be null.
    CoTaskMemFree(folder);
    auto code = static_cast<std::uint32_t>(hr);
    // An HRESULT of the 0x8007xxxx form is unwrapped to its Windows code, so 0x80070005 becomes 5;
    // any other HRESULT is passed whole.
    return std::unexpected(IoError::from_windows((code & 0xFFFF0000u) == 0x80070000u ? code & 0xFFFFu : code));
  }
  fs::path path(folder);
  CoTaskMemFree(folder);
  return path / L"Hoplark";
}

IoResult<FolderSecurity> WinFolderSystem::read_owner_and_dacl(const fs::path& path) const {
  FolderSecurity security;
  // READ_CONTROL allows reading the security and FILE_READ_ATTRIBUTES the attributes. Backup
  // semantics are needed to open a directory, the reparse-point flag opens a link itself rather
  // than its target, and full sharing keeps this from blocking other users of the folder.
  HANDLE h = CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    // A missing path is not an error: the result says it does not exist.
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return security;
    if (err == ERROR_ACCESS_DENIED) {
      security.exists = true;  // there, but not ours to read: it is set aside
      return security;
    }
    return std::unexpected(IoError::from_windows(err));
  }
  OwnedHandle handle(h);
  security.exists = true;

  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return last_io_error();
  security.reparse_point = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;

  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD rc = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                             &dacl, nullptr, &descriptor);
  // A descriptor that cannot be read leaves exists true with no owner and no entries.
  if (rc == ERROR_ACCESS_DENIED) return security;
  if (rc != ERROR_SUCCESS) return std::unexpected(IoError::from_windows(rc));
  // owner and dacl point into descriptor, so they are read only while this owner holds it; the
  // owner's text is copied before return.
  LocalMemory owned_descriptor(descriptor);

  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(descriptor, &control, &revision)) return last_io_error();
  security.is_protected = (control & SE_DACL_PROTECTED) != 0;

  if (dacl == nullptr) {
    // A null DACL grants everyone everything.
    security.entries.push_back(AccessEntry{"S-1-1-0", 0x1F01FF, 0});
  } else {
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      // An entry that cannot be read is still recorded, so the list keeps one item per ACE.
      if (!GetAce(dacl, i, &ace) || ace == nullptr) {
        security.entries.push_back(AccessEntry{"an entry that could not be read", 0, 0});
        continue;
      }
      auto* header = static_cast<ACE_HEADER*>(ace);
      // Any other entry type, or one too small to hold a SID, is kept as a description with its
      // flags and a zero mask.
      if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || header->AceSize < 12) {
        security.entries.push_back(
            AccessEntry{fmt::format("an entry of type {}", header->AceType), 0, header->AceFlags});
        continue;
      }
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      // The SID starts at SidStart inside the ACE.
      auto account = sid_to_string(reinterpret_cast<PSID>(&allowed->SidStart));
      security.entries.push_back(
          AccessEntry{account.value_or("an account that could not be read"), allowed->Mask, header->AceFlags});
    }
  }
  // none when the owner SID is missing or cannot be converted.
  security.owner = sid_to_string(owner);
  return security;
}

IoResult<void> WinFolderSystem::create_dir_secured(const fs::path& path, std::string_view sddl) const {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // A malformed SDDL text fails here with the last Windows error.
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(wide_of(sddl).c_str(), SDDL_REVISION_1, &descriptor,
                                                            nullptr)) {
    return last_io_error();
  }
  LocalMemory owned(descriptor);
  // The descriptor is applied as the folder is created, so the folder never exists with other
  // rules; the handle is not inheritable.
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  // Fails, among other cases, when the name already exists.
  if (!CreateDirectoryW(path.c_str(), &attributes)) return last_io_error();
  return {};
}

IoResult<void> WinFolderSystem::move_no_replace(const fs::path& from, const fs::path& to) const {
  // With no flags the move neither replaces an existing target nor copies across volumes; either
  // case fails.
  if (!MoveFileExW(from.c_str(), to.c_str(), 0)) return last_io_error();
  return {};
}

bool WinFolderSystem::name_is_free(const fs::path& path) const {
  // Any readable attributes mean the name is taken.
  if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return false;
  DWORD err = GetLastError();
  // Every error other than not found, access denied included, counts as taken.
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

std::expected<PipeCaller, std::string> read_pipe_caller() {
  HANDLE raw = nullptr;
  // Opened as the process itself, so the query does not depend on what the
  // client's token may do.
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &raw)) {
    // Fails when the thread has no token, as when it is not impersonating.
    return std::unexpected(fmt::format("OpenThreadToken failed ({})", hex_code(last_hresult())));
  }
  OwnedHandle token(raw);
  PipeCaller caller;

  DWORD size = 0;
  // A sizing call whose failure is expected; only size is used.
  GetTokenInformation(raw, TokenUser, nullptr, 0, &size);
  // At least one byte, so data() is valid even when the sizing call reported nothing.
  std::vector<BYTE> user(size == 0 ? 1 : size);
  if (!GetTokenInformation(raw, TokenUser, user.data(), static_cast<DWORD>(user.size()), &size)) {
    return std::unexpected("its user could not be read");
  }
  auto sid = sid_to_string(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
  if (!sid) return std::unexpected("its user could not be read");
  caller.user_sid = std::move(*sid);

  DWORD session = 0;
  if (!GetTokenInformation(raw, TokenSessionId, &session, sizeof session, &size)) {
    return std::unexpected(fmt::format("GetTokenInformation({}) failed ({})", 12, hex_code(last_hresult())));
  }
  caller.session_id = session;

  TOKEN_ELEVATION elevation{};
  if (!GetTokenInformation(raw, TokenElevation, &elevation, sizeof elevation, &size)) {
    return std::unexpected(fmt::format("GetTokenInformation({}) failed ({})", 20, hex_code(last_hresult())));
  }
  caller.elevated = elevation.TokenIsElevated != 0;

  BYTE admins[SECURITY_MAX_SID_SIZE];
  DWORD admins_size = sizeof admins;
  // The buffer is large enough for any SID, so no sizing call is needed.
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &admins_size)) {
    return std::unexpected(fmt::format("CreateWellKnownSid failed ({})", hex_code(last_hresult())));
  }
  BOOL member = FALSE;
  if (!CheckTokenMembership(raw, admins, &member)) {
    return std::unexpected(fmt::format("CheckTokenMembership failed ({})", hex_code(last_hresult())));
  }
  caller.administrator = member != FALSE;
  return caller;
}

namespace {

// Reverts to the process's own identity when dropped; if Windows refuses, the
// process ends there and then rather than run on as the client.
class Impersonation {
 public:
  Impersonation() = default;
  ~Impersonation() {
    if (!RevertToSelf()) {
      // std::abort runs only if the fail-fast call returns.
      RaiseFailFastException(nullptr, nullptr, 0);
      std::abort();
    }
  }
  Impersonation(const Impersonation&) = delete;
  Impersonation& operator=(const Impersonation&) = delete;
};

}  // namespace

std::expected<PipeCaller, std::string> as_pipe_client(HANDLE pipe, PipeCallerReader read) {
  // Destroyed after impersonating, so the flag stays set until RevertToSelf has run, and is
  // restored even when impersonation fails.
  PipeClientMark mark;
  if (!ImpersonateNamedPipeClient(pipe)) {
    return std::unexpected(fmt::format("ImpersonateNamedPipeClient failed ({})", hex_code(last_hresult())));
  }
  // Created only after impersonation succeeds; its destructor reverts before read's result is
  // returned.
  Impersonation impersonating;
  return read();
}

std::expected<bool, std::string> token_is_elevated(HANDLE process) {
  HANDLE raw = nullptr;
  // TOKEN_QUERY is the only access needed to read elevation.
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) {
    return std::unexpected(fmt::format("OpenProcessToken failed ({})", hex_code(last_hresult())));
  }
  OwnedHandle token(raw);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!GetTokenInformation(raw, TokenElevation, &elevation, sizeof elevation, &size)) {
    return std::unexpected(fmt::format("GetTokenInformation failed ({})", hex_code(last_hresult())));
  }
  return elevation.TokenIsElevated != 0;
}

std::expected<bool, std::string> open_process_token_elevation(std::uint32_t pid) {
  // The least access that allows opening the process's token; fails, for example, when the process
  // has exited.
  HANDLE raw = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (raw == nullptr) return std::unexpected(fmt::format("OpenProcess failed ({})", hex_code(last_hresult())));
  OwnedHandle process(raw);
  // The process handle stays open until its token has been read.
  return token_is_elevated(raw);
}

namespace {

class WinProcessFacts final : public ProcessFacts {
 public:
  // GetCurrentProcess returns a pseudo-handle, so nothing is closed here.
  std::expected<bool, std::string> self_elevated() const override { return token_is_elevated(GetCurrentProcess()); }
  std::optional<std::uint32_t> foreground_process() const override {
    HWND window = GetForegroundWindow();
    if (window == nullptr) return std::nullopt;
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    // A pid of 0 means the window's process could not be found, which is treated the same as no
    // window.
    if (pid == 0) return std::nullopt;
    return pid;
  }
  std::expected<bool, std::string> process_elevated(std::uint32_t pid) const override {
    return open_process_token_elevation(pid);
  }
};

}  // namespace

}  // namespace win

std::shared_ptr<const ProcessFacts> system_process_facts() {
  // A function-local static, so all callers share one instance.
  static const auto facts = std::make_shared<const win::WinProcessFacts>();
  return facts;
}

IoResult<std::filesystem::path> local_app_data_dir() {
  // With no buffer, the call returns the size including the terminator, so 1 or less means unset
  // or empty. "C:\x" gives 5.
  DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", nullptr, 0);
  if (n <= 1) return std::unexpected(IoError::with_message(IoErrorKind::NotFound, "LOCALAPPDATA is not set"));
  std::wstring value(n, L'\0');
  DWORD got = GetEnvironmentVariableW(L"LOCALAPPDATA", value.data(), n);
  // got excludes the terminator, so 4 for that example; a value of n or more means the variable
  // grew between the two calls.
  if (got == 0 || got >= n) {
    return std::unexpected(IoError::with_message(IoErrorKind::NotFound, "LOCALAPPDATA is not set"));
  }
  // Drops the terminator's slot, so the path holds only the value's characters.
  value.resize(got);
  return std::filesystem::path(value) / L"Hoplark";
}

}  // namespace hoplark::host
