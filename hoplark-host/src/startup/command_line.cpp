/*
 * Turns the argument list into flags, then checks which flags may go together, and role_of ranks
 * them. parse_command_line refuses first on the Mac options, then on the first unknown argument in
 * order, then on the combination rules.
 */
#include "startup/command_line.h"

namespace hoplark::host {

std::optional<std::string> refused_mac_option(std::span<const std::string_view> args) {
  for (auto a : args)
    if (a == "--fake") return "Hoplark: --fake is only in a Mac build with the fake feature";
  for (auto a : args)
    if (a == "--fake-helper") return "Hoplark: --fake-helper is only in a Mac build with the fake feature";
  return std::nullopt;
}

std::expected<CommandLine, std::string> parse_command_line(std::span<const std::string_view> args) {
  if (auto refused = refused_mac_option(args)) return std::unexpected(std::move(*refused));
  CommandLine line;
  // Repeats are accepted: "--id --id" sets id with count 2 and passes every combination rule.
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto a = args[i];
    if (a == "--id") {
      line.id = true;
    } else if (a == "--pair") {
      line.pair = true;
    } else if (a == "--service") {
      line.service = true;
    } else if (a == "--forget-everything") {
      line.forget_everything = true;
    } else if (a == "--helper") {
      // A following option is a forgotten name, not a name; "-" alone is a
      // name that the helper role itself refuses.
      if (i + 1 >= args.size() || (args[i + 1].size() >= 2 && args[i + 1].starts_with("--")))
        return std::unexpected(std::string("--helper needs a pipe"));
      // ++i consumes the name so the loop skips it; a later "--helper" replaces the earlier name.
      line.helper_pipe = std::string(args[++i]);
    } else {
      return std::unexpected("unknown argument: " + std::string(a));
    }
    ++line.count;
  }
  // Counting is what makes "--forget-everything --forget-everything" fail too, though no other
  // flag is set.
  if (line.forget_everything && line.count >= 2) return std::unexpected(std::string("--forget-everything goes alone"));
  if (line.helper_pipe && (line.pair || line.id || line.service))
    return std::unexpected(std::string("--helper goes alone"));
  if (line.service && (line.pair || line.id)) return std::unexpected(std::string("--service goes alone"));
  if (line.pair && line.id) return std::unexpected(std::string("--pair goes alone"));
  return line;
}

// In any line parse_command_line accepts, at most one of these is set, so the order only matters
// for lines built elsewhere; no options at all gives UserApp.
Role role_of(const CommandLine& line) {
  if (line.forget_everything) return Role::ForgetEverything;
  if (line.helper_pipe) return Role::Helper;
  if (line.service) return Role::Service;
  if (line.pair) return Role::Pair;
  if (line.id) return Role::Id;
  return Role::UserApp;
}

}  // namespace hoplark::host
