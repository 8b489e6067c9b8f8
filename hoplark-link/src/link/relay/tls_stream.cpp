#include "link/relay/tls_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gnutls/gnutls.h>
#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/bytes.h"
#include "base/runtime.h"

namespace hoplark::link {
namespace {

using asio::ip::tcp;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3";
// A read takes up to this much of what the kernel holds: many records.
constexpr std::size_t kReadBuffer = 64 * 1024;
// Records are handed to the socket once this much is made, and at the end
// of every write: a large write (a picture) leaves in a few pieces, so the
// next hop starts on the first while the rest is encrypted.
constexpr std::size_t kWriteBatch = 32 * 1024;
constexpr std::size_t kRecordPlaintext = 16384;
// A TLS 1.3 record's header, content type and tag.
constexpr std::size_t kRecordOverhead = 5 + 1 + 16;
constexpr std::size_t kOutBufferMax = kWriteBatch + kRecordPlaintext + 4 * kRecordOverhead;
// A write smaller than this leaves the write buffers no larger: a burst's
// room is given back by the small writes that follow it (a ping, a notice).
constexpr std::size_t kSmallWrite = 4096;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { gnutls_global_init(); });
}

Error tls_error(std::string_view what, int code) {
  return Error(fmt::format("{}: {}", what, gnutls_strerror(code)));
}

bool would_block(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Lets the other tasks of this thread run before the caller goes on.
asio::awaitable<void> yield() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

}  // namespace

struct TlsCredentials::Impl {
  gnutls_certificate_credentials_t cred = nullptr;
  bool server = false;
  ~Impl() {
    if (cred) gnutls_certificate_free_credentials(cred);
  }
};

static Result<std::shared_ptr<TlsCredentials::Impl>> new_credentials(bool server) {
  global_init();
  auto impl = std::make_shared<TlsCredentials::Impl>();
  impl->server = server;
  if (int r = gnutls_certificate_allocate_credentials(&impl->cred); r < 0)
    return std::unexpected(tls_error("gnutls_certificate_allocate_credentials failed", r));
  return impl;
}

Result<TlsCredentials> TlsCredentials::server_from_files(const std::string& cert_file, const std::string& key_file) {
  auto impl = new_credentials(true);
  if (!impl) return std::unexpected(impl.error());
  int r = gnutls_certificate_set_x509_key_file((*impl)->cred, cert_file.c_str(), key_file.c_str(), GNUTLS_X509_FMT_PEM);
  if (r < 0) return std::unexpected(tls_error("the certificate or key cannot be loaded", r));
  return TlsCredentials{*impl};
}

Result<TlsCredentials> TlsCredentials::client_with_system_trust() {
  auto impl = new_credentials(false);
  if (!impl) return std::unexpected(impl.error());
  if (int r = gnutls_certificate_set_x509_system_trust((*impl)->cred); r < 0)
    return std::unexpected(tls_error("the system's trust anchors cannot be loaded", r));
  return TlsCredentials{*impl};
}

Result<TlsCredentials> TlsCredentials::client_trusting_file(const std::string& ca_file) {
  auto impl = new_credentials(false);
  if (!impl) return std::unexpected(impl.error());
  int r = gnutls_certificate_set_x509_trust_file((*impl)->cred, ca_file.c_str(), GNUTLS_X509_FMT_PEM);
  if (r <= 0) return std::unexpected(tls_error("the trust file cannot be loaded", r < 0 ? r : GNUTLS_E_FILE_ERROR));
  return TlsCredentials{*impl};
}

