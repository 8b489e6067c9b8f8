// The two hot paths of the wire formats, each timed against a reference in
// the same run: phone lines (split and parse) against a bare nlohmann parse of
// the same lines, and the Annex B to avcC conversion of a 1 MB picture
// against a memcpy of it.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "timing.h"
#include "video/annexb.h"
#include "wire/lines.h"
#include "wire/phone.h"

namespace {

using bench::g_sink;
using bench::rate;

std::string phone_stream(std::size_t lines) {
  const char* kinds[] = {
      R"({"t":"move","dx":1.25,"dy":-0.5})",
      R"({"t":"move","x":512.5,"y":300})",
      R"({"t":"click","b":"left","n":1,"x":100,"y":200,"mods":["cmd"]})",
      R"({"t":"scroll","dx":0,"dy":-12.75,"phase":"changed"})",
      R"({"t":"key","key":"Enter","mods":["ctrl","shift"]})",
      R"({"t":"got","n":123456789})",
      R"({"t":"ping","at":1712345678901})",
      R"({"t":"type","text":"hello there, this is typed text"})",
  };
  std::string out;
  for (std::size_t i = 0; i < lines; ++i) {
    out += kinds[i % std::size(kinds)];
    out += '\n';
  }
  return out;
}

// A 1 MB access unit as an encoder gives it: delimiter, SPS, PPS and one IDR
// slice whose coded bytes never form a start code.
std::vector<std::uint8_t> access_unit() {
  std::vector<std::uint8_t> out = {0,    0,    0,    1,    0x09, 0xF0, 0,    0,    0,    1, 0x67, 0x64, 0x00,
                                   0x1F, 0xAC, 0xD9, 0x40, 0x50, 0x05, 0xBB, 0x01, 0x10, 0, 0,    0,    1,
                                   0x68, 0xEB, 0xE3, 0xCB, 0x22, 0xC0, 0,    0,    0,    1, 0x65};
  std::uint32_t x = 12345;
  while (out.size() < (1u << 20)) {
    x = x * 1664525u + 1013904223u;
    auto b = static_cast<std::uint8_t>(x >> 24);
    // Emulation prevention: no 00 00 followed by a byte up to 3.
    std::size_t n = out.size();
    if (n >= 2 && out[n - 1] == 0 && out[n - 2] == 0 && b <= 3) out.push_back(3);
    out.push_back(b);
  }
  return out;
}

}  // namespace

int main() {
  using namespace hoplark;

  const std::size_t kLines = 10'000;
  const std::string stream = phone_stream(kLines);
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < stream.size();) {
    auto lf = stream.find('\n', at);
    lines.push_back(std::string_view(stream).substr(at, lf - at));
    at = lf + 1;
  }

  double ours = rate(kLines, [&] {
    wire::LineSplitter splitter;
    std::size_t n = 0;
    constexpr std::size_t kRead = 16 * 1024;
    for (std::size_t at = 0; at < stream.size(); at += kRead) {
      auto got = splitter.push(std::string_view(stream).substr(at, kRead));
      for (const auto& line : *got) n += wire::PhoneMsg::parse_line(line.view()) ? 1 : 0;
    }
    return n;
  });
  double bare = rate(kLines, [&] {
    std::size_t n = 0;
    for (auto line : lines) n += nlohmann::json::parse(line, nullptr, false).is_discarded() ? 0 : 1;
    return n;
  });
  std::printf("phone lines: split + parse %.0f lines/s; bare nlohmann parse %.0f lines/s; ratio %.2f\n", ours, bare,
              ours / bare);

  const auto au = access_unit();
  std::vector<std::uint8_t> copy(au.size());
  double convert = rate(1, [&] { return video::annexb_to_avcc(au).data.size(); });
  double memcpy_rate = rate(1, [&] {
    std::memcpy(copy.data(), au.data(), au.size());
    return static_cast<std::size_t>(copy[au.size() / 2]);
  });
  std::printf("annexb_to_avcc on %zu bytes: %.0f/s (%.2f GB/s); memcpy %.0f/s (%.2f GB/s); ratio %.2f\n", au.size(),
              convert, convert * au.size() / 1e9, memcpy_rate, memcpy_rate * au.size() / 1e9, convert / memcpy_rate);
  return g_sink == 42 ? 1 : 0;
}
