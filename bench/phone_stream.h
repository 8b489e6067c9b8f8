// Over a host's connection to the test phone: pictures sent at a steady pace,
// each stamped as it goes, and their ages as the phone reads them; and bulk
// bytes sent as fast as they go.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "link/link.h"
#include "phone/test_phone.h"
#include "timing.h"

namespace bench {

// Sends `count` copies of `picture`, one every `interval` from the first,
// each stamped as it goes.
inline asio::awaitable<void> send_stamped(std::shared_ptr<hoplark::link::PhoneConnection> conn,
                                          std::vector<std::uint8_t> picture, int count,
                                          std::chrono::nanoseconds interval) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    asio::steady_timer timer(co_await asio::this_coro::executor, start + i * interval);
    co_await timer.async_wait(asio::use_awaitable);
    stamp(picture);
    if (!co_await conn->write_all(picture)) co_return;
  }
}

// The ages in milliseconds of `count` pictures of `size` bytes as the phone
// reads them; fewer when the stream ends first.
inline asio::awaitable<std::vector<double>> stamped_ages(std::shared_ptr<hoplark::phone::TestPhone> phone,
                                                         std::size_t size, int count) {
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    auto p = co_await phone->read_exact(size);
    if (!p || p->size() != size) break;
    ms.push_back(age_ms(*p));
  }
  co_return ms;
}

// Sends `total` bytes a mebibyte at a time.
inline asio::awaitable<void> send_bulk(std::shared_ptr<hoplark::link::PhoneConnection> conn, std::size_t total) {
  std::vector<std::uint8_t> chunk(1 << 20, 0x5a);
  for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
    if (!co_await conn->write_all(chunk)) co_return;
  }
}

// Reads until `total` bytes have come or the stream ends; how many came.
inline asio::awaitable<std::size_t> receive_bulk(std::shared_ptr<hoplark::phone::TestPhone> phone, std::size_t total) {
  std::size_t got = 0;
  while (got < total) {
    auto piece = co_await phone->read_some(1 << 20);
    if (!piece || piece->empty()) break;
    got += piece->size();
  }
  co_return got;
}

}  // namespace bench
