// The address record reader: any bytes are read or refused; a record that
// was read is within its limits.
#include <cstddef>
#include <cstdint>
#include <span>

#include "link/address/address_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  auto rec = hoplark::link::read_address_record(bytes);
  if (rec) {
    if (size > hoplark::link::kAddressRecordMaxSize) __builtin_trap();
    if (rec->relays.size() > hoplark::link::kAddressRecordMaxRelays) __builtin_trap();
    if (rec->addresses.size() > hoplark::link::kAddressRecordMaxAddresses) __builtin_trap();
  } else {
    (void)rec.error().to_string();
  }
  return 0;
}
