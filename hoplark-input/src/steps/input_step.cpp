/*
 * Maps each step to the identity of the key it holds and back, and prints steps for test failure
 * messages. up_step inverts held_key_of: for any held step s, up_step(held_key_of(s)->key) is the
 * up form of s.
 */
#include "steps/input_step.h"

#include <ostream>

#include <fmt/format.h>

namespace hoplark::input {

std::optional<Holding> held_key_of(const InputStep& step) {
  if (auto* b = std::get_if<MouseButton>(&step)) return Holding{{0, b->button, 0}, b->down};
  if (auto* k = std::get_if<ScanKey>(&step))
    return Holding{{1, k->extended ? std::uint8_t{1} : std::uint8_t{0}, k->scan}, k->down};
  if (auto* v = std::get_if<VirtualKey>(&step)) return Holding{{2, 0, v->vk}, v->down};
  if (auto* t = std::get_if<TextUnit>(&step)) return Holding{{3, 0, t->unit}, t->down};
  return std::nullopt;
}

InputStep up_step(const HeldKey& key) {
  switch (key.klass) {
    case 0:
      return MouseButton{key.detail, false};
    case 1:
      return ScanKey{key.detail != 0, false, key.code};
    case 2:
      return VirtualKey{false, key.code};
    // Class 3, and any other class value, gives a TextUnit up.
    default:
      return TextUnit{false, key.code};
  }
}

void PrintTo(const InputStep& step, std::ostream* os) {
  auto dir = [](bool down) { return down ? "down" : "up"; };
  struct Printer {
    // The Printer keeps a reference to the local dir lambda, so it is only used inside this call.
    decltype(dir)& d;
    std::string operator()(const MoveTo& m) { return fmt::format("MoveTo({}, {})", m.x, m.y); }
    std::string operator()(const MouseButton& b) { return fmt::format("MouseButton({} {})", b.button, d(b.down)); }
    std::string operator()(const Wheel& w) { return fmt::format("Wheel({}, {})", w.vertical, w.horizontal); }
    std::string operator()(const ScanKey& k) {
      // The width 4 includes the 0x prefix, so scan 0x1e prints as "0x1e" and scan 0x5 as "0x05".
      return fmt::format("ScanKey({:#04x}{} {})", k.scan, k.extended ? " extended" : "", d(k.down));
    }
    std::string operator()(const VirtualKey& v) { return fmt::format("VirtualKey({:#04x} {})", v.vk, d(v.down)); }
    std::string operator()(const TextUnit& t) { return fmt::format("TextUnit({:#06x} {})", t.unit, d(t.down)); }
    std::string operator()(const Lock&) { return "Lock"; }
    std::string operator()(const Brightness& b) { return fmt::format("Brightness({})", b.up ? "up" : "down"); }
  };
  *os << std::visit(Printer{dir}, step);
}

}  // namespace hoplark::input