// The session reads from and writes to buffers of its own rather than the
// socket: GnuTLS asks for a record's 5-byte header and then its body, and
// sends each record by itself, so a socket under it costs two reads a record
// and a write a record. Through the buffers one read takes whatever the
// kernel holds and one write carries many records.
struct TlsStream::Session {
  gnutls_session_t s = nullptr;
  std::string host;
  // Bytes read from the socket (in[in_at, in_end)) that the session has not
  // taken yet. A buffer that a short read filled is let go once taken, and
  // any other once a read finds the socket empty, so a quiet connection
  // holds none while it waits.
  std::unique_ptr<std::uint8_t[]> in;
  std::size_t in_at = 0;
  std::size_t in_end = 0;
  bool in_light = false;
  bool eof = false;
  // Where the session stood in the buffer when a read last asked for more.
  std::size_t asked_at = 0;
  // For tests: "try again" answers left before the session's reads fail.
  int refusals_left = 0;
  // Records the session has made that no write has taken yet, and those a
  // write is handing to the socket now.
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> sending;
  bool flushing = false;
  // Bytes the socket has taken.
  std::uint64_t sent = 0;
  // Whether a write came since the reader last found the connection quiet.
  bool wrote = false;
  ~Session() {
    if (s) gnutls_deinit(s);
  }
};

TlsStream::TlsStream(tcp::socket socket, TlsCredentials creds)
    : socket_(std::move(socket)), creds_(std::move(creds)), session_(std::make_unique<Session>()) {}

TlsStream::~TlsStream() {
  close();
}

tcp::endpoint TlsStream::remote() const {
  std::error_code ec;
  return socket_.remote_endpoint(ec);
}

void TlsStream::close() {
  std::error_code ec;
  if (socket_.is_open()) {
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }
}

void TlsStream::reset() {
  std::error_code ec;
  if (socket_.is_open()) {
    socket_.set_option(asio::socket_base::linger(true, 0), ec);
    socket_.close(ec);
  }
}

// The session never touches the socket: it takes what the buffer holds and
// hears EAGAIN when it is empty, and what it writes is kept for the next
// flush.
static ssize_t pull(gnutls_transport_ptr_t p, void* data, std::size_t size) {
  auto* t = static_cast<TlsStream::Session*>(p);
  auto avail = t->in_end - t->in_at;
  if (avail == 0) {
    if (t->eof) return 0;
    errno = EAGAIN;
    return -1;
  }
  auto n = std::min(avail, size);
  std::memcpy(data, t->in.get() + t->in_at, n);
  t->in_at += n;
  if (t->in_at == t->in_end) {
    t->in_at = t->in_end = 0;
    if (t->in_light) t->in.reset();
  }
  return static_cast<ssize_t>(n);
}

static ssize_t push(gnutls_transport_ptr_t p, const void* data, std::size_t size) {
  auto* t = static_cast<TlsStream::Session*>(p);
  const auto* b = static_cast<const std::uint8_t*>(data);
  t->out.insert(t->out.end(), b, b + size);
  return static_cast<ssize_t>(size);
}

static int transport_errno(gnutls_transport_ptr_t) {
  return errno;
}

static ssize_t refusing_pull(gnutls_transport_ptr_t p, void*, std::size_t) {
  auto* t = static_cast<TlsStream::Session*>(p);
  errno = t->refusals_left-- > 0 ? EAGAIN : EIO;
  return -1;
}

void TlsStream::stop_session_reading_for_tests(int times) {
  session_->refusals_left = times;
  gnutls_transport_set_pull_function(session_->s, refusing_pull);
}

asio::awaitable<Result<void>> TlsStream::handshake(std::chrono::milliseconds limit) {
  auto s = session_->s;
  auto steps = [this, s]() -> asio::awaitable<Result<void>> {
    for (;;) {
      int r = gnutls_handshake(s);
      // What this step made goes out before the next is awaited.
      if (auto sent = co_await flush(); !sent) co_return fail("the tls handshake failed", sent.error());
      if (r == GNUTLS_E_SUCCESS) co_return Result<void>{};
      if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) {
        auto more = co_await fill();
        if (!more) co_return fail("the tls handshake failed", more.error());
        if (!*more) co_return fail("the tls handshake failed", Error("the peer ended the connection"));
        continue;
      }
      if (gnutls_error_is_fatal(r))
        co_return std::unexpected(Error("the tls handshake failed", tls_error("gnutls", r)));
    }
  };
  auto r = co_await with_timeout(limit, steps());
  if (!r) co_return fail("the tls handshake took too long");
  co_return std::move(*r);
}

