// The first line of a phone: any bytes are a hello, another version or
// nothing usable, and a clamped hello always lies within the bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wire/events.h"

using hoplark::wire::Hello;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto out = hoplark::wire::parse_hello(std::string_view(reinterpret_cast<const char*>(data), size));
  if (const auto* h = std::get_if<Hello>(&out.value)) {
    if (h->v != 1) __builtin_trap();
    Hello c = h->clamped();
    if (c.width < Hello::kMinWidth || c.width > Hello::kMaxWidth) __builtin_trap();
    if (c.fps < Hello::kMinFps || c.fps > Hello::kMaxFps) __builtin_trap();
    if (c.bitrate < Hello::kMinBitrate || c.bitrate > Hello::kMaxBitrate) __builtin_trap();
    if (c.app != h->app || c.name != h->name || c.pair != h->pair) __builtin_trap();
  } else if (const auto* o = std::get_if<hoplark::wire::HelloOutcome::OtherVersion>(&out.value)) {
    if (o->v == 1) __builtin_trap();
  }
  return 0;
}
