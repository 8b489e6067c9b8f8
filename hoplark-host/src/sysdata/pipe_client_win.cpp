/*
 * Reads who a named-pipe client is while the thread impersonates it. as_pipe_client marks the
 * thread, impersonates the client and runs the reader; destructors then revert the impersonation
 * before clearing the mark. read_pipe_caller queries the thread's token for the user SID, session,
 * elevation and membership of the built-in Administrators group, and returns a text naming the
 * first step that failed.
 */
#include "sysdata/pipe_client_win.h"

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "sysdata/folders_win.h"
#include "win/handles.h"

namespace hoplark::host::win {

using hoplark::win::last_hresult;
using hoplark::win::OwnedHandle;

Result<PipeCaller> read_pipe_caller() {
  HANDLE raw = nullptr;
  // Opened as the process itself, so the query does not depend on what the
  // client's token may do.
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &raw)) {
    // This also fails when the thread is not impersonating and so has no token of its own.
    return fail(fmt::format("OpenThreadToken failed ({})", hex_code(last_hresult())));
  }
  OwnedHandle token(raw);
  PipeCaller caller;

  DWORD size = 0;
  // The first call only learns the needed size; its failure is expected and ignored.
  GetTokenInformation(raw, TokenUser, nullptr, 0, &size);
  // A size of 0 still yields a one-byte buffer so data() is valid, and the next call reports the
  // failure.
  std::vector<BYTE> user(size == 0 ? 1 : size);
  if (!GetTokenInformation(raw, TokenUser, user.data(), static_cast<DWORD>(user.size()), &size)) {
    return fail("its user could not be read");
  }
  auto sid = sid_to_string(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
  // A SID that is invalid or cannot be turned into UTF-8 text gives the same failure text as a
  // failed read.
  if (!sid) return fail("its user could not be read");
  caller.user_sid = std::move(*sid);

  DWORD session = 0;
  if (!GetTokenInformation(raw, TokenSessionId, &session, sizeof session, &size)) {
    return fail(fmt::format("GetTokenInformation({}) failed ({})", 12, hex_code(last_hresult())));
  }
  caller.session_id = session;

  TOKEN_ELEVATION elevation{};
  if (!GetTokenInformation(raw, TokenElevation, &elevation, sizeof elevation, &size)) {
    return fail(fmt::format("GetTokenInformation({}) failed ({})", 20, hex_code(last_hresult())));
  }
  caller.elevated = elevation.TokenIsElevated != 0;

  BYTE admins[SECURITY_MAX_SID_SIZE];
  DWORD admins_size = sizeof admins;
  // The buffer is sized for any SID, so the well-known SID fits without a size query first.
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &admins_size)) {
    return fail(fmt::format("CreateWellKnownSid failed ({})", hex_code(last_hresult())));
  }
  BOOL member = FALSE;
  if (!CheckTokenMembership(raw, admins, &member)) {
    return fail(fmt::format("CheckTokenMembership failed ({})", hex_code(last_hresult())));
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
      // std::abort only runs if the fail-fast call ever returns.
      RaiseFailFastException(nullptr, nullptr, 0);
      std::abort();
    }
  }
  Impersonation(const Impersonation&) = delete;
  Impersonation& operator=(const Impersonation&) = delete;
};

}  // namespace

Result<PipeCaller> as_pipe_client(HANDLE pipe, PipeCallerReader read) {
  // The mark is made first and destroyed last, so the flag is set for the whole time the thread
  // impersonates, and is restored even if impersonation fails.
  PipeClientMark mark;
  if (!ImpersonateNamedPipeClient(pipe)) {
    return fail(fmt::format("ImpersonateNamedPipeClient failed ({})", hex_code(last_hresult())));
  }
  // Made only after impersonation succeeded, so RevertToSelf runs only when there is something to
  // revert, and it runs before read's result leaves the function.
  Impersonation impersonating;
  return read();
}

}  // namespace hoplark::host::win
