// The installer's readers of what Windows Installer writes: any log bytes
// decode to valid UTF-8 and give one of the five phases; any version text
// that parses prints back to a text that parses the same.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/utf8.h"
#include "progress/log_phase.h"
#include "version/version.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace hoplark::setup;
  std::span<const std::uint8_t> bytes(data, size);
  std::string text = decode_log(bytes);
  if (!hoplark::is_valid_utf8(text)) __builtin_trap();
  if (log_phase(text) > InstallPhase::Registering) __builtin_trap();

  auto version = Version::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (version && Version::parse(version->to_string()) != version) __builtin_trap();
  return 0;
}
