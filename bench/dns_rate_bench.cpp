// The DNS rate limit's cost per packet with 65,536 source networks in its
// table: networks at random, adjacent networks, and networks chosen so that
// a public hash without a secret (the kind a table of networks must not be
// placed by) would put them all in one bucket of a chained table. The table
// is placed by a keyed hash: without the secret, the chosen networks are as
// good as random ones, which is what the figures show.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "relay/dns_rate_limit.h"
#include "timing.h"

namespace {

using namespace hoplark;
using Steady = std::chrono::steady_clock;

constexpr std::size_t kNetworks = 65'536;
// The secret is made at start; the benchmark's is fixed, and an attacker
// does not know it.
const relay::SipKey kSecret = {0x5e, 0xc2, 0xe7, 0x11, 0x42, 0x99, 0x0a, 0xbc,
                               0x3d, 0x71, 0x8f, 0x20, 0x64, 0xd9, 0x13, 0xee};
// The record asked for: a positive answer, counted by its name.
const std::vector<std::uint8_t> kName = {8, '_', 'h', 'o', 'p', 'l', 'a', 'r', 'k', 3, 'i', 'd', 's', 0};

asio::ip::address network(const std::array<std::uint8_t, 7>& prefix) {
  asio::ip::address_v6::bytes_type b{};
  std::copy(prefix.begin(), prefix.end(), b.begin());
  b[15] = 1;
  return asio::ip::address_v6(b);
}

std::vector<asio::ip::address> random_networks() {
  std::mt19937_64 rng(7);
  std::vector<asio::ip::address> out;
  for (std::size_t i = 0; i < kNetworks; ++i) {
    std::array<std::uint8_t, 7> p{};
    auto v = rng();
    std::memcpy(p.data(), &v, p.size());
    out.push_back(network(p));
  }
  return out;
}

std::vector<asio::ip::address> adjacent_networks() {
  std::vector<asio::ip::address> out;
  for (std::size_t i = 0; i < kNetworks; ++i) {
    std::array<std::uint8_t, 7> p = {
        0x20, 0x01, 0x0d, 0xb8, 0, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
    out.push_back(network(p));
  }
  return out;
}

// The inverse of a public mixing function x ^= x >> 33; x *= C; x ^= x >> 33
// (its steps undo one by one), which a chained table's buckets come from:
// networks whose mixed keys are all multiples of the table's bucket counts
// share one bucket.
std::vector<asio::ip::address> chosen_networks() {
  std::unordered_map<std::uint64_t, int> sizes;
  std::vector<std::size_t> counts;
  for (std::uint64_t i = 0; i < kNetworks; ++i) {
    sizes.emplace(i, 0);
    if (counts.empty() || counts.back() != sizes.bucket_count()) counts.push_back(sizes.bucket_count());
  }
  std::uint64_t step = counts.back() * counts[counts.size() - 2];
  // The multiplicative inverse of C modulo 2^64 (Newton's iteration).
  const std::uint64_t c = 0xff51afd7ed558ccdULL;
  std::uint64_t inv = c;
  for (int i = 0; i < 6; ++i) inv *= 2 - c * inv;
  std::vector<asio::ip::address> out;
  for (std::uint64_t k = 1; out.size() < kNetworks; ++k) {
    std::uint64_t v = k * step;
    v ^= v >> 33;
    v *= inv;
    v ^= v >> 33;
    // The key's first byte says IPv6 (6); the other seven are the /56.
    if ((v & 0xff) != 6) continue;
    std::array<std::uint8_t, 7> p{};
    for (int i = 0; i < 7; ++i) p[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * (i + 1)));
    out.push_back(network(p));
  }
  return out;
}

void run(const char* what, const std::vector<asio::ip::address>& nets) {
  auto clock = std::make_shared<ManualClock>();
  // Two buckets a network: all its answers', and the one for the name.
  relay::DnsRateLimit limit(relay::DnsRateOptions{100, 2, 2 * kNetworks}, kSecret, clock);
  std::size_t answered = 0;
  auto take = [&](const asio::ip::address& a) {
    clock->advance(std::chrono::microseconds(1));
    answered += limit.take(a, relay::DnsAnswerKind::Positive, kName) == relay::DnsRateVerdict::Answer;
  };
  auto start = Steady::now();
  for (const auto& a : nets) take(a);
  double fill = bench::seconds_since(start);
  // Then packets from those networks, round and round, for a second or
  // up to 2 million packets.
  std::size_t packets = 0;
  start = Steady::now();
  while (packets < 2'000'000 && Steady::now() - start < std::chrono::seconds(1)) {
    for (std::size_t i = 0; i < 1000; ++i, ++packets) take(nets[(packets * 7919) % nets.size()]);
  }
  double steady = bench::seconds_since(start);
  fmt::print(
      "dns rate limit, {} networks {}: filling {:.3f} s ({:.2f} us a packet), then {:.3f} us a packet "
      "({} packets; {} answered)\n",
      nets.size(), what, fill, fill * 1e6 / static_cast<double>(nets.size()),
      steady * 1e6 / static_cast<double>(packets), packets, answered);
}

}  // namespace

int main() {
  run("at random", random_networks());
  run("adjacent", adjacent_networks());
  run("chosen against an unkeyed hash", chosen_networks());
  return 0;
}
