/*
 * Encodes and decodes path messages: a kind byte, then for a candidate list a big-endian 4-byte
 * generation, a count byte and, per candidate, a kind byte and an address; an observed address is
 * just one address. read_address takes an address as a family byte (4 or 6), the raw address bytes
 * and a big-endian port. Writing caps the list at kCandidatesMax; reading refuses longer lists,
 * unknown kinds, short input and trailing bytes.
 */
#include "link/paths/path_messages.h"

#include <algorithm>

#include "base/bytes.h"
#include "link/address/address_record.h"

namespace hoplark::link {
namespace {

constexpr std::uint8_t kCandidatesKind = 1;
constexpr std::uint8_t kObservedKind = 2;

// Reads one address at `at` and moves past it.
Result<asio::ip::udp::endpoint> read_address(std::span<const std::uint8_t> b, std::size_t& at) {
  // `at` is passed by reference and left past the port on success, so the caller reads on from
  // there.
  if (at >= b.size()) return fail("a path message is cut short");
  std::uint8_t family = b[at++];
  asio::ip::address address;
  if (family == 4) {
    // The address and its 2-byte port must both be present before anything is copied: 6 bytes
    // after the family byte for IPv4, 18 for IPv6.
    if (b.size() - at < 4 + 2) return fail("a path message is cut short");
    asio::ip::address_v4::bytes_type a{};
    std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(at), 4, a.begin());
    address = asio::ip::address_v4(a);
    at += 4;
  } else if (family == 6) {
    if (b.size() - at < 16 + 2) return fail("a path message is cut short");
    asio::ip::address_v6::bytes_type a{};
    std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(at), 16, a.begin());
    address = asio::ip::address_v6(a);
    at += 16;
  } else {
    return fail("a path message has an unknown address family");
  }
  auto port = load_be16(b.data() + at);
  at += 2;
  // Well-formed but unusable: port 0, unspecified and multicast addresses are refused as a peer's
  // path.
  if (port == 0 || address.is_unspecified() || address.is_multicast())
    return fail("a path message has an address no packet can reach");
  return asio::ip::udp::endpoint(address, port);
}

}  // namespace

std::vector<std::uint8_t> write_path_message(const PathMessage& message) {
  std::vector<std::uint8_t> out;
  if (const auto* list = std::get_if<CandidateList>(&message)) {
    out.push_back(kCandidatesKind);
    append_be32(out, list->generation);
    // The count byte comes from the capped count, so it always matches the candidates written
    // after it, up to 16.
    auto count = std::min(list->candidates.size(), kCandidatesMax);
    out.push_back(static_cast<std::uint8_t>(count));
    for (const auto& c : std::span(list->candidates).first(count)) {
      out.push_back(static_cast<std::uint8_t>(c.kind));
      put_endpoint(out, c.address);
    }
  } else {
    out.push_back(kObservedKind);
    put_endpoint(out, std::get<ObservedAddress>(message).address);
  }
  return out;
}

Result<PathMessage> read_path_message(std::span<const std::uint8_t> b) {
  if (b.empty()) return fail("a path message is empty");
  // Reading starts after the kind byte.
  std::size_t at = 1;
  if (b[0] == kObservedKind) {
    auto address = read_address(b, at);
    if (!address) return std::unexpected(address.error());
    if (at != b.size()) return fail("a path message has bytes after its end");
    return ObservedAddress{*address};
  }
  if (b[0] != kCandidatesKind) return fail("a path message of an unknown kind");
  // Kind, generation and count need 6 bytes, so the generation and count reads below stay inside.
  if (b.size() < 6) return fail("a path message is cut short");
  CandidateList list;
  list.generation = load_be32(b.data() + at);
  at += 4;
  std::size_t count = b[at++];
  if (count > kCandidatesMax) return fail("a path message has too many candidates");
  for (std::size_t i = 0; i < count; ++i) {
    if (at >= b.size()) return fail("a path message is cut short");
    std::uint8_t kind = b[at++];
    // Only the CandidateKind values 1–3 pass, so the cast below is always to a named kind.
    if (kind < 1 || kind > 3) return fail("a path message has a candidate of an unknown kind");
    auto address = read_address(b, at);
    if (!address) return std::unexpected(address.error());
    list.candidates.push_back({static_cast<CandidateKind>(kind), *address});
  }
  // The last address must end exactly at the message's end.
  if (at != b.size()) return fail("a path message has bytes after its end");
  return list;
}

}  // namespace hoplark::link
