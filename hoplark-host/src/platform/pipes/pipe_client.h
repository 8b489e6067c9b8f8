// The mark of a thread that acts for a control-pipe client, and the facts of
// that client. The service's records refuse every access while a thread is
// marked, so nothing is read or written with a client's identity.
#pragma once

#include <cstdint>
#include <string>

namespace hoplark::host {

// True exactly while this thread impersonates a control-pipe client; false on
// every new thread. The service's records refuse every access while it is set.
bool acting_as_pipe_client();

// Sets the flag for its lifetime and restores the value it found.
class PipeClientMark {
 public:
  PipeClientMark();
  ~PipeClientMark();
  PipeClientMark(const PipeClientMark&) = delete;
  PipeClientMark& operator=(const PipeClientMark&) = delete;

 private:
  bool previous_;
};

// The facts of one control-pipe client, read from its impersonation token.
struct PipeCaller {
  std::string user_sid;
  std::uint32_t session_id = 0;
  bool elevated = false;
  bool administrator = false;  // member of BUILTIN\Administrators
  friend bool operator==(const PipeCaller&, const PipeCaller&) = default;
};

}  // namespace hoplark::host
