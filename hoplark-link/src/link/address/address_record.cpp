/*
 * Encodes, signs, reads and ranks address records. The encoding is the magic, a version byte, the
 * 32-byte id, an 8-byte big-endian stamp, a one-byte relay count with each relay as
 * length-prefixed URL text, a one-byte address count with each address as put_endpoint writes it,
 * and then a 64-byte Ed25519 signature over a context string followed by all the bytes before it.
 * sign_address_record writes this layout and read_address_record parses it strictly and verifies
 * the signature. verify_address_record adds the id and clock checks, and newest_address_record
 * uses it to choose among candidates. compare_address_records looks only at raw bytes and stamps
 * and does not verify anything.
 */
#include "link/address/address_record.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include <nettle/eddsa.h>

#include "base/bytes.h"

namespace hoplark::link {
namespace {

// The first four bytes of every encoded record; read_address_record refuses bytes that start any
// other way.
constexpr std::array<std::uint8_t, 4> kMagic = {'H', 'L', 'A', 'R'};
// Written after the magic. A reader refuses any other value rather than guess at another layout.
constexpr std::uint8_t kVersion = 1;
// Where the stamp begins: 4 magic bytes, 1 version byte and the 32-byte id, so offset 37.
// compare_address_records reads the stamp here without parsing the rest.
constexpr std::size_t kStampOffset = kMagic.size() + 1 + 32;
// Signed before the record's own bytes, so a signature over a record can never
// be mistaken for a signature over anything else the host key signs.
constexpr std::string_view kSigningContext{"hoplark address record\0", 23};

// Builds the exact bytes that are signed and verified: the 23-byte context, including its final
// zero byte, followed by the body. An empty body gives the context alone, and that case skips the
// second memcpy.
std::vector<std::uint8_t> signed_message(std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> msg(kSigningContext.size() + body.size());
  std::memcpy(msg.data(), kSigningContext.data(), kSigningContext.size());
  if (!body.empty()) std::memcpy(msg.data() + kSigningContext.size(), body.data(), body.size());
  return msg;
}

// A relay URL as a record carries it: https, a host, and nothing that would
// read back differently.
Result<void> check_relay(std::string_view text) {
  // The 255 limit is the most that the one-byte length prefix in the encoding can hold.
  if (text.empty() || text.size() > 255) return fail("an address record has a relay url of a bad length");
  auto url = parse_url(text);
  if (!url) return fail("an address record has a relay url that does not parse", url.error());
  if (url->scheme != "https") return fail("an address record has a relay url that is not https");
  if (url->text() != text) return fail("an address record has a relay url that is not in its plain form");
  return {};
}

Result<void> check_address(const asio::ip::udp::endpoint& ep) {
  auto a = ep.address();
  // Port 0, and unspecified or multicast addresses, are refused because a peer could not send
  // datagrams to them.
  if (ep.port() == 0) return fail("an address record has an address with port 0");
  if (a.is_unspecified() || a.is_multicast()) return fail("an address record has an address that takes no datagrams");
  return {};
}

// Reads fields front to back; every read checks what is left.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> b) : b_(b) {}
  bool take(std::size_t n, std::span<const std::uint8_t>& out) {
    // at_ never passes the span's size, so this subtraction cannot wrap. A short read leaves at_
    // and out unchanged and returns false.
    if (b_.size() - at_ < n) return false;
    out = b_.subspan(at_, n);
    at_ += n;
    return true;
  }
  bool u8(std::uint8_t& v) {
    std::span<const std::uint8_t> s;
    if (!take(1, s)) return false;
    v = s[0];
    return true;
  }
  bool u16(std::uint16_t& v) {
    std::span<const std::uint8_t> s;
    if (!take(2, s)) return false;
    v = load_be16(s.data());
    return true;
  }
  bool u64(std::uint64_t& v) {
    std::span<const std::uint8_t> s;
    if (!take(8, s)) return false;
    v = load_be64(s.data());
    return true;
  }
  // The offset consumed so far. The reader uses it to find where the signature starts.
  std::size_t at() const { return at_; }
  std::size_t left() const { return b_.size() - at_; }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t at_ = 0;
};

}  // namespace

