// A host link bound on loopback and a test phone connected to it, with the
// accepted connection and its stream open: what the benchmarks that send
// over QUIC start from.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "base/random.h"
#include "link/link.h"
#include "phone/test_phone.h"

namespace bench {

struct QuicPair {
  std::optional<hoplark::link::Link> link;
  std::shared_ptr<hoplark::phone::TestPhone> phone;
  std::shared_ptr<hoplark::link::PhoneConnection> conn;
};

inline asio::awaitable<std::optional<QuicPair>> quic_pair() {
  QuicPair p;
  auto key = hoplark::random_bytes<32>();
  std::optional<asio::ip::udp::endpoint> at = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  hoplark::link::HostKey host_key(*key);
  auto link = co_await hoplark::link::Link::bind(host_key, at, 2);
  if (!link) co_return std::nullopt;
  p.link.emplace(std::move(*link));
  auto id = p.link->endpoint_id();
  asio::ip::udp::endpoint addr;
  for (auto& a : p.link->local_addresses())
    if (a.address().is_v4()) addr = a;
  hoplark::phone::PhoneOptions options;
  auto ph = co_await hoplark::phone::TestPhone::connect(id, addr, options);
  if (!ph) co_return std::nullopt;
  p.phone = *ph;
  std::vector<std::uint8_t> hello{'h', 'i', '\n'};
  if (!co_await p.phone->send(hello)) co_return std::nullopt;
  p.conn = co_await p.link->next_connection();
  if (!p.conn || !co_await p.conn->read(64)) co_return std::nullopt;
  co_return p;
}

}  // namespace bench