asio::awaitable<Result<bool>> TlsStream::fill() {
  auto& t = *session_;
  // The session stops short of what the buffer holds after a message it
  // handles by itself (a key update from the peer): the rest is taken
  // before anything more is read. One that asks for more having taken
  // nothing since it last asked would ask for ever, on this thread, where
  // no deadline can end it.
  if (t.in_at < t.in_end) {
    if (t.in_at == t.asked_at) co_return fail("the tls session takes none of the bytes read");
    t.asked_at = t.in_at;
    co_return true;
  }
  if (t.eof) co_return false;
  std::error_code ec;
  std::size_t n = 0;
  if (t.in) {
    // A busy connection keeps its buffer and reads at once, which saves
    // asking the reactor to watch the socket for every read. What it got is
    // taken after the other tasks of this thread had a turn, as a read that
    // completes at once would be.
    n = socket_.read_some(asio::buffer(t.in.get(), kReadBuffer), ec);
    if (would_block(ec)) {
      t.in.reset();
    } else {
      co_await yield();
    }
  }
  // A connection that has gone quiet waits with no read buffer, and reads
  // into a fresh one once the socket holds something.
  while (!t.in) {
    // Its write buffers go too when no write came since it was last quiet,
    // unless they hold records a read made that the socket has not taken
    // yet: those go with the next write.
    if (!t.flushing && !t.wrote && t.out.empty()) {
      std::vector<std::uint8_t>().swap(t.out);
      std::vector<std::uint8_t>().swap(t.sending);
    }
    t.wrote = false;
    auto [wec] = co_await socket_.async_wait(tcp::socket::wait_read, kTuple);
    if (wec) co_return fail(wec.message());
    t.in = std::make_unique_for_overwrite<std::uint8_t[]>(kReadBuffer);
    n = socket_.read_some(asio::buffer(t.in.get(), kReadBuffer), ec);
    if (would_block(ec)) t.in.reset();
  }
  t.in_at = t.asked_at = 0;
  t.in_end = ec ? 0 : n;
  t.in_light = n < kReadBuffer / 4;
  if (ec) {
    t.in.reset();
    if (ec != asio::error::eof) co_return fail(ec.message());
    t.eof = true;
    co_return false;
  }
  co_return true;
}

asio::awaitable<Result<void>> TlsStream::flush() {
  auto& t = *session_;
  if (t.flushing) co_return Result<void>{};
  t.flushing = true;
  Result<void> result;
  while (!t.out.empty() && result) {
    // Records made while these are written wait in `out` for the next turn
    // of the loop.
    std::swap(t.sending, t.out);
    std::span<const std::uint8_t> left(t.sending);
    while (!left.empty()) {
      std::error_code ec;
      auto n = socket_.write_some(asio::buffer(left.data(), left.size()), ec);
      if (!ec) {
        left = left.subspan(n);
        t.sent += n;
        continue;
      }
      if (!would_block(ec)) {
        result = fail(ec.message());
        break;
      }
      auto [wec] = co_await socket_.async_wait(tcp::socket::wait_write, kTuple);
      if (wec) {
        result = fail(wec.message());
        break;
      }
    }
    t.sending.clear();
  }
  t.flushing = false;
  t.wrote = true;
  co_return result;
}

