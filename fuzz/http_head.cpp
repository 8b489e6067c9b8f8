// The HTTP head reader the relay and its clients use: any bytes are read or
// refused; a request that was read has a target that starts with "/".
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "link/relay/http_head.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto end = hoplark::link::find_http_head_end(text);
  if (end && *end) {
    if (**end > size) __builtin_trap();
    text = text.substr(0, **end);
  }
  if (auto req = hoplark::link::parse_http_request(text)) {
    if (req->target.empty() || req->target[0] != '/') __builtin_trap();
    (void)req->content_length();
    (void)req->has_token("connection", "upgrade");
  }
  if (auto resp = hoplark::link::parse_http_response(text)) {
    if (resp->status < 100 || resp->status > 999) __builtin_trap();
  }
  return 0;
}
