// A program a Windows test starts, and waits for its exit code: the one place
// the tests call CreateProcessW for that, however they hand it its handles,
// console, environment or parent.
#pragma once

#include <windows.h>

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

  static constexpr std::chrono::milliseconds kNoLimit{INFINITE};

  HANDLE process() const { return process_.get(); }
  HANDLE thread() const { return thread_.get(); }
  DWORD id() const { return id_; }

  // Its exit code once it has ended within `limit` (kNoLimit: however long
  // it takes); none when it has not, and then it is ended.
  std::optional<DWORD> wait(std::chrono::milliseconds limit) {
    if (WaitForSingleObject(process_.get(), static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
      end();
      return std::nullopt;
    }
    DWORD code = 0;
    GetExitCodeProcess(process_.get(), &code);
    return code;
  }

  // Ends it now, and waits until it has ended.
  void end() {
    TerminateProcess(process_.get(), 1);
    WaitForSingleObject(process_.get(), INFINITE);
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

// Starts the program with a pipe for its standard output and error (its
// input is this process's), reads the pipe to its end and waits up to
// `limit` for the exit code; none when it did not start or did not end in
// time (then it is ended).
inline std::optional<ProgramOutput> run_program_for_output(ProgramStart how, std::chrono::milliseconds limit) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read = nullptr, write = nullptr;
  if (!CreatePipe(&read, &write, &inherit, 0)) return std::nullopt;
  hoplark::win::OwnedHandle reader(read), writer(write);
  SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
  how.inherit_handles = true;
  how.standard = StandardHandles{GetStdHandle(STD_INPUT_HANDLE), write, write};
  auto child = ChildProgram::start(how);
  // Once only the program holds the pipe's writing end, its end is the
  // program's.
  writer.reset();
  if (!child) return std::nullopt;
  ProgramOutput out;
  char buffer[512];
  DWORD got = 0;
  while (ReadFile(read, buffer, sizeof buffer, &got, nullptr) && got > 0) out.text.append(buffer, got);
  auto code = child->wait(limit);
  if (!code) return std::nullopt;
  out.code = *code;
  return out;
}

}  // namespace hoplark::base_testing
