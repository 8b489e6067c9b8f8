// The executable's command line: which role it names, or the one-line
// message that refuses it. Options are whole arguments matched exactly.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace hoplark::host {

struct CommandLine {
  bool id = false;
  bool pair = false;
  bool service = false;
  bool forget_everything = false;
  std::optional<std::string> helper_pipe;  // the name after the last "--helper"
  unsigned count = 0;                      // options read; "--helper" and its name count as one
};

// The Mac build's options are refused before anything else is looked at:
// the message for "--fake" anywhere, else for "--fake-helper" anywhere.
std::optional<std::string> refused_mac_option(std::span<const std::string_view> args);

// The parsed line, or the usage message (without its line feed). Includes
// the refusal of the Mac build's options.
std::expected<CommandLine, std::string> parse_command_line(std::span<const std::string_view> args);

// The role a parsed line selects, by the first rule that matches.
enum class Role { ForgetEverything, Helper, Service, Pair, Id, UserApp };
Role role_of(const CommandLine& line);

}  // namespace hoplark::host
