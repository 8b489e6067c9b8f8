// The encoder's output in whatever form: every buffer classifies, the units
// a split finds lie inside it, and the Annex B rewriting gives back exactly
// those units behind start codes (or the buffer unchanged).
#include <cstddef>
#include <cstdint>
#include <span>

#include "encoding/output_form.h"
#include "video/annexb.h"
#include "video/avcc.h"

using namespace hoplark;

namespace {

void check_inside(const std::optional<std::vector<video::ByteView>>& units, const std::uint8_t* data,
                  std::size_t size) {
  if (!units) return;
  if (units->empty()) __builtin_trap();
  for (auto u : *units) {
    if (u.empty() || u.data() < data || u.data() + u.size() > data + size) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  video::ByteView buffer(data, size);
  auto four = video::split_length_prefixed(buffer, 4);
  auto two = video::split_length_prefixed(buffer, 2);
  auto record = video::split_avcc_record(buffer);
  check_inside(four, data, size);
  check_inside(two, data, size);
  check_inside(record, data, size);
  for (bool allow : {false, true}) {
    auto [out, form] = host::to_annex_b(buffer, allow);
    if (form != host::classify_output(buffer, allow)) __builtin_trap();
    std::optional<std::vector<video::ByteView>> units;
    if (form.kind == host::OutputForm::Kind::LengthPrefixed) units = form.length_width == 4 ? four : two;
    if (form.kind == host::OutputForm::Kind::AvcC) units = record;
    if (units) {
      if (out != video::join_annexb(*units)) __builtin_trap();
    } else if (out != video::Bytes(buffer.begin(), buffer.end())) {
      __builtin_trap();
    }
  }
  return 0;
}
