// What our NAT-PMP client makes of the library's two answers: the bytes
// fill the fields of both and the internal port asked for. Any fields are
// taken or refused; a mapping taken is usable.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "link/portmap/natpmp_answer.h"

namespace {

struct Reader {
  const std::uint8_t* p;
  std::size_t left;
  template <class T>
  T take() {
    T v{};
    auto n = std::min(sizeof v, left);
    std::memcpy(&v, p, n);
    p += n;
    left -= n;
    return v;
  }
};

hoplark::link::NatPmpFields fields(Reader& r) {
  hoplark::link::NatPmpFields f;
  f.type = r.take<std::uint16_t>() % 4;
  f.result = r.take<std::uint16_t>() % 8;
  f.epoch = r.take<std::uint32_t>();
  f.address = r.take<std::array<std::uint8_t, 4>>();
  f.private_port = r.take<std::uint16_t>();
  f.public_port = r.take<std::uint16_t>();
  f.lifetime = r.take<std::uint32_t>();
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader r{data, size};
  auto address = fields(r);
  auto mapping = fields(r);
  auto port = r.take<std::uint16_t>();
  if (auto m = hoplark::link::read_natpmp_answer(address, mapping, port)) {
    if (m->external.port() == 0 || m->lifetime.count() == 0 || m->external.address().is_unspecified()) __builtin_trap();
  }
  return 0;
}