static Result<void> setup(gnutls_session_t s, TlsStream::Session* session, tcp::socket& socket,
                          gnutls_certificate_credentials_t cred) {
  // One parsed priority serves every session (each holds a reference): one
  // parsed per session takes kilobytes of every connection held.
  static const auto priority = [] {
    gnutls_priority_t p = nullptr;
    int r = gnutls_priority_init(&p, kPriority, nullptr);
    return std::pair{p, r};
  }();
  if (priority.second < 0) return std::unexpected(tls_error("priority", priority.second));
  if (int r = gnutls_priority_set(s, priority.first); r < 0) return std::unexpected(tls_error("priority", r));
  if (int r = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred); r < 0)
    return std::unexpected(tls_error("credentials", r));
  gnutls_transport_set_ptr(s, session);
  gnutls_transport_set_pull_function(s, pull);
  gnutls_transport_set_push_function(s, push);
  gnutls_transport_set_errno_function(s, transport_errno);
  std::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return fail("the socket cannot be made non-blocking", Error(ec.message()));
  socket.set_option(tcp::no_delay(true), ec);
  return {};
}

asio::awaitable<Result<std::shared_ptr<TlsStream>>> TlsStream::connect(std::string host, std::uint16_t port,
                                                                       TlsCredentials trust,
                                                                       std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto resolving = [&]() -> asio::awaitable<std::pair<std::error_code, tcp::resolver::results_type>> {
    auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
    co_return std::pair{ec, results};
  };
  auto resolved = co_await with_timeout(limit, resolving());
  if (!resolved) co_return fail(fmt::format("resolving {} took too long", host));
  auto [rec, found] = *resolved;
  if (rec) co_return fail(fmt::format("{} cannot be resolved", host), Error(rec.message()));
  tcp::socket socket(ex);
  auto connecting = [&]() -> asio::awaitable<std::error_code> {
    auto [ec, ep] = co_await asio::async_connect(socket, found, kTuple);
    co_return ec;
  };
  auto cec = co_await with_timeout(limit, connecting());
  if (!cec) co_return fail(fmt::format("connecting to {} took too long", host));
  if (*cec) co_return fail(fmt::format("cannot connect to {}", host), Error(cec->message()));
  co_return co_await start_client(std::move(socket), std::move(host), std::move(trust), limit);
}

asio::awaitable<Result<std::shared_ptr<TlsStream>>> TlsStream::start_client(tcp::socket socket, std::string host,
                                                                            TlsCredentials trust,
                                                                            std::chrono::milliseconds limit) {
  std::shared_ptr<TlsStream> t(new TlsStream(std::move(socket), trust));
  t->session_->host = host;
  if (int r = gnutls_init(&t->session_->s, GNUTLS_CLIENT | GNUTLS_NONBLOCK); r < 0)
    co_return std::unexpected(tls_error("gnutls_init failed", r));
  if (auto ok = setup(t->session_->s, t->session_.get(), t->socket_, trust.impl->cred); !ok)
    co_return std::unexpected(ok.error());
  std::error_code ec;
  asio::ip::make_address(host, ec);
  if (ec) gnutls_server_name_set(t->session_->s, GNUTLS_NAME_DNS, host.data(), host.size());
  gnutls_session_set_verify_cert(t->session_->s, t->session_->host.c_str(), 0);
  if (auto ok = co_await t->handshake(limit); !ok) co_return std::unexpected(ok.error());
  co_return t;
}

asio::awaitable<Result<std::shared_ptr<TlsStream>>> TlsStream::accept(tcp::socket socket, TlsCredentials credentials,
                                                                      std::chrono::milliseconds limit) {
  std::shared_ptr<TlsStream> t(new TlsStream(std::move(socket), credentials));
  if (int r = gnutls_init(&t->session_->s, GNUTLS_SERVER | GNUTLS_NONBLOCK); r < 0)
    co_return std::unexpected(tls_error("gnutls_init failed", r));
  if (auto ok = setup(t->session_->s, t->session_.get(), t->socket_, credentials.impl->cred); !ok)
    co_return std::unexpected(ok.error());
  if (auto ok = co_await t->handshake(limit); !ok) co_return std::unexpected(ok.error());
  co_return t;
}

void TlsStream::flush_now() {
  auto& t = *session_;
  if (t.flushing || t.out.empty()) return;
  std::error_code ec;
  auto n = socket_.write_some(asio::buffer(t.out), ec);
  if (ec) return;
  t.out.erase(t.out.begin(), t.out.begin() + static_cast<std::ptrdiff_t>(n));
  t.sent += n;
}

