#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "posix/app/terminal_host.h"
#include "posix/engine/in_process_engine.h"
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

}  // namespace

int run_user_app(void (*out)(std::string_view)) {
  TerminalHostOptions options;
  if (auto ok = relays_from_environment(options); !ok) {
    out(fmt::format("{}\n", ok.error().to_string()));
    return kExitUsage;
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

}  // namespace hoplark::host
