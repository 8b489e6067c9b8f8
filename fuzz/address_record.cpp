// The address record reader: any bytes are read or refused; a record that
// was read is within its limits.
#include <cstddef>
#include <cstdint>
#include <span>

#include "link/address_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  auto rec = hoplark::host::read_address_record(bytes);
  if (rec) {
    if (size > hoplark::host::kAddressRecordMaxSize) __builtin_trap();
    if (rec->relays.size() > hoplark::host::kAddressRecordMaxRelays) __builtin_trap();
    if (rec->addresses.size() > hoplark::host::kAddressRecordMaxAddresses) __builtin_trap();
  } else {
    (void)rec.error().to_string();
  }
  return 0;
}
