#include "phone/host_stream.h"

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/json.h"

namespace hoplark::phone {

void FrameSplitter::push(std::span<const std::uint8_t> bytes) {
  // Drop what was handed out before growing, so the buffer stays one frame big.
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

Result<std::optional<HostFrame>> FrameSplitter::next() {
  if (pending() < wire::Frame::kHeaderSize) return std::optional<HostFrame>{};
  const std::uint8_t* p = buffer_.data() + start_;
  std::size_t len = (std::size_t{p[1]} << 24) | (std::size_t{p[2]} << 16) | (std::size_t{p[3]} << 8) | p[4];
  if (len > kMaxFramePayload) return fail(fmt::format("a frame of {} bytes is over the limit", len));
  if (pending() < wire::Frame::kHeaderSize + len) return std::optional<HostFrame>{};
  HostFrame f;
  f.kind = p[0];
  f.payload.assign(p + wire::Frame::kHeaderSize, p + wire::Frame::kHeaderSize + len);
  start_ += wire::Frame::kHeaderSize + len;
  return std::optional<HostFrame>(std::move(f));
}

std::optional<wire::VideoHeader> read_video_header(std::span<const std::uint8_t> p) {
  if (p.size() < wire::VideoHeader::kSize) return std::nullopt;
  auto u32 = [&](std::size_t at) {
    return (std::uint32_t{p[at]} << 24) | (std::uint32_t{p[at + 1]} << 16) | (std::uint32_t{p[at + 2]} << 8) |
           p[at + 3];
  };
  auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]); };
  wire::VideoHeader h;
  h.seq = u32(0);
  h.ms = u32(4);
  h.width = u16(8);
  h.height = u16(10);
  h.reserved = u16(12);
  h.flags = u16(14);
  return h;
}

namespace {

Result<std::string> percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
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
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) return fail("a pairing link field without a value");
    auto value = percent_decode(pair.substr(eq + 1));
    if (!value) return fail("a pairing link field is badly encoded", value.error());
    auto key = pair.substr(0, eq);
    if (key == "k") k = *value;
    if (key == "s") s = *value;
    if (key == "n") n = *value;
    if (key == "v") v = *value;
  }
  if (!k || !s || !n || !v) return fail("a pairing link lacks k, s, n or v");
  if (*v != "1") return fail(fmt::format("a pairing link of version {}", *v));
  auto id = parse_hex(*k);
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
  if (h.pair) j["pair"] = *h.pair;
  j["app"] = h.app;
  j["name"] = h.name;
  j["width"] = h.width;
  j["fps"] = h.fps;
  j["bitrate"] = h.bitrate;
  return to_compact(j);
}

}  // namespace hoplark::phone
