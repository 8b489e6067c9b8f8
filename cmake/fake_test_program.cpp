// A Windows program for the self-test of the helper that runs the Windows
// test programs (cmake/wine-relay-self-test): it ends as a test program may,
// under Wine, cleanly or in one of the crashes the relay must tell.
//   hoplark_fake_test_program MODE
//   hoplark_fake_test_program crash-then-exit|fail|skip STATUS
//   hoplark_fake_test_program leave-child-holding-output FOLDER [STATUS]
// pass: prints a passing test summary. fail: a failing summary, then an exit
// with STATUS. skip: a summary of tests that all skipped, then an exit with
// STATUS. crash: a page fault. crash-at-exit: a passing summary, then a crash
// in a static destructor. unimplemented: a call of a function Wine only
// stubs. relaunch-then-crash: runs itself to pass, then crashes.
// child-crashes: runs itself to crash, then passes. crash-mid-line: a thread
// crashes while the program's standard error stands in the middle of a line.
// crash-then-exit: a crash, then an exit with STATUS.
// leave-child-holding-output: runs itself as hold-output, which keeps the
// program's standard output and error, and ends with STATUS (0 if none)
// without waiting for it; the child holds them until FOLDER holds a file
// "release" (at most a minute), then writes the file "child-ended" there.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>

namespace {

// What Wine raises in a function it only stubs (EXCEPTION_WINE_STUB).
constexpr DWORD kWineStub = 0x80000100;

void print_summary() {
  std::puts("[==========] 1 test from 1 test suite ran. (0 ms total)");
  std::puts("[  PASSED  ] 1 test.");
  std::fflush(stdout);
}

void print_failed_summary() {
  std::puts("[==========] 1 test from 1 test suite ran. (0 ms total)");
  std::puts("[  PASSED  ] 0 tests.");
  std::puts("[  FAILED  ] 1 test, listed below:");
  std::puts("[  FAILED  ] Suite.Test");
  std::fflush(stdout);
}

void print_skipped_summary() {
  std::puts("[==========] 1 test from 1 test suite ran. (0 ms total)");
  std::puts("[  PASSED  ] 0 tests.");
  std::puts("[  SKIPPED ] 1 test, listed below:");
  std::puts("[  SKIPPED ] Suite.Test");
  std::puts("[ skipped ] Suite.Test: skips on purpose");
  std::fflush(stdout);
}

// An exception that nothing handles, taken as far as Wine takes it before
// the end: its unhandled-exception filter writes the crash report ("wine:
// <what> (thread N), starting debugger...") on standard error and starts
// the debugger, which the self-test turns off. Then the process ends with
// `status`: 0, as Wine at times ends a program that crashed (with its
// debugger's status, where the report itself comes at random before or after
// the debugger's), so that only the report tells the crash.
[[noreturn]] void crash_ending_with(UINT status, DWORD code, std::initializer_list<ULONG_PTR> information) {
  EXCEPTION_RECORD record{};
  record.ExceptionCode = code;
  record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
  record.ExceptionAddress = reinterpret_cast<void*>(&crash_ending_with);
  for (ULONG_PTR value : information) record.ExceptionInformation[record.NumberParameters++] = value;
  CONTEXT context{};
  RtlCaptureContext(&context);
  EXCEPTION_POINTERS pointers{&record, &context};
  UnhandledExceptionFilter(&pointers);
  ExitProcess(status);
}

// A write to address 16, as Wine reports a page fault.
[[noreturn]] void page_fault_ending_with(UINT status) {
  crash_ending_with(status, EXCEPTION_ACCESS_VIOLATION, {EXCEPTION_WRITE_FAULT, 16});
}

struct CrashAtExit {
  bool armed = false;
  ~CrashAtExit() {
    if (armed) page_fault_ending_with(0);
  }
};
CrashAtExit g_crash_at_exit;

// Starts this program again with `arguments`; the child's process handle.
// Wine hands the program's standard output and error down to it.
HANDLE start_itself(const std::string& arguments) {
  char path[MAX_PATH];
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string command = "\"" + std::string(path) + "\" " + arguments;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(path, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    std::printf("the child could not be started (%lu)\n", GetLastError());
    ExitProcess(2);
  }
  CloseHandle(process.hThread);
  return process.hProcess;
}

// Runs this program again with `mode` and waits for it; its exit code.
DWORD run_itself(const char* mode) {
  HANDLE process = start_itself(mode);
  WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  return code;
}

bool exists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The child of leave-child-holding-output. Unreleased, it ends in a minute
// by itself, long after a relay that ends with the program has ended: one
// that waited for it then ends too, and the self-test finds "child-ended".
int hold_output(const std::string& folder) {
  const ULONGLONG limit = GetTickCount64() + 60'000;
  while (!exists(folder + "\\release") && GetTickCount64() < limit) Sleep(50);
  HANDLE ended = CreateFileA((folder + "\\child-ended").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (ended != INVALID_HANDLE_VALUE) CloseHandle(ended);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "pass") {
    print_summary();
    return 0;
  }
  if (mode == "crash") {
    // Not null: the compiler may not see through it and put a trap there.
    volatile std::uintptr_t nowhere = 16;
    *reinterpret_cast<volatile int*>(nowhere) = 1;
    return 0;
  }
  if (mode == "crash-at-exit") {
    g_crash_at_exit.armed = true;
    print_summary();
    return 0;
  }
  if (mode == "unimplemented") {
    crash_ending_with(0, kWineStub,
                      {reinterpret_cast<ULONG_PTR>("hoplark_fake.dll"), reinterpret_cast<ULONG_PTR>("NotThere")});
  }
  if (mode == "relaunch-then-crash") {
    std::printf("the child ended with 0x%08lx\n", run_itself("pass"));
    std::fflush(stdout);
    page_fault_ending_with(0);
  }
  if (mode == "child-crashes") {
    std::printf("the child ended with 0x%08lx\n", run_itself("crash"));
    return 0;
  }
  if (mode == "crash-mid-line") {
    std::fputs("[ RUN      ] Suite.Test", stderr);
    std::fflush(stderr);
    std::thread([] { page_fault_ending_with(0); }).join();
  }
  if (mode == "crash-then-exit" && argc > 2) page_fault_ending_with(std::atoi(argv[2]));
  if (mode == "fail" && argc > 2) {
    print_failed_summary();
    return std::atoi(argv[2]);
  }
  if (mode == "skip" && argc > 2) {
    print_skipped_summary();
    return std::atoi(argv[2]);
  }
  if (mode == "leave-child-holding-output" && argc > 2) {
    CloseHandle(start_itself("hold-output " + std::string(argv[2])));
    const int status = argc > 3 ? std::atoi(argv[3]) : 0;
    std::printf("the program ends with status %d; its child still holds its output\n", status);
    return status;
  }
  if (mode == "hold-output" && argc > 2) return hold_output(argv[2]);
  std::fprintf(stderr, "unknown mode\n");
  return 2;
}