Result<std::vector<std::uint8_t>> sign_address_record(const AddressRecord& record, const HostKey& key) {
  // The id must be this key's public key, or the signature would not verify against the id the
  // record names.
  if (ed25519_public_key(key.seed()) != record.id) return fail("the address record's id is not the key's");
  // These limits also keep both counts within the single byte each is written as.
  if (record.relays.size() > kAddressRecordMaxRelays) return fail("an address record has too many relays");
  if (record.addresses.size() > kAddressRecordMaxAddresses) return fail("an address record has too many addresses");
  std::vector<std::uint8_t> out(kMagic.begin(), kMagic.end());
  out.push_back(kVersion);
  out.insert(out.end(), record.id.begin(), record.id.end());
  append_be64(out, record.stamp_ms);
  out.push_back(static_cast<std::uint8_t>(record.relays.size()));
  for (const auto& r : record.relays) {
    // Each relay is checked as it is written. One bad relay refuses the whole record, and nothing
    // is signed.
    if (auto ok = check_relay(r); !ok) return std::unexpected(ok.error());
    out.push_back(static_cast<std::uint8_t>(r.size()));
    out.insert(out.end(), r.begin(), r.end());
  }
  out.push_back(static_cast<std::uint8_t>(record.addresses.size()));
  for (const auto& ep : record.addresses) {
    if (auto ok = check_address(ep); !ok) return std::unexpected(ok.error());
    put_endpoint(out, ep);
  }
  // Measured before signing, because the 64-byte signature must still fit within
  // kAddressRecordMaxSize. That leaves at most 960 bytes for the body.
  if (out.size() + kAddressRecordSignatureSize > kAddressRecordMaxSize) return fail("an address record is too large");
  auto msg = signed_message(out);
  auto sig = ed25519_sign(key.seed(), record.id, msg);
  static_assert(std::tuple_size_v<Ed25519Signature> == kAddressRecordSignatureSize);
  out.insert(out.end(), sig.begin(), sig.end());
  return out;
}

// A v4 address takes 1+4+2 = 7 bytes and a v6 address 1+16+2 = 19. Any address that is not v4 is
// written as v6.
void put_endpoint(std::vector<std::uint8_t>& out, const asio::ip::udp::endpoint& ep) {
  if (ep.address().is_v4()) {
    out.push_back(4);
    auto b = ep.address().to_v4().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(6);
    auto b = ep.address().to_v6().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
  append_be16(out, ep.port());
}

Result<AddressRecord> read_address_record(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kAddressRecordMaxSize) return fail("an address record is too large");
  // The shortest possible record is 37 bytes up to the stamp, 8 bytes of stamp, two zero count
  // bytes and the 64-byte signature, 111 bytes in all. At that size the header reads below cannot
  // run short, which is why their results go unchecked.
  if (bytes.size() < kStampOffset + 8 + 2 + kAddressRecordSignatureSize) return fail("an address record is too short");
  // The cursor never sees the last 64 bytes, so every field read stops short of the signature.
  Cursor c(bytes.first(bytes.size() - kAddressRecordSignatureSize));
  std::span<const std::uint8_t> s;
  c.take(kMagic.size(), s);
  if (!std::equal(s.begin(), s.end(), kMagic.begin())) return fail("an address record does not start as one");
  std::uint8_t version = 0;
  c.u8(version);
  if (version != kVersion) return fail("an address record of another version");
  AddressRecord rec;
  c.take(32, s);
  std::copy(s.begin(), s.end(), rec.id.begin());
  c.u64(rec.stamp_ms);
  std::uint8_t count = 0;
  c.u8(count);
  if (count > kAddressRecordMaxRelays) return fail("an address record has too many relays");
  for (std::uint8_t i = 0; i < count; ++i) {
    std::uint8_t len = 0;
    if (!c.u8(len) || !c.take(len, s)) return fail("an address record ends inside a relay");
    std::string text(s.begin(), s.end());
    if (auto ok = check_relay(text); !ok) return std::unexpected(ok.error());
    // The same relay text appearing twice refuses the record.
    if (std::find(rec.relays.begin(), rec.relays.end(), text) != rec.relays.end())
      return fail("an address record names a relay twice");
    rec.relays.push_back(std::move(text));
  }
  // Unlike the header fields, this count may lie past the end, because relays of any length come
  // before it.
  if (!c.u8(count)) return fail("an address record ends before its addresses");
  if (count > kAddressRecordMaxAddresses) return fail("an address record has too many addresses");
  for (std::uint8_t i = 0; i < count; ++i) {
    std::uint8_t family = 0;
    if (!c.u8(family)) return fail("an address record ends inside an address");
    asio::ip::address a;
    if (family == 4) {
      asio::ip::address_v4::bytes_type b;
      if (!c.take(b.size(), s)) return fail("an address record ends inside an address");
      std::copy(s.begin(), s.end(), b.begin());
      a = asio::ip::address_v4(b);
    } else if (family == 6) {
      asio::ip::address_v6::bytes_type b;
      if (!c.take(b.size(), s)) return fail("an address record ends inside an address");
      std::copy(s.begin(), s.end(), b.begin());
      a = asio::ip::address_v6(b);
    } else {
      return fail("an address record has an address of an unknown family");
    }
    std::uint16_t port = 0;
    if (!c.u16(port)) return fail("an address record ends inside an address");
    asio::ip::udp::endpoint ep(a, port);
    if (auto ok = check_address(ep); !ok) return std::unexpected(ok.error());
    if (std::find(rec.addresses.begin(), rec.addresses.end(), ep) != rec.addresses.end())
      return fail("an address record names an address twice");
    rec.addresses.push_back(ep);
  }
  // Leftover bytes are refused, so the signature always starts exactly at c.at().
  if (c.left() != 0) return fail("an address record has bytes after its addresses");
  auto msg = signed_message(bytes.first(c.at()));
  // Checked last, over the context plus the bytes read, against the id the record itself names.
  // Passing this shows only that the holder of that id's key signed these bytes.
  if (!ed25519_sha512_verify(rec.id.data(), msg.size(), msg.data(), bytes.data() + c.at()))
    return fail("an address record's signature does not verify");
  return rec;
}

