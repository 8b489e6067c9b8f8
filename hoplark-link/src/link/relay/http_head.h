// The head of an HTTP/1.1 request or response, read strictly: the relay
// speaks only what its own clients send (records and the WebSocket upgrade).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace hoplark::link {

inline constexpr std::size_t kHttpHeadMax = 8192;
inline constexpr std::size_t kHttpHeadersMax = 64;

struct HttpHead {
  // Request: method and target; response: status and reason.
  std::string method;
  std::string target;
  int status = 0;
  std::string reason;
  // Names in lower case, values with the surrounding blanks removed.
  std::vector<std::pair<std::string, std::string>> headers;

  // The one value of a header; nothing when absent or given twice.
  std::optional<std::string_view> header(std::string_view lower_name) const;
  bool has_token(std::string_view lower_name, std::string_view token) const;
  // The body length: 0 without Content-Length; an error when it is not a
  // plain number or the message is chunked.
  Result<std::size_t> content_length() const;
};

// Where the head ends in `bytes` (just past the blank line), nothing while
// it is incomplete, an error when it is already too long.
Result<std::optional<std::size_t>> find_http_head_end(std::string_view bytes);

Result<HttpHead> parse_http_request(std::string_view head);
Result<HttpHead> parse_http_response(std::string_view head);

// A response head with Content-Length and the given extra header lines
// ("Name: value" each).
std::string http_response_head(int status, std::string_view reason, std::size_t content_length,
                               const std::vector<std::string>& extra = {});

}  // namespace hoplark::link
