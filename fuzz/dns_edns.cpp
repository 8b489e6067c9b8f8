// The reader of a DNS message's OPT record (version, DO bit, COOKIE option):
// any message is read or called malformed, and what is read writes back
// into an OPT record that reads the same.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "relay/dns_edns.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace hoplark::relay;
  auto read = read_dns_edns(std::span(data, size));
  if (read.malformed || !read.edns) return 0;
  const auto& e = *read.edns;
  if (e.cookie && e.cookie->server.size() != 0 &&
      (e.cookie->server.size() < kDnsServerCookieMin || e.cookie->server.size() > kDnsServerCookieMax))
    __builtin_trap();
  std::vector<std::uint8_t> again(12, 0);
  append_dns_opt(again, e.udp_size, 0, e.dnssec_ok, e.cookie);
  auto back = read_dns_edns(again);
  if (back.malformed || !back.edns || back.edns->udp_size != e.udp_size || back.edns->dnssec_ok != e.dnssec_ok)
    __builtin_trap();
  if (back.edns->cookie.has_value() != e.cookie.has_value()) __builtin_trap();
  if (e.cookie && (back.edns->cookie->client != e.cookie->client || back.edns->cookie->server != e.cookie->server))
    __builtin_trap();
  return 0;
}
