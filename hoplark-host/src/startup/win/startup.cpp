#include <windows.h>

#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>
#include <vector>

#include "service/forget_everything.h"
#include "startup/helper_mode.h"
#include "startup/startup.h"
#include "app/win/user_app.h"
#include "base/win/handles.h"
#include "pairing/win/pair_command.h"
#include "service/win/service_main.h"

namespace hoplark::host {

namespace {

void write_to(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

bool enable_per_monitor_dpi() {
  (void)SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  return GetAwarenessFromDpiAwarenessContext(GetThreadDpiAwarenessContext()) == DPI_AWARENESS_PER_MONITOR_AWARE;
}

Roles platform_roles(ProgramOutput) {
  Roles roles;
  roles.forget_everything = [] { return forget_everything(); };
  roles.helper = [](std::string_view pipe) { return run_helper_mode(pipe); };
  roles.service = [] { return win::run_service_dispatcher(); };
  roles.pair = [] { return win::run_pair_command(); };
  roles.user_app = [](bool per_monitor_dpi) { return win::run_user_app(per_monitor_dpi); };
  return roles;
}

int program_main(int, char**) {
  bool per_monitor_dpi = enable_per_monitor_dpi();
  // Each message ends with a line feed alone, as on every other system.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  ProgramOutput output{[](std::string_view t) { write_to(stdout, t); },
                       [](std::string_view t) { write_to(stderr, t); }};
  // The arguments as the system holds them, in UTF-16: the narrow ones lose
  // what the code page cannot show.
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) {
    output.err("Hoplark: the command line could not be read\n");
    return kExitUsage;
  }
  std::vector<std::string> texts;
  bool valid = true;
  for (int i = 1; i < count; ++i) {
    auto text = hoplark::win::utf8_of(wide[i]);
    if (!text) {
      valid = false;
      break;
    }
    texts.push_back(std::move(*text));
  }
  LocalFree(wide);
  if (!valid) {
    output.err("Hoplark: an argument is not valid Unicode text\n");
    return kExitUsage;
  }
  std::vector<std::string_view> args(texts.begin(), texts.end());
  return dispatch_program(args, platform_roles(output), output, per_monitor_dpi);
}

}  // namespace hoplark::host
