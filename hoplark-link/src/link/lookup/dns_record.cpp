/*
 * Spells an endpoint id as a base32 DNS label and back, builds the record name from it, and splits
 * an address record over TXT strings and joins them again. The label decoder accepts only the one
 * spelling the encoder writes. The join bounds the total size before it copies anything.
 */
#include "link/lookup/dns_record.h"

#include <algorithm>

#include <fmt/format.h>

#include "link/address/address_record.h"

namespace hoplark::link {

namespace {

constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz234567";
// 32 bytes are 256 bits, and rounding up to whole 5-bit characters gives (256 + 4) / 5 = 52.
constexpr std::size_t kLabelSize = (32 * 8 + 4) / 5;

// Upper case maps to the same digit as lower case. Anything outside the alphabet gives -1.
int digit_of(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

}  // namespace

std::string id_label(const EndpointId& id) {
  std::string out;
  out.reserve(kLabelSize);
  std::uint32_t acc = 0;
  int bits = 0;
  for (auto b : id) {
    // The shifts drop high bits from acc, but only the unread low bits (at most 12) are ever used.
    acc = acc << 8 | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(acc >> bits) & 31]);
    }
  }
  // 256 bits leave 1 bit after 51 characters. That bit is shifted to the top of a 52nd digit, with
  // four zero bits below it.
  if (bits > 0) out.push_back(kAlphabet[(acc << (5 - bits)) & 31]);
  return out;
}

std::optional<EndpointId> id_from_label(std::string_view label) {
  if (label.size() != kLabelSize) return std::nullopt;
  EndpointId id{};
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t at = 0;
  for (char c : label) {
    int d = digit_of(c);
    if (d < 0) return std::nullopt;
    // Masking to 12 bits keeps the bits not yet written out and drops the rest.
    acc = (acc << 5 | static_cast<std::uint32_t>(d)) & 0xfff;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      // 52 characters give 260 bits, which fill exactly 32 bytes with 4 bits over.
      id[at++] = static_cast<std::uint8_t>(acc >> bits);
    }
  }
  // The last character's spare bits are zero in the one spelling we write,
  // so each id has exactly one name.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return id;
}

std::string dns_record_name(const EndpointId& id, std::string_view zone) {
  // One trailing dot is dropped, so an absolute zone and a relative one give the same name.
  if (zone.ends_with('.')) zone.remove_suffix(1);
  std::string out(kDnsRecordLabel);
  out.push_back('.');
  out += id_label(id);
  if (!zone.empty()) {
    out.push_back('.');
    out += zone;
  }
  return out;
}

std::vector<std::string> record_txt_strings(std::span<const std::uint8_t> record) {
  std::vector<std::string> out;
  // For example, a 600-byte record becomes strings of 255, 255 and 90 bytes, and an empty record
  // gives no strings.
  for (std::size_t at = 0; at < record.size(); at += kTxtStringMax) {
    auto piece = record.subspan(at, std::min(kTxtStringMax, record.size() - at));
    out.emplace_back(piece.begin(), piece.end());
  }
  return out;
}

Result<std::vector<std::uint8_t>> record_from_txt(const std::vector<std::string>& strings) {
  std::size_t total = 0;
  for (const auto& s : strings) {
    if (s.size() > kTxtStringMax) return fail("a dns answer has a text string over 255 bytes");
    total += s.size();
    // Checked as it grows, so a huge answer is never copied.
    if (total > kAddressRecordMaxSize)
      return fail(
          fmt::format("a dns answer is over the size of an address record ({} bytes at most)", kAddressRecordMaxSize));
  }
  // An empty list and a list of empty strings are both refused.
  if (total == 0) return fail("a dns answer holds an empty record");
  std::vector<std::uint8_t> out;
  out.reserve(total);
  for (const auto& s : strings) out.insert(out.end(), s.begin(), s.end());
  return out;
}

}  // namespace hoplark::link
