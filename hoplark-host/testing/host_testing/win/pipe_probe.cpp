// A child for the Windows pipe and launcher tests, started as
// "probe.exe --helper NAME". HOPLARK_PROBE says what it does: "exit3" ends
// at once with code 3; "never" never opens the pipe; "open" opens it and
// ends with code 0 once a byte arrives or the pipe ends; "stay" opens it and
// stays until it is ended from outside.
#include <windows.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "pipes/win/named_pipe.h"

int main(int argc, char** argv) {
  using namespace hoplark::host::win;
  if (argc != 3 || std::string_view(argv[1]) != "--helper") return 2;
  const char* env = std::getenv("HOPLARK_PROBE");
  std::string mode = env != nullptr ? env : "";
  if (mode == "exit3") return 3;
  if (mode == "never") {
    Sleep(INFINITE);
    return 0;
  }
  auto pipe = open_pipe_client(argv[2]);
  if (!pipe) return 4;
  if (mode == "stay") {
    Sleep(INFINITE);
    return 0;
  }
  auto reader = PipeReader::make(*pipe);
  if (!reader) return 4;
  std::uint8_t byte = 0;
  (void)(*reader)->read(std::span(&byte, 1));
  return 0;
}
