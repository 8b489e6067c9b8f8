// The TLS stream on loopback: its reads take many records from one socket
// read and its writes hand many records to one socket write, so these tests
// check that what one side writes, in writes of every size around a record
// and a batch, comes out whole and in order on the other, in both directions
// at once, and that a write is on its way when it returns; that a peer's
// key update, which the session handles in the middle of a socket read,
// loses neither the bytes after it nor the answer it calls for; and that a
// connection that has gone quiet holds no buffers of its own.
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <future>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "base/runtime.h"
#include "base_testing/condition.h"
#include "link/relay/tls_stream.h"
#include "link_testing/tls_certificate.h"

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

asio::awaitable<Result<Pair>> connect_pair(const link_testing::TestCertificate& cert) {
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
  link_testing::TestCertificate cert;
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
  link_testing::TestCertificate cert;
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

// Waits on the stream's own strand, while a read of it waits for more,
// until it holds no buffers; what it holds when the limit passes first.
asio::awaitable<void> read_once(std::shared_ptr<TlsStream> tls) {
  std::array<std::uint8_t, 16> buf;
  (void)co_await tls->read_some(buf);
}

asio::awaitable<std::size_t> held_once_quiet(std::shared_ptr<TlsStream> tls) {
  asio::co_spawn(co_await asio::this_coro::executor, read_once(tls), asio::detached);
  // Generous, only so that a stream that keeps its buffers fails instead of
  // hanging.
  for (int i = 0; i < 6000 && tls->held_bytes() != 0; ++i) co_await sleep_for(10ms);
  co_return tls->held_bytes();
}

// Writes `count` bytes of the pattern, in two writes when `small` ends it.
asio::awaitable<Result<void>> write_count(std::shared_ptr<TlsStream> tls, std::uint8_t side, std::size_t count,
                                          std::size_t small) {
  std::vector<std::uint8_t> bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = byte_at(i, side);
  if (auto ok = co_await tls->write_all(std::span(bytes).first(count - small)); !ok) co_return ok;
  if (small == 0) co_return Result<void>{};
  co_return co_await tls->write_all(std::span(bytes).last(small));
}

TEST(TlsStreamTest, AConnectionThatWentQuietHoldsNoBuffersAfterALargeReadOrWrite) {
  link_testing::TestCertificate cert;
  Runtime rt(2, 1);
  constexpr std::size_t kLarge = 1 << 20;
  struct Case {
    const char* name;
    bool server_reads;  // else it writes a large write and then a small one
  };
  for (const auto& c : {Case{"a large read", true}, Case{"a large write, then a small one", false}}) {
    SCOPED_TRACE(c.name);
    auto pair = block_on(rt, connect_pair(cert));
    ASSERT_TRUE(pair) << pair.error();
    auto server = rt.new_strand();
    auto client = rt.new_strand();
    auto [writer, reader, side, count, small] =
        c.server_reads ? std::tuple{pair->client, pair->server, 4, kLarge, std::size_t{0}}
                       : std::tuple{pair->server, pair->client, 5, kLarge + 16, std::size_t{16}};
    auto reading =
        asio::co_spawn(c.server_reads ? server : client,
                       read_pattern(reader, static_cast<std::uint8_t>(side), count, false), asio::use_future);
    auto wrote = asio::co_spawn(c.server_reads ? client : server,
                                write_count(writer, static_cast<std::uint8_t>(side), count, small), asio::use_future)
                     .get();
    ASSERT_TRUE(wrote) << wrote.error();
    auto read = reading.get();
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(asio::co_spawn(server, held_once_quiet(pair->server), asio::use_future).get(), 0u);
    asio::post(server, [s = pair->server] { s->close(); });
    asio::post(client, [s = pair->client] { s->close(); });
  }
}

// A TLS client of the test's own, on a blocking socket: unlike the stream,
// it can ask its peer for a key update, and send it in the same socket write
// as the data after it.
class KeyUpdatingPeer {
 public:
  explicit KeyUpdatingPeer(int fd) : fd_(fd) {
    gnutls_certificate_allocate_credentials(&cred_);
    gnutls_init(&s_, GNUTLS_CLIENT);
    gnutls_priority_set_direct(s_, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr);
    gnutls_credentials_set(s_, GNUTLS_CRD_CERTIFICATE, cred_);
    gnutls_transport_set_ptr(s_, this);
    gnutls_transport_set_push_function(s_, push);
    gnutls_transport_set_pull_function(s_, pull);
  }
  ~KeyUpdatingPeer() {
    gnutls_deinit(s_);
    gnutls_certificate_free_credentials(cred_);
    close(fd_);
  }
  int handshake() {
    int r;
    do r = gnutls_handshake(s_);
    while (r < 0 && !gnutls_error_is_fatal(r));
    return r;
  }
  // A key update that asks for the peer's, and `text`, in one socket write.
  bool key_update_then(std::string_view text) {
    holding_ = true;
    bool ok = gnutls_session_key_update(s_, GNUTLS_KU_PEER) == 0 &&
              gnutls_record_send(s_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    holding_ = false;
    auto held = std::move(held_);
    held_.clear();
    return ok && send_all(held.data(), held.size());
  }
  bool send_text(std::string_view text) {
    return gnutls_record_send(s_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  // `count` bytes, or the session's error.
  Result<std::string> read(std::size_t count) {
    std::string got;
    while (got.size() < count) {
      std::array<char, 4096> buf;
      auto r = gnutls_record_recv(s_, buf.data(), std::min(buf.size(), count - got.size()));
      if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) continue;
      if (r <= 0) return fail(r == 0 ? "the end" : gnutls_strerror(static_cast<int>(r)));
      got.append(buf.data(), static_cast<std::size_t>(r));
    }
    return got;
  }

 private:
  bool send_all(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      auto w = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }
  static ssize_t push(gnutls_transport_ptr_t t, const void* data, std::size_t size) {
    auto* self = static_cast<KeyUpdatingPeer*>(t);
    const auto* b = static_cast<const std::uint8_t*>(data);
    if (self->holding_) {
      self->held_.insert(self->held_.end(), b, b + size);
      return static_cast<ssize_t>(size);
    }
    return self->send_all(b, size) ? static_cast<ssize_t>(size) : -1;
  }
  static ssize_t pull(gnutls_transport_ptr_t t, void* data, std::size_t size) {
    return ::recv(static_cast<KeyUpdatingPeer*>(t)->fd_, data, size, 0);
  }

  int fd_;
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_session_t s_ = nullptr;
  bool holding_ = false;
  std::vector<std::uint8_t> held_;
};

// What the stream's reader has read so far.
struct Heard {
  std::mutex mu;
  std::string text;
  std::optional<std::string> error;
  std::string get() {
    std::lock_guard l(mu);
    return text;
  }
};

asio::awaitable<void> hear(std::shared_ptr<TlsStream> tls, std::shared_ptr<Heard> heard) {
  for (;;) {
    std::array<std::uint8_t, 256> buf;
    auto n = co_await tls->read_some(buf);
    std::lock_guard l(heard->mu);
    if (!n || *n == 0) {
      heard->error = n ? "the end" : n.error().to_string();
      co_return;
    }
    heard->text.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

asio::awaitable<Result<void>> write_text(std::shared_ptr<TlsStream> tls, std::string text) {
  co_return co_await tls->write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Writes one-byte records until the socket takes no more: the next write of
// any size would block. The records written.
asio::awaitable<Result<std::size_t>> fill_socket(std::shared_ptr<TlsStream> tls, int fd) {
  auto full = [fd] {
    int queued = 0, room = 0;
    socklen_t len = sizeof room;
    return ioctl(fd, SIOCOUTQ, &queued) == 0 && getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, &len) == 0 &&
           queued >= room;
  };
  const std::uint8_t a = 'a';
  std::size_t written = 0;
  while (!full()) {
    if (auto ok = co_await tls->write_all(std::span(&a, 1)); !ok) co_return std::unexpected(ok.error());
    ++written;
  }
  co_return written;
}

// A key update from the peer comes in the same socket read as data, while
// the stream's own socket takes nothing: the session handles the update and
// stops short of the data, and the reader must still get it, and then more,
// with the connection going quiet in between. The answer the update calls
// for goes out with the stream's next write, under which the peer reads on.
TEST(TlsStreamTest, APeersKeyUpdateAndWhatFollowsItSurviveASocketThatTakesNothing) {
  link_testing::TestCertificate cert;
  Runtime rt(2, 1);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // A small send buffer, filled by a few records.
  int small = 4096;
  ASSERT_EQ(setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  auto strand = rt.new_strand();
  auto creds = TlsCredentials::server_from_files(cert.cert_file(), cert.key_file()).value();
  asio::ip::tcp::socket socket(strand);
  socket.assign(asio::ip::tcp::v4(), fds[0]);
  auto accepting = asio::co_spawn(strand, TlsStream::accept(std::move(socket), creds, 60s), asio::use_future);
  KeyUpdatingPeer peer(fds[1]);
  ASSERT_EQ(peer.handshake(), 0);
  auto accepted = accepting.get();
  ASSERT_TRUE(accepted) << accepted.error();
  auto tls = *accepted;
  auto heard = std::make_shared<Heard>();
  asio::co_spawn(strand, hear(tls, heard), asio::detached);

  auto filled = asio::co_spawn(strand, fill_socket(tls, fds[0]), asio::use_future).get();
  ASSERT_TRUE(filled) << filled.error();
  ASSERT_TRUE(peer.key_update_then("x"));
  // Generous bounds, only so that a lost byte fails instead of hanging.
  ASSERT_TRUE(hoplark::base_testing::wait_for_condition([&] { return heard->get() == "x"; }, 60s)) << heard->get();
  ASSERT_TRUE(peer.send_text("y"));
  ASSERT_TRUE(hoplark::base_testing::wait_for_condition([&] { return heard->get() == "xy"; }, 60s)) << heard->get();

  auto drained = peer.read(*filled);
  ASSERT_TRUE(drained) << drained.error();
  EXPECT_EQ(*drained, std::string(*filled, 'a'));
  auto wrote = asio::co_spawn(strand, write_text(tls, "after"), asio::use_future).get();
  ASSERT_TRUE(wrote) << wrote.error();
  auto got = peer.read(5);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "after");
  ASSERT_TRUE(peer.send_text("z"));
  ASSERT_TRUE(hoplark::base_testing::wait_for_condition([&] { return heard->get() == "xyz"; }, 60s)) << heard->get();
  asio::post(strand, [tls] { tls->close(); });
}

// A session that answers "try again" while the bytes read wait untaken
// would have its reader ask for ever on the stream's thread, where no
// deadline can end it: the read fails the first time it finds nothing taken.
TEST(TlsStreamTest, AReadWhoseSessionTakesNothingOfTheBytesReadFails) {
  link_testing::TestCertificate cert;
  Runtime rt(2, 1);
  auto pair = block_on(rt, connect_pair(cert));
  ASSERT_TRUE(pair) << pair.error();
  auto wrote = block_on(rt, write_count(pair->server, 1, 1000, 0));
  ASSERT_TRUE(wrote) << wrote.error();
  constexpr int kRefusals = 1000;
  auto reader = [](std::shared_ptr<TlsStream> tls) -> asio::awaitable<Result<std::size_t>> {
    tls->stop_session_reading_for_tests(kRefusals);
    std::array<std::uint8_t, 2000> buf;
    co_return co_await tls->read_some(buf);
  };
  auto read = block_on(rt, reader(pair->client));
  ASSERT_FALSE(read) << "read " << *read << " bytes";
  // Not the session's own failure once its refusals ran out.
  EXPECT_EQ(read.error().to_string(), "tls read failed: the tls session takes none of the bytes read");
}

}  // namespace
}  // namespace hoplark::link
