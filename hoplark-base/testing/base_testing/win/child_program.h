// A program a Windows test starts, and waits for its exit code: the one place
// the tests call CreateProcessW for that, however they hand it its handles,
// console, environment or parent.
#pragma once

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/win/handles.h"

namespace hoplark::base_testing {

struct StandardHandles {
  HANDLE input = nullptr;
  HANDLE output = nullptr;
  HANDLE error = nullptr;
};

// How the program is started. The defaults: without a console window, with
// this process's environment, no handle inherited.
struct ProgramStart {
  // In full, or a name Windows looks for ("msiexec.exe").
  std::filesystem::path program{};
  std::wstring arguments{};
  DWORD flags = CREATE_NO_WINDOW;
  bool inherit_handles = false;
  // Named as its standard handles (STARTF_USESTDHANDLES); a null one gives
  // it none.
  std::optional<StandardHandles> standard{};
  // How its first window shows (STARTF_USESHOWWINDOW).
  std::optional<WORD> show{};
  // An environment block (CREATE_UNICODE_ENVIRONMENT), or none for this
  // process's own.
  std::wstring environment{};
  // Attributes such as its parent (EXTENDED_STARTUPINFO_PRESENT).
  LPPROC_THREAD_ATTRIBUTE_LIST attributes = nullptr;
};

// A started program. Dropping it leaves the program running.
class ChildProgram {
 public:
  // The program started, or GetLastError's code.
  static std::expected<ChildProgram, DWORD> start(const ProgramStart& how) {
    std::wstring command = L"\"" + how.program.wstring() + L"\"";
    if (!how.arguments.empty()) command += L" " + how.arguments;
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = how.attributes != nullptr ? sizeof startup : sizeof startup.StartupInfo;
    startup.lpAttributeList = how.attributes;
    DWORD flags = how.flags;
    if (how.attributes != nullptr) flags |= EXTENDED_STARTUPINFO_PRESENT;
    if (how.standard) {
      startup.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
      startup.StartupInfo.hStdInput = how.standard->input;
      startup.StartupInfo.hStdOutput = how.standard->output;
      startup.StartupInfo.hStdError = how.standard->error;
    }
    if (how.show) {
      startup.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
      startup.StartupInfo.wShowWindow = *how.show;
    }
    std::wstring environment = how.environment;
    if (!environment.empty()) flags |= CREATE_UNICODE_ENVIRONMENT;
    // A program named in full is never searched for.
    const std::wstring path = how.program.wstring();
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(how.program.has_parent_path() ? path.c_str() : nullptr, command.data(), nullptr, nullptr,
                        how.inherit_handles, flags, environment.empty() ? nullptr : environment.data(), nullptr,
                        &startup.StartupInfo, &info)) {
      return std::unexpected(GetLastError());
    }
    return ChildProgram(info);
  }

  // How long end() waits for the program to be gone: TerminateProcess only
  // starts its end.
  static constexpr std::chrono::milliseconds kEndLimit{30'000};

  HANDLE process() const { return process_.get(); }
  HANDLE thread() const { return thread_.get(); }
  DWORD id() const { return id_; }

  // Its exit code once it has ended within `limit`; none when it has not,
  // and then it is ended.
  std::optional<DWORD> wait(std::chrono::milliseconds limit) {
    if (WaitForSingleObject(process_.get(), static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
      end();
      return std::nullopt;
    }
    DWORD code = 0;
    GetExitCodeProcess(process_.get(), &code);
    return code;
  }

  // Ends it now, and waits up to kEndLimit until it has ended; whether it has.
  bool end() {
    TerminateProcess(process_.get(), 1);
    return WaitForSingleObject(process_.get(), static_cast<DWORD>(kEndLimit.count())) == WAIT_OBJECT_0;
  }

 private:
  explicit ChildProgram(const PROCESS_INFORMATION& info)
      : process_(info.hProcess), thread_(info.hThread), id_(info.dwProcessId) {}

  hoplark::win::OwnedHandle process_;
  hoplark::win::OwnedHandle thread_;
  DWORD id_ = 0;
};

// Starts the program and waits up to `limit` for its exit code; none when it
// did not start or did not end in time (then it is ended).
inline std::optional<DWORD> run_program(const ProgramStart& how, std::chrono::milliseconds limit) {
  auto child = ChildProgram::start(how);
  if (!child) return std::nullopt;
  return child->wait(limit);
}

// What a program wrote on its standard output and error, one pipe for both.
struct ProgramOutput {
  DWORD code = 0;
  std::string text;
};

// How long output may wait in the pipe while the program runs: the reader
// looks for it between waits on the program's end, which is what it really
// waits for. A program that fills the pipe waits as long for room (a wait
// below the system's tick of 15.6 ms lasts a tick).
inline constexpr std::chrono::milliseconds kOutputLookEvery{20};

// Reads into `text` what the pipe holds as it is called, and no more: no
// read waits, and a writer that keeps the pipe full cannot keep it reading.
// False once the pipe has ended (nothing holds its writing end any more).
inline bool read_what_the_pipe_holds(HANDLE pipe, std::string& text) {
  DWORD held = 0;
  if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &held, nullptr)) return false;
  while (held > 0) {
    char buffer[4096];
    DWORD got = 0;
    if (!ReadFile(pipe, buffer, std::min<DWORD>(held, sizeof buffer), &got, nullptr)) return false;
    text.append(buffer, got);
    held -= std::min(got, held);
  }
  return true;
}

// Starts the program with a pipe for its standard output and error (its
// input is this process's) and reads the pipe while it runs, up to `limit`
// in all; none when it did not start or did not end in time: then it is
// ended, and the read stops with it, whatever else still holds the pipe.
// The output is what the pipe holds once the program has ended, read whole
// however late that is: all the program wrote is in it by then. A process
// the program started may have inherited the pipe and keep writing long
// after; what it writes later is not waited for, and never keeps the read
// from seeing the program's end.
inline std::optional<ProgramOutput> run_program_for_output(ProgramStart how, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read = nullptr, write = nullptr;
  // Room for the output of most programs, so that they seldom wait for the
  // reader.
  if (!CreatePipe(&read, &write, &inherit, 65536)) return std::nullopt;
  hoplark::win::OwnedHandle reader(read), writer(write);
  SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
  how.inherit_handles = true;
  how.standard = StandardHandles{GetStdHandle(STD_INPUT_HANDLE), write, write};
  auto child = ChildProgram::start(how);
  // Once only the program (and what it starts) holds the pipe's writing
  // end, the pipe ends when they all let go.
  writer.reset();
  if (!child) return std::nullopt;
  ProgramOutput out;
  bool pipe_open = true;
  for (;;) {
    if (pipe_open) pipe_open = read_what_the_pipe_holds(read, out.text);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Once the pipe has ended there is nothing more to read: the program's
    // end alone is waited for. A program that ended as the time ran out has
    // ended all the same.
    const auto wait = std::max(std::chrono::milliseconds(0), pipe_open ? std::min(left, kOutputLookEvery) : left);
    const DWORD waited = WaitForSingleObject(child->process(), static_cast<DWORD>(wait.count()));
    if (waited == WAIT_OBJECT_0) break;
    if (waited != WAIT_TIMEOUT || left <= std::chrono::milliseconds(0)) {
      child->end();
      return std::nullopt;
    }
  }
  if (pipe_open) read_what_the_pipe_holds(read, out.text);
  GetExitCodeProcess(child->process(), &out.code);
  return out;
}

}  // namespace hoplark::base_testing
