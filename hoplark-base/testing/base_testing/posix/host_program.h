// The Linux hoplark and the test phone run as programs by a test: the host's
// folders below a folder of the test's own, what its log holds, and the
// programs' command lines.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "base_testing/files.h"

namespace hoplark::base_testing {

// The data (LOCALAPPDATA) and settings (XDG_CONFIG_HOME) folders of one host
// program, below `home`.
struct HostHome {
  std::filesystem::path home;

  // The environment that puts the host's folders there, with `more` besides.
  std::map<std::string, std::string> env(std::map<std::string, std::string> more = {}) const {
    more["LOCALAPPDATA"] = (home / "data").string();
    more["XDG_CONFIG_HOME"] = (home / "config").string();
    return more;
  }
  // What the host has written to its log so far ("" before the file exists).
  std::string log_text() const { return read_file(home / "data" / "Hoplark" / "hoplark.log"); }
};

// `program`, then each group of arguments in turn.
inline std::vector<std::string> command_line(std::string program,
                                             std::initializer_list<std::vector<std::string>> groups) {
  std::vector<std::string> args{std::move(program)};
  for (const auto& group : groups) args.insert(args.end(), group.begin(), group.end());
  return args;
}

}  // namespace hoplark::base_testing