asio::awaitable<Result<std::size_t>> TlsStream::read_some(std::span<std::uint8_t> buffer) {
  for (;;) {
    auto r = gnutls_record_recv(session_->s, buffer.data(), buffer.size());
    // GnuTLS keeps its answer to a peer's key update for the next write,
    // but a record that a read does make goes out now rather than with it.
    flush_now();
    if (r >= 0) co_return static_cast<std::size_t>(r);
    if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) {
      auto more = co_await fill();
      if (!more) co_return fail("tls read failed", more.error());
      continue;
    }
    if (r == GNUTLS_E_PREMATURE_TERMINATION) co_return std::size_t{0};
    if (!gnutls_error_is_fatal(static_cast<int>(r))) continue;
    co_return std::unexpected(tls_error("tls read failed", static_cast<int>(r)));
  }
}

asio::awaitable<Result<void>> TlsStream::write_all(std::span<const std::uint8_t> bytes) {
  // Records are made into the write buffer and handed to the socket a batch
  // at a time, so a large write costs a system call per batch rather than
  // per record. The room the write needs is reserved at once, up to a batch
  // and the record that passes it: the buffer does not grow by steps, and
  // one that large stays on the heap rather than being mapped and unmapped
  // for every batch.
  auto& t = *session_;
  auto& out = t.out;
  const bool small = bytes.size() < kSmallWrite;
  auto records = (bytes.size() + kRecordPlaintext - 1) / kRecordPlaintext;
  out.reserve(std::min(out.size() + bytes.size() + records * kRecordOverhead, kOutBufferMax));
  while (!bytes.empty()) {
    auto n = std::min<std::size_t>(bytes.size(), kRecordPlaintext);
    auto r = gnutls_record_send(t.s, bytes.data(), n);
    if (r > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(r));
      if (out.size() >= kWriteBatch) {
        if (auto sent = co_await flush(); !sent) co_return fail("tls write failed", sent.error());
        // A batch is as much as one write does before the other tasks of
        // this thread have a turn.
        if (!bytes.empty()) co_await yield();
      }
      continue;
    }
    // The session's writes never wait (they fill the buffer), so no
    // GNUTLS_E_AGAIN comes here.
    co_return std::unexpected(tls_error("tls write failed", static_cast<int>(r)));
  }
  if (auto sent = co_await flush(); !sent) co_return fail("tls write failed", sent.error());
  if (small && !t.flushing && out.empty()) {
    if (out.capacity() > kSmallWrite) std::vector<std::uint8_t>().swap(out);
    if (t.sending.capacity() > kSmallWrite) std::vector<std::uint8_t>().swap(t.sending);
  }
  co_return Result<void>{};
}

std::size_t TlsStream::held_bytes() const {
  const auto& t = *session_;
  return (t.in ? kReadBuffer : 0) + t.out.capacity() + t.sending.capacity();
}

std::uint64_t TlsStream::bytes_sent() const {
  return session_->sent;
}

bool TlsStream::has_unsent() const {
  return session_->flushing || !session_->out.empty();
}

bool TlsStream::has_whole_record() const {
  const auto& t = *session_;
  if (gnutls_record_check_pending(t.s) > 0) return true;
  auto avail = t.in_end - t.in_at;
  if (avail < 5) return false;
  const auto* head = t.in.get() + t.in_at;
  return avail >= 5 + std::size_t{load_be16(head + 3)};
}

Result<std::array<std::uint8_t, 32>> TlsStream::exporter(std::string_view label) const {
  std::array<std::uint8_t, 32> out{};
  int r = gnutls_prf_rfc5705(session_->s, label.size(), label.data(), 0, nullptr, out.size(),
                             reinterpret_cast<char*>(out.data()));
  if (r < 0) return std::unexpected(tls_error("the tls exporter failed", r));
  return out;
}

}  // namespace hoplark::link
