// TLS over a TCP socket of the runtime (GnuTLS, non-blocking, driven by the
// socket's readiness), for the relay's HTTPS and its clients. One reader and
// one writer may use a stream at once from tasks on the same strand.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/error.h"

namespace hoplark::link {

// Certificates and keys a TLS side uses: a server's certificate chain and
// key, or a client's trust anchors.
class TlsCredentials {
 public:
  // A server's certificate chain and private key, both PEM files.
  static Result<TlsCredentials> server_from_files(const std::string& cert_file, const std::string& key_file);
  // A client trusting the system's anchors, or only those of a PEM file.
  static Result<TlsCredentials> client_with_system_trust();
  static Result<TlsCredentials> client_trusting_file(const std::string& ca_file);

  struct Impl;
  std::shared_ptr<Impl> impl;
};

class TlsStream {
 public:
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Connects to host:port and completes a handshake that checks the
  // server's certificate for `host`, within `limit`.
  static asio::awaitable<Result<std::shared_ptr<TlsStream>>> connect(std::string host, std::uint16_t port,
                                                                     TlsCredentials trust,
                                                                     std::chrono::milliseconds limit);
  // Completes the client's side of that handshake on a socket already
  // connected to `host` (set up as its caller wished).
  static asio::awaitable<Result<std::shared_ptr<TlsStream>>> start_client(asio::ip::tcp::socket socket,
                                                                          std::string host, TlsCredentials trust,
                                                                          std::chrono::milliseconds limit);
  // Completes the server's side of the handshake on an accepted socket.
  static asio::awaitable<Result<std::shared_ptr<TlsStream>>> accept(asio::ip::tcp::socket socket,
                                                                    TlsCredentials credentials,
                                                                    std::chrono::milliseconds limit);

  // 1..buffer.size() bytes, or 0 at the peer's end of the stream.
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer);
  asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> bytes);
  // The room the stream's own read and write buffers hold now (the TLS
  // session's are not counted).
  std::size_t held_bytes() const;
  // Whether a whole record has been read from the socket and not yet taken
  // by read_some, so that the next read_some need not wait for the network.
  bool has_whole_record() const;
  // Bytes the socket has taken so far, and whether records wait for it to
  // take more: what a writer that watches for progress looks at.
  std::uint64_t bytes_sent() const;
  bool has_unsent() const;
  // The connection's keying material for a label (RFC 8446 7.5), the same on
  // both sides of this connection and unrelated on any other.
  Result<std::array<std::uint8_t, 32>> exporter(std::string_view label) const;
  // Ends the TCP connection at once; pending reads and writes fail.
  void close();
  // Ends it at once and drops what the system still holds for the peer,
  // telling it so (a reset): for a peer that takes nothing, whose bytes
  // would otherwise wait in the system until it gave up on them.
  void reset();
  bool is_open() const { return socket_.is_open(); }
  asio::ip::tcp::endpoint remote() const;
  asio::ip::tcp::socket::native_handle_type native_handle() { return socket_.native_handle(); }

  // For tests only: the TLS session takes no more of the bytes read, and
  // answers "try again" as a library that read nothing would. After
  // `times` such answers it fails, so that a reader that keeps asking ends.
  void stop_session_reading_for_tests(int times);

  // The GnuTLS session with its read and write buffers (public only for the
  // transport functions the session calls).
  struct Session;

 private:
  TlsStream(asio::ip::tcp::socket socket, TlsCredentials creds);
  asio::awaitable<Result<void>> handshake(std::chrono::milliseconds limit);
  // Reads what the socket holds into the read buffer, waiting for some when
  // there is none: false at the end of the stream.
  asio::awaitable<Result<bool>> fill();
  // Writes every record made so far; a flush already under way writes those
  // made meanwhile too, and another caller returns at once.
  asio::awaitable<Result<void>> flush();
  // Writes what the socket takes now of the records made, without waiting;
  // the rest goes with the next write. For records a read makes, so that a
  // reader never waits for the socket to take bytes.
  void flush_now();

  asio::ip::tcp::socket socket_;
  TlsCredentials creds_;
  std::unique_ptr<Session> session_;
};

}  // namespace hoplark::link
