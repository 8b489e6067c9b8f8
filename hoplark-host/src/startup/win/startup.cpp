#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/win/handles.h"
#include "pairing/win/pair_command.h"
#include "service/forget_everything.h"
#include "service/win/service_main.h"
#include "standalone_host/win/user_app.h"
#include "startup/helper_mode.h"
#include "startup/output_streams.h"
#include "startup/startup.h"

namespace hoplark::host {

namespace {

// Hoplark.exe is a Windows-subsystem program: no role comes with a console
// window of its own, whose closing would end it. Where each message goes is
// decided as startup/output_streams.h says, at the first message, so that a
// role that prints nothing (the tray app, the pairing window) never joins a
// console. The messages are written through the handles, not the C
// runtime's streams: the C runtime of Wine cannot reopen a stream that had
// no handle at the start.
struct Streams {
  HANDLE out = nullptr;
  HANDLE err = nullptr;
};

HANDLE handed_over(DWORD which) {
  HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
  // A handle value copied from the parent without the handle itself names
  // nothing here, or something that is not a file.
  SetLastError(NO_ERROR);
  if (GetFileType(handle) == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return nullptr;
  return handle;
}

bool console_answers(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && GetConsoleMode(handle, &mode) != 0;
}

HandedStream facts_of(HANDLE handle) {
  if (handle == nullptr) return {};
  return {true, GetFileType(handle) == FILE_TYPE_CHAR, console_answers(handle)};
}

const Streams& streams() {
  static const Streams ready = [] {
    HANDLE out = handed_over(STD_OUTPUT_HANDLE);
    HANDLE err = handed_over(STD_ERROR_HANDLE);
    const HandedStream out_facts = facts_of(out);
    const HandedStream err_facts = facts_of(err);
    if (!needs_parent_console(out_facts) && !needs_parent_console(err_facts)) return Streams{out, err};
    // A process that has a console already is refused with
    // ERROR_ACCESS_DENIED (Wine attaches a Windows-subsystem child to its
    // parent's console itself).
    const bool joined = AttachConsole(ATTACH_PARENT_PROCESS) || GetLastError() == ERROR_ACCESS_DENIED;
    // Kept open until the process ends.
    HANDLE console = joined ? CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          nullptr, OPEN_EXISTING, 0, nullptr)
                            : INVALID_HANDLE_VALUE;
    if (console == INVALID_HANDLE_VALUE) console = nullptr;
    auto pick = [&](HANDLE handle, const HandedStream& facts) -> HANDLE {
      switch (stream_way(facts, console != nullptr, console != nullptr && console_answers(handle))) {
        case StreamWay::AsHandedOver:
          return handle;
        case StreamWay::ParentConsole:
          return console;
        case StreamWay::Nowhere:
          break;
      }
      return nullptr;
    };
    return Streams{pick(out, out_facts), pick(err, err_facts)};
  }();
  return ready;
}

// A console shows the text as UTF-16 through WriteConsoleW, whatever its
// code page: the bytes of WriteFile would be read in the console's code
// page, and anything beyond ASCII would show garbled. A redirected stream
// (a pipe, a file) gets the UTF-8 bytes as they are.
bool write_to_console(HANDLE handle, std::string_view text) {
  DWORD mode = 0;
  if (!GetConsoleMode(handle, &mode)) return false;
  std::wstring wide = hoplark::win::wide_of(text);
  std::wstring_view left(wide);
  while (!left.empty()) {
    DWORD wrote = 0;
    auto size = static_cast<DWORD>(std::min<std::size_t>(left.size(), 1u << 14));
    // A surrogate pair is never split between two writes.
    if (size < left.size() && IS_HIGH_SURROGATE(left[size - 1])) --size;
    if (!WriteConsoleW(handle, left.data(), size, &wrote, nullptr) || wrote == 0) break;
    left.remove_prefix(wrote);
  }
  return true;
}

void write_to(HANDLE handle, std::string_view text) {
  if (handle == nullptr) return;
  if (write_to_console(handle, text)) return;
  while (!text.empty()) {
    DWORD wrote = 0;
    auto size = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 20));
    if (!WriteFile(handle, text.data(), size, &wrote, nullptr) || wrote == 0) return;
    text.remove_prefix(wrote);
  }
}

void write_out(std::string_view text) {
  write_to(streams().out, text);
}

void write_err(std::string_view text) {
  write_to(streams().err, text);
}

}  // namespace

bool enable_per_monitor_dpi() {
  (void)SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  return GetAwarenessFromDpiAwarenessContext(GetThreadDpiAwarenessContext()) == DPI_AWARENESS_PER_MONITOR_AWARE;
}

Roles platform_roles(ProgramOutput output) {
  Roles roles;
  roles.forget_everything = [] { return forget_everything(); };
  roles.helper = [](std::string_view pipe) { return run_helper_mode(pipe); };
  roles.service = [err = output.err] { return win::run_service_dispatcher(err); };
  roles.pair = [] { return win::run_pair_command(); };
  roles.user_app = [](bool per_monitor_dpi) { return win::run_user_app(per_monitor_dpi); };
  roles.prepare = prepare_for_crashes;
  return roles;
}

int program_main(int, char**) {
  bool per_monitor_dpi = enable_per_monitor_dpi();
  ProgramOutput output{&write_out, &write_err};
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
