#include "startup/startup.h"

#include <fmt/format.h>

#include "ed25519.h"
#include "random.h"

namespace hoplark::host {

namespace {

// --id: the endpoint id of a fresh random key, so a person can see what an id
// looks like and that the random source and key derivation work here.
int print_fresh_id(void (*out)(std::string_view)) {
  auto seed = random_bytes<32>();
  if (!seed) {
    out(fmt::format("{}\n", seed.error().to_string()));
    return kExitFailed;
  }
  out(fmt::format("{}\n", key_text(ed25519_public_key(*seed))));
  return kExitDone;
}

}  // namespace

int run_program(std::span<const std::string_view> args, void (*out)(std::string_view)) {
  if (args.empty()) return run_user_app(out);
  if (args.size() == 1 && args[0] == "--id") return print_fresh_id(out);
  out("usage: hoplark [--id]\n");
  return kExitUsage;
}

}  // namespace hoplark::host
