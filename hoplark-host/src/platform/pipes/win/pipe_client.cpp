/*
 * Reads a pipe client's identity while acting as it. as_pipe_client marks the thread, impersonates
 * the client on the pipe, runs the given reader, then reverts and unmarks as its scope unwinds.
 * read_pipe_caller is such a reader: from the thread's token it takes the user SID, the session,
 * elevation and membership of the administrators group.
 */
#include "pipes/win/pipe_client.h"

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "base/win/handles.h"
#include "files/win/folders.h"
#include "logon/win/desktop.h"

namespace hoplark::host::win {

using hoplark::win::last_hresult;
using hoplark::win::OwnedHandle;

// Reads one four-byte token field; a class whose data is larger fails with the call's error.
Result<std::uint32_t> token_u32(HANDLE token, TOKEN_INFORMATION_CLASS info) {
  DWORD value = 0;
  DWORD size = 0;
  if (!GetTokenInformation(token, info, &value, sizeof value, &size)) {
    return fail(fmt::format("GetTokenInformation({}) failed ({})", static_cast<int>(info), hex_code(last_hresult())));
  }
  return value;
}

Result<PipeCaller> read_pipe_caller() {
  HANDLE raw = nullptr;
  // Opened as the process itself, so the query does not depend on what the
  // client's token may do.
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &raw)) {
    return fail(fmt::format("OpenThreadToken failed ({})", hex_code(last_hresult())));
  }
  OwnedHandle token(raw);
  PipeCaller caller;

  auto sid = token_user_sid(raw);
  if (!sid) return fail("its user could not be read");
  caller.user_sid = std::move(*sid);
  auto session = token_u32(raw, TokenSessionId);
  // Any failure stops the read, so a partly filled caller is never returned.
  if (!session) return std::unexpected(session.error());
  caller.session_id = *session;
  auto elevation = token_u32(raw, TokenElevation);
  if (!elevation) return std::unexpected(elevation.error());
  caller.elevated = *elevation != 0;

  BYTE admins[SECURITY_MAX_SID_SIZE];
  DWORD admins_size = sizeof admins;
  // Builds the administrators SID in a stack buffer sized for the largest SID.
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &admins_size)) {
    return fail(fmt::format("CreateWellKnownSid failed ({})", hex_code(last_hresult())));
  }
  BOOL member = FALSE;
  // Checks the thread's impersonation token, so the answer is the client's and not the process's.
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
      // Fail-fast ends the process at once; abort remains in case that call returns.
      RaiseFailFastException(nullptr, nullptr, 0);
      std::abort();
    }
  }
  Impersonation(const Impersonation&) = delete;
  Impersonation& operator=(const Impersonation&) = delete;
};

}  // namespace

Result<PipeCaller> as_pipe_client(HANDLE pipe, PipeCallerReader read) {
  // Declared first so it is destroyed last: the thread stays marked until the revert has run.
  PipeClientMark mark;
  if (!ImpersonateNamedPipeClient(pipe)) {
    return fail(fmt::format("ImpersonateNamedPipeClient failed ({})", hex_code(last_hresult())));
  }
  // Created only after impersonation succeeded, so a failed impersonation never reaches
  // RevertToSelf; read runs while impersonating.
  Impersonation impersonating;
  return read();
}

}  // namespace hoplark::host::win
