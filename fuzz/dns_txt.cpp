// The reader of address records from DNS: the input is a TXT record's data
// (strings, each after its length byte), joined back into a record and
// checked like one from anywhere else. Whatever comes is read or refused;
// what is read is within a record's limits and splits back into the same
// strings' bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "link/address/address_record.h"
#include "link/lookup/dns_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace hoplark::link;
  std::vector<std::string> strings;
  for (std::size_t at = 0; at < size;) {
    std::size_t n = data[at++];
    if (n > size - at) n = size - at;
    strings.emplace_back(reinterpret_cast<const char*>(data + at), n);
    at += n;
  }
  auto bytes = record_from_txt(strings);
  if (!bytes) {
    (void)bytes.error().to_string();
    return 0;
  }
  if (bytes->empty() || bytes->size() > kAddressRecordMaxSize) __builtin_trap();
  if (record_from_txt(record_txt_strings(*bytes)).value() != *bytes) __builtin_trap();
  auto rec = read_address_record(*bytes);
  if (rec) {
    if (verify_address_record(*bytes, rec->id, rec->stamp_ms).value() != *rec) __builtin_trap();
  } else {
    (void)rec.error().to_string();
  }
  return 0;
}
