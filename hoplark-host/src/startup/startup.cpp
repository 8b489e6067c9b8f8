#include "startup/startup.h"

#include <fmt/format.h>

#include "base/crash_exit.h"
#include "base/ed25519.h"
#include "base/random.h"
#include "startup/command_line.h"

namespace hoplark::host {

namespace {

// --id: the endpoint id of a fresh random key, so a person can see what an id
// looks like and that the random source and key derivation work here. The
// key is kept nowhere.
int print_fresh_id(ProgramOutput output) {
  auto seed = random_bytes<32>();
  if (!seed) {
    output.err(fmt::format("{}\n", seed.error().to_string()));
    return kExitFailed;
  }
  output.out(fmt::format("{}\n", key_text(ed25519_public_key(*seed))));
  return kExitDone;
}

}  // namespace

int crash_exit_code(Role role) {
  return role == Role::Service ? 3 : kExitFailed;
}

void prepare_for_crashes(Role role) {
  install_crash_exit(crash_exit_code(role));
}

int dispatch_program(std::span<const std::string_view> args, const Roles& roles, ProgramOutput output,
                     bool per_monitor_dpi) {
  auto line = parse_command_line(args);
  if (!line) {
    output.err(line.error() + "\n");
    return kExitUsage;
  }
  Role role = role_of(*line);
  if (roles.prepare) roles.prepare(role);
  switch (role) {
    case Role::ForgetEverything:
      return roles.forget_everything();
    case Role::Helper:
      return roles.helper(*line->helper_pipe);
    case Role::Service:
      return roles.service();
    case Role::Pair:
      return roles.pair();
    case Role::Id:
      return print_fresh_id(output);
    case Role::UserApp:
      break;
  }
  return roles.user_app(per_monitor_dpi);
}

}  // namespace hoplark::host
