// The TLS stream on loopback: its reads take many records from one socket
// read and its writes hand many records to one socket write, so these tests
// check that what one side writes, in writes of every size around a record
// and a batch, comes out whole and in order on the other, in both directions
// at once, and that a write is on its way when it returns.
#include <gtest/gtest.h>

#include <array>
#include <future>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "base/runtime.h"
#include "link/relay/tls_stream.h"
#include "testing/tls_certificate.h"

namespace hoplark::link {
namespace {

using namespace std::chrono_literals;

// Write sizes around a record (16 KB) and a write batch (32 KB), past what
// loopback's socket buffers hold (so that writes wait for the reader), and a
// small one last, whose bytes no later write would carry along.
const std::vector<std::size_t> kWriteSizes = {1,     5,     16383, 16384,  16385, 32767,   32768, 32769,
                                              65537, 81920, 1,     200000, 3,     4 << 20, 7};

std::uint8_t byte_at(std::size_t i, std::uint8_t side) {
  return static_cast<std::uint8_t>((i * 131 + i / 251 + side) & 0xff);
}

std::size_t total_bytes() {
  std::size_t n = 0;
  for (auto s : kWriteSizes) n += s;
  return n;
}

asio::awaitable<Result<void>> write_pattern(std::shared_ptr<TlsStream> tls, std::uint8_t side) {
  std::size_t at = 0;
  for (auto size : kWriteSizes) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = byte_at(at + i, side);
    at += size;
    if (auto ok = co_await tls->write_all(bytes); !ok) co_return ok;
  }
  co_return Result<void>{};
}

// Reads `count` bytes, and then up to the end of the stream when `to_end`;
// the count of bytes read, or where the first wrong byte was.
asio::awaitable<Result<std::size_t>> read_pattern(std::shared_ptr<TlsStream> tls, std::uint8_t side, std::size_t count,
                                                  bool to_end) {
  std::array<std::uint8_t, 7000> buf;  // not a record's size, so reads split records
  std::size_t at = 0;
  while (at < count || to_end) {
    auto n = co_await tls->read_some(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) break;
    for (std::size_t i = 0; i < *n; ++i) {
      if (buf[i] != byte_at(at + i, side)) co_return fail("byte " + std::to_string(at + i) + " is wrong");
    }
    at += *n;
  }
  co_return at;
}

struct Pair {
  std::shared_ptr<TlsStream> server, client;
};

asio::awaitable<Result<std::shared_ptr<TlsStream>>> accept_one(asio::ip::tcp::acceptor& acceptor,
                                                               TlsCredentials creds) {
  auto socket = co_await acceptor.async_accept(asio::use_awaitable);
  co_return co_await TlsStream::accept(std::move(socket), creds, 10s);
}

asio::awaitable<Result<Pair>> connect_pair(const testing::TestCertificate& cert) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = acceptor.local_endpoint().port();
  auto server_creds = TlsCredentials::server_from_files(cert.cert_file(), cert.key_file()).value();
  auto client_creds = TlsCredentials::client_trusting_file(cert.cert_file()).value();
  auto [s, c] =
      co_await (accept_one(acceptor, server_creds) && TlsStream::connect("localhost", port, client_creds, 10s));
  if (!c) co_return std::unexpected(c.error());
  if (!s) co_return std::unexpected(s.error());
  co_return Pair{*s, *c};
}

// One side: writes its pattern while it reads the other's whole pattern.
asio::awaitable<Result<std::size_t>> exchange(std::shared_ptr<TlsStream> me, std::uint8_t mine, std::uint8_t theirs) {
  using namespace asio::experimental::awaitable_operators;
  auto [wrote, read] = co_await (write_pattern(me, mine) && read_pattern(me, theirs, total_bytes(), false));
  if (!wrote) co_return std::unexpected(wrote.error());
  co_return read;
}

TEST(TlsStreamTest, WritesOfEverySizeArriveWholeAndInOrderBothWaysAtOnce) {
  testing::TestCertificate cert;
  Runtime rt(2, 1);
  auto pair = block_on(rt, connect_pair(cert));
  ASSERT_TRUE(pair) << pair.error();
  // Both sides write far more than the socket buffers hold, so each write
  // waits on a peer that is itself writing, and reads go on meanwhile.
  auto server = asio::co_spawn(rt.new_strand(), exchange(pair->server, 1, 2), asio::use_future);
  auto client = asio::co_spawn(rt.new_strand(), exchange(pair->client, 2, 1), asio::use_future);
  // A generous bound, only so that a stalled pair fails instead of hanging.
  ASSERT_EQ(server.wait_for(120s), std::future_status::ready) << "the server never read all";
  ASSERT_EQ(client.wait_for(120s), std::future_status::ready) << "the client never read all";
  auto s = server.get();
  auto c = client.get();
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(*s, total_bytes());
  EXPECT_EQ(*c, total_bytes());
}

// A write that returned has handed its bytes to the socket: a close right
// after it loses none of them, and the reader sees them all, then the end.
TEST(TlsStreamTest, BytesWrittenBeforeACloseAllArriveBeforeTheEnd) {
  testing::TestCertificate cert;
  Runtime rt(2, 1);
  auto pair = block_on(rt, connect_pair(cert));
  ASSERT_TRUE(pair) << pair.error();
  auto reading = asio::co_spawn(rt.new_strand(), read_pattern(pair->server, 3, 0, true), asio::use_future);
  auto writer = [](std::shared_ptr<TlsStream> tls) -> asio::awaitable<Result<void>> {
    auto ok = co_await write_pattern(tls, 3);
    tls->close();
    co_return ok;
  };
  auto wrote = block_on(rt, writer(pair->client));
  ASSERT_TRUE(wrote) << wrote.error();
  ASSERT_EQ(reading.wait_for(120s), std::future_status::ready) << "the reader never saw the end";
  auto read = reading.get();
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, total_bytes());
}

}  // namespace
}  // namespace hoplark::link
