// DNS questions as a resolver sends them, written by hand so that the tests
// of the relay's sockets depend on nothing but the wire format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace hoplark::relay {

// A TXT question for `name` (labels split at full stops), recursion desired.
inline std::vector<std::uint8_t> dns_txt_question(const std::string& name, std::uint16_t id) {
  std::vector<std::uint8_t> q;
  append_be16(q, id);
  q.insert(q.end(), {0x01, 0, 0, 1, 0, 0, 0, 0, 0, 0});
  for (std::size_t at = 0; at < name.size();) {
    auto dot = name.find('.', at);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<std::uint8_t>(dot - at));
    q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(at), name.begin() + static_cast<std::ptrdiff_t>(dot));
    at = dot + 1;
  }
  q.insert(q.end(), {0, 0, 16, 0, 1});
  return q;
}

// A message framed for TCP by its length.
inline std::vector<std::uint8_t> dns_framed_for_tcp(const std::vector<std::uint8_t>& message) {
  std::vector<std::uint8_t> out;
  append_be16(out, static_cast<std::uint16_t>(message.size()));
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

}  // namespace hoplark::relay
