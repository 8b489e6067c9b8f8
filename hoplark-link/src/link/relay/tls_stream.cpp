#include "link/relay/tls_stream.h"

#include <cerrno>
#include <mutex>

#include <fmt/format.h>
#include <gnutls/gnutls.h>
#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/runtime.h"

namespace hoplark::link {
namespace {

using asio::ip::tcp;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3";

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

struct TlsStream::Session {
  gnutls_session_t s = nullptr;
  std::string host;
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

// The session reads and writes the socket without blocking; a call that
// would block reports EAGAIN and the caller waits for readiness.
static ssize_t pull(gnutls_transport_ptr_t p, void* data, std::size_t size) {
  auto* sock = static_cast<tcp::socket*>(p);
  std::error_code ec;
  auto n = sock->read_some(asio::buffer(data, size), ec);
  if (!ec) return static_cast<ssize_t>(n);
  if (ec == asio::error::eof) return 0;
  errno = would_block(ec) ? EAGAIN : EIO;
  return -1;
}

static ssize_t push(gnutls_transport_ptr_t p, const void* data, std::size_t size) {
  auto* sock = static_cast<tcp::socket*>(p);
  std::error_code ec;
  auto n = sock->write_some(asio::buffer(data, size), ec);
  if (!ec) return static_cast<ssize_t>(n);
  errno = would_block(ec) ? EAGAIN : EIO;
  return -1;
}

static int transport_errno(gnutls_transport_ptr_t) {
  return errno;
}

asio::awaitable<Result<void>> TlsStream::handshake(std::chrono::milliseconds limit) {
  auto s = session_->s;
  auto steps = [this, s]() -> asio::awaitable<Result<void>> {
    for (;;) {
      int r = gnutls_handshake(s);
      if (r == GNUTLS_E_SUCCESS) co_return Result<void>{};
      if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) {
        auto dir = gnutls_record_get_direction(s) ? tcp::socket::wait_write : tcp::socket::wait_read;
        auto [ec] = co_await socket_.async_wait(dir, kTuple);
        if (ec) co_return fail("the tls handshake failed", Error(ec.message()));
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

static Result<void> setup(gnutls_session_t s, tcp::socket& socket, gnutls_certificate_credentials_t cred) {
  if (int r = gnutls_priority_set_direct(s, kPriority, nullptr); r < 0)
    return std::unexpected(tls_error("priority", r));
  if (int r = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred); r < 0)
    return std::unexpected(tls_error("credentials", r));
  gnutls_transport_set_ptr(s, &socket);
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

  std::shared_ptr<TlsStream> t(new TlsStream(std::move(socket), trust));
  t->session_->host = host;
  if (int r = gnutls_init(&t->session_->s, GNUTLS_CLIENT | GNUTLS_NONBLOCK); r < 0)
    co_return std::unexpected(tls_error("gnutls_init failed", r));
  if (auto ok = setup(t->session_->s, t->socket_, trust.impl->cred); !ok) co_return std::unexpected(ok.error());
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
  if (auto ok = setup(t->session_->s, t->socket_, credentials.impl->cred); !ok) co_return std::unexpected(ok.error());
  if (auto ok = co_await t->handshake(limit); !ok) co_return std::unexpected(ok.error());
  co_return t;
}

asio::awaitable<Result<std::size_t>> TlsStream::read_some(std::span<std::uint8_t> buffer) {
  for (;;) {
    auto r = gnutls_record_recv(session_->s, buffer.data(), buffer.size());
    if (r >= 0) co_return static_cast<std::size_t>(r);
    if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) {
      auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, kTuple);
      if (ec) co_return fail("tls read failed", Error(ec.message()));
      continue;
    }
    if (r == GNUTLS_E_PREMATURE_TERMINATION) co_return std::size_t{0};
    if (!gnutls_error_is_fatal(static_cast<int>(r))) continue;
    co_return std::unexpected(tls_error("tls read failed", static_cast<int>(r)));
  }
}

asio::awaitable<Result<void>> TlsStream::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = std::min<std::size_t>(bytes.size(), 16384);
    auto r = gnutls_record_send(session_->s, bytes.data(), n);
    if (r > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(r));
      continue;
    }
    if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) {
      auto [ec] = co_await socket_.async_wait(tcp::socket::wait_write, kTuple);
      if (ec) co_return fail("tls write failed", Error(ec.message()));
      continue;
    }
    co_return std::unexpected(tls_error("tls write failed", static_cast<int>(r)));
  }
  co_return Result<void>{};
}

Result<std::array<std::uint8_t, 32>> TlsStream::exporter(std::string_view label) const {
  std::array<std::uint8_t, 32> out{};
  int r = gnutls_prf_rfc5705(session_->s, label.size(), label.data(), 0, nullptr, out.size(),
                             reinterpret_cast<char*>(out.data()));
  if (r < 0) return std::unexpected(tls_error("the tls exporter failed", r));
  return out;
}

}  // namespace hoplark::link
