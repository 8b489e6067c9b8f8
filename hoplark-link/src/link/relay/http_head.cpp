/*
 * Reads and writes HTTP/1.1 message heads. find_http_head_end finds where a head ends in the bytes
 * received so far. parse_http_request and parse_http_response hand the head to read_fields, which
 * checks its size and ending and collects the fields with lowercased names; each parser then
 * checks its own start line. header, has_token and content_length look fields up by lowercased
 * name, and http_response_head builds a head to send.
 */
#include "link/relay/http_head.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"

namespace hoplark::link {
namespace {

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // Letters, digits and these symbols are token characters; space, colon and quotes are not.
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_value_char(unsigned char c) {
  // Tab and every byte from space upward except DEL pass, bytes 0x80 and above included.
  return c == '\t' || (c >= 0x20 && c != 0x7f);
}

std::string_view trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// Splits the head into lines, takes the first as is and reads the rest as
// header fields.
Result<std::string_view> read_fields(std::string_view head, HttpHead& out) {
  if (head.size() > kHttpHeadMax) return fail("an http head is too long");
  if (!head.ends_with("\r\n\r\n")) return fail("an http head does not end with a blank line");
  // Dropping one CRLF leaves every line, the last one included, ending in exactly one CRLF, so the
  // searches below always find one.
  head.remove_suffix(2);
  auto eol = head.find("\r\n");
  auto first = head.substr(0, eol);
  auto rest = head.substr(eol + 2);
  while (!rest.empty()) {
    auto e = rest.find("\r\n");
    auto line = rest.substr(0, e);
    rest.remove_prefix(e + 2);
    // The count is checked before each field is added, so at most kHttpHeadersMax fields are kept.
    if (out.headers.size() == kHttpHeadersMax) return fail("an http head has too many fields");
    auto colon = line.find(':');
    // An empty line inside the head also ends up here, as a line with no colon.
    if (colon == std::string_view::npos || colon == 0) return fail("an http field has no name");
    auto name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), is_token_char)) return fail("an http field name is not a token");
    // Only spaces and tabs at either end are trimmed: "Host:  a b " gives "a b".
    auto value = trim(line.substr(colon + 1));
    if (!std::all_of(value.begin(), value.end(), [](char c) { return is_value_char(static_cast<unsigned char>(c)); }))
      return fail("an http field value has a control character");
    out.headers.emplace_back(ascii_lower(name), std::string(value));
  }
  for (char c : first) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("an http start line has a control character");
  }
  return first;
}

}  // namespace

std::optional<std::string_view> HttpHead::header(std::string_view lower_name) const {
  std::optional<std::string_view> found;
  for (const auto& [n, v] : headers) {
    if (n != lower_name) continue;
    // A name that appears twice gives nullopt, just as a missing one does, so a repeated field is
    // never read as a single value.
    if (found) return std::nullopt;
    found = v;
  }
  return found;
}

bool HttpHead::has_token(std::string_view lower_name, std::string_view token) const {
  for (const auto& [n, v] : headers) {
    if (n != lower_name) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      // Each comma-separated element is trimmed and compared ignoring ASCII case, across every
      // field of that name; "Connection: keep-alive, Upgrade" has the token "upgrade".
      if (equals_ignoring_ascii_case(trim(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

Result<std::size_t> HttpHead::content_length() const {
  if (std::any_of(headers.begin(), headers.end(), [](const auto& h) { return h.first == "transfer-encoding"; }))
    return fail("an http message with a transfer coding");
  auto count = std::count_if(headers.begin(), headers.end(), [](const auto& h) { return h.first == "content-length"; });
  // With no Content-Length field, the body is taken as empty.
  if (count == 0) return 0;
  auto v = header("content-length");
  // Two Content-Length fields fail here even when they are equal. At most nine digits keeps n
  // below 10^9, so the sum cannot overflow.
  if (!v || v->empty() || v->size() > 9) return fail("an http message with a bad content length");
  std::size_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return fail("an http message with a bad content length");
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

Result<std::optional<std::size_t>> find_http_head_end(std::string_view bytes) {
  auto at = bytes.find("\r\n\r\n");
  // A terminator found beyond kHttpHeadMax does not count. An empty optional means more bytes are
  // needed, until kHttpHeadMax bytes have arrived without an end.
  if (at != std::string_view::npos && at + 4 <= kHttpHeadMax) return std::optional<std::size_t>(at + 4);
  if (bytes.size() >= kHttpHeadMax) return fail("an http head is too long");
  return std::optional<std::size_t>();
}

Result<HttpHead> parse_http_request(std::string_view head) {
  HttpHead out;
  auto first = read_fields(head, out);
  if (!first) return std::unexpected(first.error());
  auto sp1 = first->find(' ');
  auto sp2 = first->rfind(' ');
  // sp1 == sp2 means there is only one space. Any extra spaces fall into the target, which the
  // check below refuses: "GET /a b HTTP/1.1" gives the target "/a b".
  if (sp1 == std::string_view::npos || sp1 == sp2) return fail("an http request line is not three parts");
  auto method = first->substr(0, sp1);
  auto target = first->substr(sp1 + 1, sp2 - sp1 - 1);
  auto version = first->substr(sp2 + 1);
  if (method.empty() || !std::all_of(method.begin(), method.end(), is_token_char))
    return fail("an http request has a bad method");
  // Only targets that start with '/' are taken; "*" and absolute URLs are refused.
  if (target.empty() || target[0] != '/' || target.find(' ') != std::string_view::npos)
    return fail("an http request has a bad target");
  if (version != "HTTP/1.1") return fail("an http request of another version");
  out.method = method;
  out.target = target;
  return out;
}

Result<HttpHead> parse_http_response(std::string_view head) {
  HttpHead out;
  auto first = read_fields(head, out);
  if (!first) return std::unexpected(first.error());
  // "HTTP/1.1 " is 9 characters and the status 3 more, so a status line has at least 12.
  if (!first->starts_with("HTTP/1.1 ") || first->size() < 12) return fail("an http status line is not one");
  auto code = first->substr(9, 3);
  if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }) || code[0] == '0')
    return fail("an http status line has a bad status");
  // After the three digits comes either the end of the line or a space; a leading '0' was refused
  // above, so the status is 100 to 999.
  if (first->size() > 12 && (*first)[12] != ' ') return fail("an http status line has a bad status");
  out.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  // "HTTP/1.1 204 No Content" gives 204 and "No Content"; "HTTP/1.1 200" gives an empty reason.
  out.reason = first->size() > 13 ? first->substr(13) : std::string_view();
  return out;
}

std::string http_response_head(int status, std::string_view reason, std::size_t content_length,
                               const std::vector<std::string>& extra) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, reason);
  // Extra lines are given without their CRLF, and it is added here.
  for (const auto& line : extra) out += line + "\r\n";
  // A 101 head carries no Content-Length; every other status carries it, even when it is 0.
  if (status != 101) out += fmt::format("Content-Length: {}\r\n", content_length);
  out += "\r\n";
  return out;
}

}  // namespace hoplark::link
