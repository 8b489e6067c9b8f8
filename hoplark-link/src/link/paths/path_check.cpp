/*
 * Writes and reads path checks in the STUN layout: a 20-byte header, a username holding the
 * receiver's tag as 16 lower-case hex characters, for answers an XOR-mapped address, then an
 * HMAC-SHA256 integrity attribute and a CRC fingerprint last. write_path_check adds these in order
 * and sets the header's length twice, so the HMAC and the CRC each cover a header whose length
 * already counts the attribute being added. read_layout checks the layout and fingerprint for both
 * readers. read_path_check_tag stops there and parses the tag, while read_path_check also checks
 * the tag against key.own_tag, the HMAC and the exact set of attributes.
 */
#include "link/paths/path_check.h"

#include <algorithm>
#include <cstring>

#include <nettle/hmac.h>
#include <nettle/memops.h>

#include "base/bytes.h"
#include "base/text.h"

namespace hoplark::link {
namespace {

// The STUN message types, cookie and attribute types the checks use; kHeader is the fixed header
// (type, length, cookie, 12-byte transaction id) and kTagText the username's size, two hex
// characters per tag byte.
constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint32_t kMagicCookie = 0x2112A442;
constexpr std::uint16_t kUsername = 0x0006;
constexpr std::uint16_t kXorMappedAddress = 0x0020;
constexpr std::uint16_t kIntegritySha256 = 0x001C;
constexpr std::uint16_t kFingerprint = 0x8028;
constexpr std::uint32_t kFingerprintXor = 0x5354554e;
constexpr std::size_t kHeader = 20;
constexpr std::size_t kTagText = 16;

// Bitwise reflected CRC-32, one bit per inner step: 0u - (crc & 1) is all ones when the low bit is
// set, so the polynomial is XORed in without a branch; it starts from all ones and inverts the
// result.
std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::uint8_t b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// The header's length field: the bytes after the header so far.
void set_length(std::vector<std::uint8_t>& msg, std::size_t body) {
  // Writes big-endian at offset 2, so the message must already hold the header's first four bytes;
  // bodies stay below kPathCheckMax, so the 16-bit cast keeps them whole.
  store_be16(msg.data() + 2, static_cast<std::uint16_t>(body));
}

// HMAC-SHA256 under the connection's 32-byte secret; writing and checking both run it over the
// header through the end of the attribute before the integrity.
std::array<std::uint8_t, 32> hmac(const PathCheckKey& key, std::span<const std::uint8_t> bytes) {
  hmac_sha256_ctx ctx;
  hmac_sha256_set_key(&ctx, key.secret.size(), key.secret.data());
  hmac_sha256_update(&ctx, bytes.size(), bytes.data());
  std::array<std::uint8_t, 32> out{};
  hmac_sha256_digest(&ctx, out.size(), out.data());
  return out;
}

// Two characters per byte, high nibble first, so an 8-byte tag gives the 16 characters kTagText
// expects; parse_tag accepts only this lower-case form.
std::string tag_text(const PathCheckTag& tag) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (std::uint8_t b : tag) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

// The XOR-MAPPED-ADDRESS value: the address masked with the cookie (and,
// for IPv6, the transaction id), so middle boxes do not rewrite it.
void put_mapped(std::vector<std::uint8_t>& out, const asio::ip::udp::endpoint& ep, const TransactionId& tx) {
  auto addr = ep.address();
  bool v4 = addr.is_v4();
  append_be16(out, kXorMappedAddress);
  // The value is reserved byte, family, port and address: 4+4 = 8 bytes for IPv4 (family 1) or
  // 4+16 = 20 for IPv6 (family 2), the sizes read_mapped insists on.
  append_be16(out, v4 ? 8 : 20);
  out.push_back(0);
  out.push_back(v4 ? 1 : 2);
  append_be16(out, static_cast<std::uint16_t>(ep.port() ^ (kMagicCookie >> 16)));
  // The mask is the cookie followed by the transaction id; IPv4 uses only its first four bytes,
  // the cookie, while IPv6 uses all 16.
  std::array<std::uint8_t, 16> mask{};
  store_be32(mask.data(), kMagicCookie);
  std::copy(tx.begin(), tx.end(), mask.begin() + 4);
  if (v4) {
    auto b = addr.to_v4().to_bytes();
    for (std::size_t i = 0; i < 4; ++i) out.push_back(b[i] ^ mask[i]);
  } else {
    auto b = addr.to_v6().to_bytes();
    for (std::size_t i = 0; i < 16; ++i) out.push_back(b[i] ^ mask[i]);
  }
}

// Undoes put_mapped with the same mask; the reserved first byte must be zero and the size must
// match the family exactly.
Result<asio::ip::udp::endpoint> read_mapped(std::span<const std::uint8_t> v, const TransactionId& tx) {
  if (v.size() < 4 || v[0] != 0) return fail("a path check has a bad mapped address");
  std::array<std::uint8_t, 16> mask{};
  store_be32(mask.data(), kMagicCookie);
  std::copy(tx.begin(), tx.end(), mask.begin() + 4);
  auto port = static_cast<std::uint16_t>(load_be16(v.data() + 2) ^ (kMagicCookie >> 16));
  if (v[1] == 1 && v.size() == 8) {
    asio::ip::address_v4::bytes_type b{};
    for (std::size_t i = 0; i < 4; ++i) b[i] = v[4 + i] ^ mask[i];
    return asio::ip::udp::endpoint(asio::ip::address_v4(b), port);
  }
  if (v[1] == 2 && v.size() == 20) {
    asio::ip::address_v6::bytes_type b{};
    for (std::size_t i = 0; i < 16; ++i) b[i] = v[4 + i] ^ mask[i];
    return asio::ip::udp::endpoint(asio::ip::address_v6(b), port);
  }
  return fail("a path check has a bad mapped address");
}

}  // namespace

// Splits the 48 bytes: 0–31 the HMAC secret, 32–39 the client's tag, 40–47 the server's. Each end
// takes its own tag and the other as peer_tag, so the two ends' keys mirror each other.
PathCheckKey path_check_key(std::span<const std::uint8_t, kPathCheckExporterSize> exporter, bool client) {
  PathCheckKey key;
  std::copy_n(exporter.begin(), key.secret.size(), key.secret.begin());
  auto client_tag = exporter.begin() + 32, server_tag = exporter.begin() + 40;
  std::copy_n(client ? client_tag : server_tag, 8, key.own_tag.begin());
  std::copy_n(client ? server_tag : client_tag, 8, key.peer_tag.begin());
  return key;
}

bool looks_like_path_check(std::span<const std::uint8_t> d) {
  // At least a header, the first byte's top two bits clear, and the cookie at offset 4.
  return d.size() >= kHeader && (d[0] & 0xC0) == 0 && load_be32(d.data() + 4) == kMagicCookie;
}

std::vector<std::uint8_t> write_path_check(const PathCheck& check, const PathCheckKey& key) {
  std::vector<std::uint8_t> msg;
  msg.reserve(kPathCheckMax);
  append_be16(msg, check.kind == PathCheck::Kind::Request ? kBindingRequest : kBindingSuccess);
  // A placeholder length, set by set_length once the body is known.
  append_be16(msg, 0);
  append_be32(msg, kMagicCookie);
  msg.insert(msg.end(), check.transaction.begin(), check.transaction.end());
  append_be16(msg, kUsername);
  append_be16(msg, kTagText);
  // The username names the receiver by its tag, which read_path_check compares with the receiver's
  // own_tag.
  auto text = tag_text(key.peer_tag);
  msg.insert(msg.end(), text.begin(), text.end());
  // Only answers carry the mapped address, masked with this check's own transaction id.
  if (check.kind == PathCheck::Kind::Answer && check.mapped) put_mapped(msg, *check.mapped, check.transaction);
  // The length already counts the 36-byte integrity attribute, since the HMAC covers the header as
  // the receiver will rebuild it; for a request the 20-byte username attribute gives 20 + 36 = 56.
  set_length(msg, msg.size() - kHeader + 4 + 32);
  auto mac = hmac(key, msg);
  append_be16(msg, kIntegritySha256);
  append_be16(msg, 32);
  msg.insert(msg.end(), mac.begin(), mac.end());
  // The length now counts the 8-byte fingerprint before the CRC is taken, the order read_layout
  // checks; a request gets 56 + 8 = 64 and 20 + 64 = 84 bytes in all.
  set_length(msg, msg.size() - kHeader + 8);
  std::uint32_t fp = crc32(msg) ^ kFingerprintXor;
  append_be16(msg, kFingerprint);
  append_be16(msg, 4);
  append_be32(msg, fp);
  return msg;
}

namespace {

// One attribute as read_layout found it; `at` is where the HMAC and CRC spans end, and `value`
// points into the datagram, so it lives only as long as those bytes.
struct Attribute {
  std::uint16_t type = 0;
  std::size_t at = 0;  // where the attribute's header starts
  std::span<const std::uint8_t> value;
};

// The message's attributes in order, after the layout and the fingerprint
// were checked.
Result<std::vector<Attribute>> read_layout(std::span<const std::uint8_t> d) {
  if (!looks_like_path_check(d)) return fail("a path check has no check layout");
  auto type = load_be16(d.data());
  if (type != kBindingRequest && type != kBindingSuccess) return fail("a path check of another kind");
  // The length field must equal the whole body, so trailing bytes are refused, and nothing larger
  // than kPathCheckMax is read.
  if (load_be16(d.data() + 2) != d.size() - kHeader || d.size() > kPathCheckMax)
    return fail("a path check of a wrong length");
  std::vector<Attribute> attrs;
  for (std::size_t at = kHeader; at < d.size();) {
    if (d.size() - at < 4) return fail("a path check has a cut attribute");
    std::size_t len = load_be16(d.data() + at + 2);
    // Every attribute a check uses is a whole number of 4-byte words.
    if (len % 4 != 0 || d.size() - at - 4 < len) return fail("a path check has a cut attribute");
    attrs.push_back({load_be16(d.data() + at), at, d.subspan(at + 4, len)});
    at += 4 + len;
  }
  // At least username, integrity and fingerprint, with a 4-byte fingerprint last.
  if (attrs.size() < 3 || attrs.back().type != kFingerprint || attrs.back().value.size() != 4)
    return fail("a path check has no fingerprint");
  // The CRC spans every byte before the fingerprint attribute's header, the header's final length
  // included.
  if ((crc32(d.first(attrs.back().at)) ^ kFingerprintXor) != load_be32(attrs.back().value.data()))
    return fail("a path check has a wrong fingerprint");
  if (attrs.front().type != kUsername || attrs.front().value.size() != kTagText)
    return fail("a path check has no connection tag");
  return attrs;
}

Result<PathCheckTag> parse_tag(std::span<const std::uint8_t> text) {
  PathCheckTag tag{};
  // read_layout has checked that the value is kTagText bytes, so the indexes 2*i and 2*i+1 stay
  // within its 16 bytes.
  for (std::size_t i = 0; i < tag.size(); ++i) {
    auto hi = static_cast<char>(text[2 * i]), lo = static_cast<char>(text[2 * i + 1]);
    // Lower-case only: one text per tag.
    if ((hi >= 'A' && hi <= 'F') || (lo >= 'A' && lo <= 'F')) return fail("a path check has a bad connection tag");
    int h = hex_digit_value(hi), l = hex_digit_value(lo);
    if (h < 0 || l < 0) return fail("a path check has a bad connection tag");
    tag[i] = static_cast<std::uint8_t>(h << 4 | l);
  }
  return tag;
}

}  // namespace

// Needs no key, so a caller can find the connection a datagram claims before calling
// read_path_check with that connection's key.
Result<PathCheckTag> read_path_check_tag(std::span<const std::uint8_t> datagram) {
  auto attrs = read_layout(datagram);
  if (!attrs) return std::unexpected(attrs.error());
  return parse_tag(attrs->front().value);
}

Result<PathCheck> read_path_check(std::span<const std::uint8_t> d, const PathCheckKey& key) {
  auto attrs = read_layout(d);
  if (!attrs) return std::unexpected(attrs.error());
  auto tag = parse_tag(attrs->front().value);
  if (!tag) return std::unexpected(tag.error());
  // The integrity attribute must be the one just before the fingerprint.
  const Attribute& mi = (*attrs)[attrs->size() - 2];
  if (mi.type != kIntegritySha256 || mi.value.size() != 32) return fail("a path check has no integrity");
  // A foreign tag is refused before any HMAC is computed; a check this end wrote itself carries
  // peer_tag, so it is refused here too.
  if (*tag != key.own_tag) return fail("a path check does not carry this connection's integrity");
  // Rebuilds what the writer signed: the bytes before the integrity header, with the length set
  // back to mi.at - 20 + 36, because the received length also counts the fingerprint.
  std::vector<std::uint8_t> signed_part(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(mi.at));
  set_length(signed_part, mi.at + 4 + 32 - kHeader);
  auto mac = hmac(key, signed_part);
  // memeql_sec compares all 32 bytes in time that does not depend on where they differ.
  if (!memeql_sec(mac.data(), mi.value.data(), mac.size()))
    return fail("a path check does not carry this connection's integrity");

  PathCheck check;
  check.kind = load_be16(d.data()) == kBindingRequest ? PathCheck::Kind::Request : PathCheck::Kind::Answer;
  std::copy_n(d.begin() + 8, check.transaction.size(), check.transaction.begin());
  // A request has exactly three attributes, so middle is 0; an answer has four, with the mapped
  // address at index 1.
  std::size_t middle = attrs->size() - 3;  // attributes between the tag and the integrity
  if (check.kind == PathCheck::Kind::Request) {
    if (middle != 0) return fail("a path check request with an attribute it does not take");
    return check;
  }
  if (middle != 1 || (*attrs)[1].type != kXorMappedAddress)
    return fail("a path check answer without its mapped address");
  auto mapped = read_mapped((*attrs)[1].value, check.transaction);
  if (!mapped) return std::unexpected(mapped.error());
  check.mapped = *mapped;
  return check;
}

}  // namespace hoplark::link
