#include <cstdio>
#include <string_view>
#include <vector>

#include "startup/startup.h"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  return hoplark::host::run_program(args, [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  });
}
