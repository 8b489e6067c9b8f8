#include "phone/host_stream.h"

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/json.h"

namespace hoplark::phone {

Result<std::optional<HostFrame>> FrameSplitter::next() {
  // front() reports an over-long frame as an error and an incomplete one as an empty optional; the
  // frame is copied out before pop() discards it.
  auto front = frames_.front();
  if (!front) return fail(fmt::format("a frame of {} bytes is over the limit", front.error().length));
  if (!*front) return std::optional<HostFrame>{};
  HostFrame f;
  f.kind = (*front)->kind;
  f.payload.assign((*front)->payload.begin(), (*front)->payload.end());
  frames_.pop();
  return std::optional<HostFrame>(std::move(f));
}

namespace {

Result<std::string> percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Each escape needs two more characters: "%4" at the end is cut off, while "%2F" becomes '/'
    // and the index then skips both hex digits.
    if (i + 3 > text.size()) return fail("a cut-off percent escape");
    auto byte = parse_hex(text.substr(i + 1, 2));
    if (!byte) return fail("a bad percent escape");
    out.push_back(static_cast<char>((*byte)[0]));
    i += 2;
  }
  return out;
}

}  // namespace

Result<PairingLink> parse_pairing_link(std::string_view link) {
  constexpr std::string_view kStart = "hoplark://pair?";
  if (!link.starts_with(kStart)) return fail("not a pairing link");
  auto query = link.substr(kStart.size());
  std::optional<std::string> k, s, n, v;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    // The last field has no '&' behind it; an empty field between two '&' has no '=' and fails the
    // whole link.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) return fail("a pairing link field without a value");
    auto value = percent_decode(pair.substr(eq + 1));
    if (!value) return fail("a pairing link field is badly encoded", value.error());
    auto key = pair.substr(0, eq);
    // Unknown keys are ignored, and a repeated key keeps its last value.
    if (key == "k") k = *value;
    if (key == "s") s = *value;
    if (key == "n") n = *value;
    if (key == "v") v = *value;
  }
  if (!k || !s || !n || !v) return fail("a pairing link lacks k, s, n or v");
  if (*v != "1") return fail(fmt::format("a pairing link of version {}", *v));
  auto id = parse_hex(*k);
  // k must be 64 hex digits, the 32 bytes of an endpoint id.
  if (!id || id->size() != 32) return fail("a pairing link's k is not an endpoint id");
  PairingLink out;
  std::copy(id->begin(), id->end(), out.host.begin());
  out.secret = *s;
  out.name = *n;
  return out;
}

std::string hello_line(const HelloSettings& h) {
  Json j = Json::object();
  j["t"] = "hello";
  j["v"] = 1;
  // pair is written only when set; the other fields are always written.
  if (h.pair) j["pair"] = *h.pair;
  j["app"] = h.app;
  j["name"] = h.name;
  j["width"] = h.width;
  j["fps"] = h.fps;
  j["bitrate"] = h.bitrate;
  return to_compact(j);
}

}  // namespace hoplark::phone
