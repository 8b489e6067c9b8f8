#include "startup/startup.h"

namespace hoplark::host {

// The tray app and the standalone host with their windows come later.
int run_user_app(void (*out)(std::string_view)) {
  out("Hoplark.exe cannot run as the tray app yet: only --id works in this build\n");
  return kExitFailed;
}

}  // namespace hoplark::host
