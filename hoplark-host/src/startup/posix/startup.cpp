#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/posix/in_process_engine.h"
#include "standalone_host/posix/terminal_host.h"
#include "startup/helper_mode.h"
#include "startup/startup.h"

namespace hoplark::host {

namespace {

// Tests and the local demo keep the host off the internet through the
// environment: HOPLARK_RELAYS names the two relays to use in place of the
// product's ("URL,URL", in order) or is "off" for none, and
// HOPLARK_RELAY_TRUST names the only PEM file their certificates may chain
// to. Unset, the product's relays and the system's trust stand.
Result<void> relays_from_environment(TerminalHostOptions& options) {
  if (const char* trust = std::getenv("HOPLARK_RELAY_TRUST"); trust && *trust) options.link.relay_trust_file = trust;
  const char* relays = std::getenv("HOPLARK_RELAYS");
  if (!relays) return {};
  std::string_view text(relays);
  if (text == "off") {
    options.relay_mode = 2;
    return {};
  }
  auto comma = text.find(',');
  if (comma == std::string_view::npos || text.find(',', comma + 1) != std::string_view::npos)
    return fail("HOPLARK_RELAYS is \"off\" or two relay urls with a comma between them");
  options.link.relay_urls = {std::string(text.substr(0, comma)), std::string(text.substr(comma + 1))};
  return {};
}

// HOPLARK_PORT_MAPPING keeps the host from asking the home router ("off")
// or names the only protocols to ask ("pcp,natpmp,upnp" or any of them), so
// that the NAT tests try each alone. Unset, all three are asked.
Result<void> port_mapping_from_environment(TerminalHostOptions& options) {
  const char* mapping = std::getenv("HOPLARK_PORT_MAPPING");
  if (!mapping) return {};
  std::string_view text(mapping);
  if (text == "off") {
    options.link.port_mapping = false;
    return {};
  }
  auto& g = options.link.gateway;
  g.pcp = g.natpmp = g.upnp = false;
  while (!text.empty()) {
    auto comma = text.find(',');
    auto name = text.substr(0, comma);
    if (name == "pcp") {
      g.pcp = true;
    } else if (name == "natpmp") {
      g.natpmp = true;
    } else if (name == "upnp") {
      g.upnp = true;
    } else {
      return fail("HOPLARK_PORT_MAPPING is \"off\" or protocols (pcp, natpmp, upnp) with commas between them");
    }
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return {};
}

}  // namespace

int run_user_app(void (*out)(std::string_view)) {
  TerminalHostOptions options;
  for (auto* from_environment : {&relays_from_environment, &port_mapping_from_environment}) {
    if (auto ok = from_environment(options); !ok) {
      out(fmt::format("{}\n", ok.error().to_string()));
      return kExitUsage;
    }
  }
  // One stand-in screen for the whole run, as a PC has one: each session's
  // engine captures it and plays its input on it.
  options.engine_factory = [](const LogSink& log) -> EngineFactory {
    StandInScreen stand_in;
    stand_in.screen = SyntheticScreen::make();
    return [log, stand_in](const Phone&) -> std::unique_ptr<Engine> {
      return new_in_process_screen_engine(log, stand_in);
    };
  };
  options.out = out;
  return run_terminal_host(std::move(options));
}

namespace {

void write_to(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// The Windows service's roles have no stand-in: this build says so.
int not_in_linux_build(ProgramOutput output, std::string_view option) {
  output.err(fmt::format("Hoplark: {} is not in the Linux build\n", option));
  return kExitFailed;
}

}  // namespace

bool enable_per_monitor_dpi() {
  return false;
}

Roles platform_roles(ProgramOutput output) {
  Roles roles;
  roles.forget_everything = [output] { return not_in_linux_build(output, "--forget-everything"); };
  roles.helper = [](std::string_view pipe) { return run_helper_mode(pipe); };
  roles.service = [output] { return not_in_linux_build(output, "--service"); };
  roles.pair = [output] { return not_in_linux_build(output, "--pair"); };
  roles.user_app = [output](bool) { return run_user_app(output.out); };
  roles.prepare = prepare_for_crashes;
  return roles;
}

int program_main(int argc, char** argv) {
  bool per_monitor_dpi = enable_per_monitor_dpi();
  std::vector<std::string_view> args(argv + 1, argv + argc);
  ProgramOutput output{[](std::string_view t) { write_to(stdout, t); },
                       [](std::string_view t) { write_to(stderr, t); }};
  return dispatch_program(args, platform_roles(output), output, per_monitor_dpi);
}

}  // namespace hoplark::host