Result<AddressRecord> verify_address_record(std::span<const std::uint8_t> bytes, const EndpointId& id,
                                            std::uint64_t now_ms) {
  auto rec = read_address_record(bytes);
  if (!rec) return rec;
  if (rec->id != id) return fail("an address record signed by another key");
  // Ten minutes, which is 600000 ms.
  auto ahead = static_cast<std::uint64_t>(std::chrono::milliseconds(kAddressRecordMaxAhead).count());
  // Only a stamp ahead of now_ms is limited. With now_ms at 1000000, a stamp of 1600000 passes and
  // 1600001 is refused. Older stamps pass at any age.
  if (rec->stamp_ms > now_ms && rec->stamp_ms - now_ms > ahead) return fail("an address record stamped in the future");
  return rec;
}

RecordReplace compare_address_records(std::span<const std::uint8_t> held, std::span<const std::uint8_t> arriving) {
  auto stamp = [](std::span<const std::uint8_t> b) {
    // Input too short to hold a stamp counts as stamp 0, so any real stamp beats it.
    return b.size() < kStampOffset + 8 ? std::uint64_t{0} : load_be64(b.data() + kStampOffset);
  };
  // Identical bytes are a repeat. Otherwise only a strictly larger stamp counts as newer, so
  // different bytes with an equal stamp are treated as older.
  if (std::ranges::equal(held, arriving)) return RecordReplace::Repeat;
  return stamp(arriving) > stamp(held) ? RecordReplace::Newer : RecordReplace::Older;
}

std::optional<std::size_t> newest_address_record(const std::vector<std::vector<std::uint8_t>>& candidates,
                                                 const EndpointId& id, std::uint64_t now_ms) {
  std::optional<std::size_t> best;
  std::uint64_t best_stamp = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    auto rec = verify_address_record(candidates[i], id, now_ms);
    if (!rec) continue;
    // Records that fail verification are skipped. On equal stamps the earlier index is kept, since
    // only a strictly larger stamp replaces it. If nothing verifies, the result is nullopt.
    if (!best || rec->stamp_ms > best_stamp) {
      best = i;
      best_stamp = rec->stamp_ms;
    }
  }
  return best;
}

}  // namespace hoplark::link
