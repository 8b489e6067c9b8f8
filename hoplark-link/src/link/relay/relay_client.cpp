/*
 * Talks HTTPS to a relay in two ways: short exchanges, one connection each, that look up and
 * publish address records, and a long-lived WebSocket on which a RelayClient proves its key and
 * carries datagrams. Both start with open() and read_response(); connect() then upgrades, feeds
 * any bytes that followed the 101 head to the frame reader, sends the proof and waits for the
 * welcome. Datagram writes and control frames (pings, and pongs to the relay's pings) share
 * write_lock_, and owed control frames go out ahead of the next datagram batch or from a writer
 * coroutine of their own, at most one at a time.
 */
#include "link/relay/relay_client.h"

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "base/base64.h"
#include "base/bytes.h"
#include "base/random.h"
#include "base/runtime.h"
#include "link/relay/http_head.h"

namespace hoplark::link {
namespace {

// Checked against Content-Length before any body byte is awaited, so a huge announced length fails
// at once instead of being buffered.
constexpr std::size_t kResponseBodyMax = 65536;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct Response {
  HttpHead head;
  std::string body;
};

// Reads one response head (and its body unless it is an upgrade); what comes
// after it stays in `pending`.
asio::awaitable<Result<Response>> read_response(TlsStream& tls, std::string& pending) {
  // One read's worth of bytes; `more` appends each read to `pending`, so a head split over many
  // TLS records is found once the last piece arrives.
  std::array<std::uint8_t, 16384> buf;
  auto more = [&]() -> asio::awaitable<Result<void>> {
    auto n = co_await tls.read_some(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return fail("the relay ended the connection");
    pending.append(reinterpret_cast<const char*>(buf.data()), *n);
    co_return Result<void>{};
  };
  std::optional<std::size_t> end;
  for (;;) {
    auto found = find_http_head_end(pending);
    if (!found) co_return std::unexpected(found.error());
    // find_http_head_end gives nothing while the blank line is missing, and an error once the
    // bytes are too long to be a head, which ends the loop.
    if ((end = *found)) break;
    if (auto ok = co_await more(); !ok) co_return std::unexpected(ok.error());
  }
  auto head = parse_http_response(std::string_view(pending).substr(0, *end));
  // The head is erased even when it fails to parse, so `pending` never holds it afterwards.
  pending.erase(0, *end);
  if (!head) co_return std::unexpected(head.error());
  Response r{*head, {}};
  // After a 101 the rest of `pending` is WebSocket bytes, not a body; connect() hands them to the
  // frame reader.
  if (head->status == 101) co_return r;
  auto length = head->content_length();
  if (!length) co_return std::unexpected(length.error());
  if (*length > kResponseBodyMax) co_return fail("the relay's answer is too large");
  // Only the missing bytes are read: with Content-Length 10 and 4 bytes already pending, reads
  // continue until at least 10 are there, and any surplus stays in `pending`.
  while (pending.size() < *length) {
    if (auto ok = co_await more(); !ok) co_return std::unexpected(ok.error());
  }
  r.body = pending.substr(0, *length);
  pending.erase(0, *length);
  co_return r;
}

// A request of one exchange ("Connection: close"), or with `extra` fields
// that say otherwise.
std::string request_head(std::string_view method, const Url& url, std::string_view target, std::size_t length,
                         std::string_view extra = "Connection: close\r\n") {
  // A port given in the URL goes into Host as well, e.g. host "h" with port 8443 gives "Host:
  // h:8443"; without one only the host name is sent.
  auto host = url.port ? fmt::format("{}:{}", url.host, *url.port) : url.host;
  // `extra` must end with CRLF of its own, since Content-Length follows it directly on the next
  // line.
  return fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n{}Content-Length: {}\r\n\r\n", method, target, host, extra, length);
}

// The host name as TLS checks it: without IPv6 brackets, and without the
// final full stop of an absolute DNS name (server names never carry it).
std::string tls_host(const Url& url) {
  auto h = url.host;
  // "[::1]" becomes "::1"; a host of two characters or fewer is left alone.
  if (h.size() > 2 && h.front() == '[') h = h.substr(1, h.size() - 2);
  // "a.b." becomes "a.b".
  if (h.size() > 1 && h.back() == '.') h.pop_back();
  return h;
}

asio::awaitable<Result<std::shared_ptr<TlsStream>>> open(const RelayTarget& t) {
  // Plain http is refused; a URL without a port reaches 443.
  if (t.url.scheme != "https") co_return fail(fmt::format("{} is not an https url", t.url.text()));
  co_return co_await TlsStream::connect(tls_host(t.url), t.url.port.value_or(443), t.trust, t.limit);
}

asio::awaitable<Result<Response>> exchange(const RelayTarget& t, std::string request,
                                           std::span<const std::uint8_t> body) {
  auto tls = co_await open(t);
  if (!tls) co_return std::unexpected(tls.error());
  // Head and body go out in one write.
  std::vector<std::uint8_t> out(request.begin(), request.end());
  out.insert(out.end(), body.begin(), body.end());
  if (auto ok = co_await (*tls)->write_all(out); !ok) co_return std::unexpected(ok.error());
  std::string pending;
  // The time limit covers only waiting for the answer; the connect and the write are not inside
  // with_timeout.
  auto r = co_await with_timeout(t.limit, read_response(**tls, pending));
  // The outer result is empty only on timeout; an error from read_response itself is passed on
  // below as the inner Result.
  if (!r) co_return fail("the relay took too long to answer");
  co_return std::move(*r);
}

std::string records_target(const EndpointId& id) {
  return "/v1/records/" + hex_lower(id);
}

}  // namespace

asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>>> fetch_address_record(RelayTarget target,
                                                                                       EndpointId id) {
  // A GET with an empty body; the answer's body is the record itself.
  auto r = co_await exchange(target, request_head("GET", target.url, records_target(id), 0), {});
  if (!r) co_return fail(fmt::format("looking the id up on {} failed", target.url.text()), r.error());
  // 404 means the relay holds no record, which is not an error.
  if (r->head.status == 404) co_return std::nullopt;
  if (r->head.status != 200)
    co_return fail(fmt::format("{} answered the lookup with {}: {}", target.url.text(), r->head.status, r->body));
  co_return std::vector<std::uint8_t>(r->body.begin(), r->body.end());
}

asio::awaitable<Result<void>> publish_address_record(RelayTarget target, EndpointId id,
                                                     std::vector<std::uint8_t> record) {
  auto r = co_await exchange(target, request_head("PUT", target.url, records_target(id), record.size()), record);
  if (!r) co_return fail(fmt::format("publishing to {} failed", target.url.text()), r.error());
  // Both 200 and 204 count as stored; the refusal text is the body, or the reason phrase when the
  // body is empty.
  if (r->head.status != 204 && r->head.status != 200) co_return fail(r->body.empty() ? r->head.reason : r->body);
  co_return Result<void>{};
}

RelayClient::RelayClient(std::shared_ptr<TlsStream> tls, Url url, std::uint32_t seed, asio::any_io_executor ex,
                         std::shared_ptr<const Clock> clock)
    : tls_(std::move(tls)),
      ex_(std::move(ex)),
      clock_(std::move(clock)),
      last_heard_(clock_->mono_now()),
      url_(std::move(url)),
      reader_(WsReader::Role::Client, 4096),
      rng_(seed) {
  // A seed different from rng_'s, so control frames draw their masks from a sequence of their own
  // under control_mu_ while datagram masks come from rng_.
  control_rng_.seed(seed ^ 0x9e3779b9u);
}

asio::ip::address RelayClient::remote_address() const {
  return tls_->remote().address();
}

asio::awaitable<Result<std::shared_ptr<RelayClient>>> RelayClient::connect(RelayTarget target, HostKey key,
                                                                           RelayProofFault fault,
                                                                           std::shared_ptr<const Clock> clock) {
  auto tls = co_await open(target);
  if (!tls) co_return fail(fmt::format("cannot reach the relay {}", target.url.text()), tls.error());
  // Sixteen random bytes as a WebSocket key; the same nonce later seeds the datagram mask
  // generator.
  auto nonce = random_bytes<16>();
  if (!nonce) co_return std::unexpected(nonce.error());
  auto ws_key = base64_encode(*nonce);
  auto head = request_head("GET", target.url, "/v1/relay", 0,
                           fmt::format("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {}\r\n"
                                       "Sec-WebSocket-Version: 13\r\n",
                                       ws_key));
  if (auto ok = co_await (*tls)->write_all(bytes_of(head)); !ok) co_return std::unexpected(ok.error());
  std::string pending;
  auto resp = co_await with_timeout(target.limit, read_response(**tls, pending));
  if (!resp) co_return fail("the relay took too long to answer");
  if (!*resp) co_return std::unexpected(resp->error());
  const auto& h = (*resp)->head;
  if (h.status != 101) co_return fail(fmt::format("the relay refused the upgrade with {}", h.status));
  // header() gives nothing for an absent or repeated header, so either case fails the comparison
  // with the expected accept value.
  if (!h.has_token("upgrade", "websocket") || h.header("sec-websocket-accept") != websocket_accept(ws_key))
    co_return fail("the relay's upgrade answer is not one");

  std::uint32_t seed = load_le32(nonce->data());
  auto ex = co_await asio::this_coro::executor;
  // Built with new because the constructor is private; the shared_ptr is needed for
  // shared_from_this in owe_control.
  std::shared_ptr<RelayClient> c(new RelayClient(*tls, target.url, seed, ex, std::move(clock)));
  // Frames the relay sent right behind its 101 head are already in `pending` and must reach the
  // reader before any network read.
  c->reader_.feed(bytes_of(pending));

  if (fault != RelayProofFault::Skip) {
    auto exporter = (*tls)->exporter(kRelayExporterLabel);
    if (!exporter) co_return std::unexpected(exporter.error());
    RelayProve prove{ed25519_public_key(key.seed()), {}};
    // Flipping one exporter bit before signing makes the signature cover another connection's
    // exporter.
    if (fault == RelayProofFault::OtherConnection) (*exporter)[0] ^= 1;
    if (fault == RelayProofFault::OtherKey) {
      Ed25519Seed other = key.seed();
      // The proof still names the real public key but is signed with a different seed, whose copy
      // is wiped afterwards.
      other[0] ^= 1;
      prove.signature = sign_relay_proof(*exporter, other);
      secure_wipe(other.data(), other.size());
    } else {
      prove.signature = sign_relay_proof(*exporter, key.seed());
    }
    if (auto ok = co_await c->send_raw(WsOpcode::Binary, write_relay_frame(prove)); !ok)
      co_return std::unexpected(ok.error());
  } else {
    const std::uint8_t byte = 0;
    // Instead of a proof, a one-byte datagram frame to a default-constructed key is sent.
    if (auto ok = co_await c->send(RelayKey{}, std::span(&byte, 1)); !ok) co_return std::unexpected(ok.error());
  }
  // The first frame must be a RelayWelcome within the target's time limit; a close from the relay
  // surfaces as "the relay refused" with its reason.
  auto first = co_await with_timeout(target.limit, c->next());
  if (!first) co_return fail("the relay took too long to welcome the client");
  if (!*first) co_return fail("the relay refused", first->error());
  if (auto* w = std::get_if<RelayWelcome>(&**first)) {
    c->max_datagram_ = w->max_datagram;
    co_return c;
  }
  co_return fail("the relay answered the proof with something else");
}

asio::awaitable<Result<void>> RelayClient::send(const RelayKey& peer, std::span<const std::uint8_t> datagram) {
  std::vector<std::uint8_t> frame;
  frame_datagram(frame, peer, datagram);
  co_return co_await send_framed(frame);
}

void RelayClient::frame_datagram(std::vector<std::uint8_t>& out, const RelayKey& peer,
                                 std::span<const std::uint8_t> datagram) {
  // `false` makes it a RelaySend frame; each datagram gets a fresh mask from rng_.
  append_relay_datagram(out, false, peer, datagram, mask());
}

asio::awaitable<Result<void>> RelayClient::send_framed(std::span<const std::uint8_t> frames) {
  auto guard = co_await write_lock_.lock();
  // Control frames owed go out ahead of the datagrams, in the same turn of
  // the lock, so a busy datagram writer never keeps a pong waiting.
  std::vector<std::uint8_t> control;
  take_control(control);
  if (!control.empty()) {
    // When the control write fails its error is returned and `frames` are not written.
    if (auto ok = co_await tls_->write_all(control); !ok) co_return ok;
  }
  co_return co_await tls_->write_all(frames);
}

void RelayClient::ping() {
  {
    std::lock_guard lock(control_mu_);
    ping_due_ = true;
  }
  // Setting the flag first lets a writer that is already running pick the ping up on its next
  // pass.
  owe_control();
}

void RelayClient::owe_control() {
  {
    std::lock_guard lock(control_mu_);
    // control_writing_ keeps at most one writer coroutine alive; a closed client starts none.
    if (control_writing_ || closed_) return;
    control_writing_ = true;
  }
  // The coroutine holds a shared_ptr, so the client outlives it even when its owner lets go.
  asio::co_spawn(ex_, write_control(shared_from_this()), asio::detached);
}

void RelayClient::take_control(std::vector<std::uint8_t>& out) {
  std::lock_guard lock(control_mu_);
  take_control_locked(out);
}

void RelayClient::take_control_locked(std::vector<std::uint8_t>& out) {
  auto mask = [this] { return static_cast<std::uint32_t>(control_rng_()); };
  if (ping_due_) {
    ping_due_ = false;
    ++pings_;
    std::array<std::uint8_t, 8> payload;
    // The ping's payload is the running count, little-endian: the third ping carries 03 00 00 00
    // 00 00 00 00.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(pings_ >> (8 * i));
    append_websocket_frame(out, WsOpcode::Ping, {payload}, mask());
  }
  if (pong_due_) {
    // The pong echoes the payload of the latest ping only; earlier unanswered pings were
    // overwritten in next().
    append_websocket_frame(out, WsOpcode::Pong, {*pong_due_}, mask());
    pong_due_.reset();
  }
}

// Writes what is owed until nothing is; the reader only notes what it owes
// and reads on, whether or not the connection can take bytes now.
asio::awaitable<void> RelayClient::write_control(std::shared_ptr<RelayClient> self) {
  std::vector<std::uint8_t> frames;
  for (;;) {
    // The write lock is taken before control_mu_, the same order send_framed follows through
    // take_control, so both paths agree on lock order.
    auto guard = co_await self->write_lock_.lock();
    frames.clear();
    {
      // Taken and cleared under one lock: whatever is owed after this
      // moment starts a writer of its own.
      std::lock_guard lock(self->control_mu_);
      self->take_control_locked(frames);
      // control_writing_ is cleared under the same lock that found nothing owed, so owe_control
      // either sees this writer running or starts a new one.
      if (frames.empty() || self->closed_) {
        self->control_writing_ = false;
        co_return;
      }
    }
    if (auto ok = co_await self->tls_->write_all(frames); !ok) {
      // The reading side sees the connection end.
      self->close();
    }
  }
}

asio::awaitable<Result<void>> RelayClient::send_raw(WsOpcode op, std::span<const std::uint8_t> payload) {
  // The frame is masked and built before the lock is awaited, so only the write itself is
  // serialised.
  auto frame = websocket_frame(op, payload, mask());
  // A TLS write that waits must be finished before another starts.
  auto guard = co_await write_lock_.lock();
  co_return co_await tls_->write_all(frame);
}

asio::awaitable<Result<RelayFrame>> RelayClient::next() {
  std::array<std::uint8_t, 16384> buf;
  for (;;) {
    // Whole messages already buffered are handed out before the network is read again.
    auto m = reader_.next();
    if (!m) co_return fail(fmt::format("the relay broke the websocket protocol: {}", m.error().text));
    if (*m) {
      auto& msg = **m;
      if (msg.op == WsOpcode::Close) {
        auto c = read_close_payload(msg.payload);
        // "?" stands in when the close payload cannot be read.
        co_return fail(fmt::format("the relay closed: {}", c ? c->second : std::string("?")));
      }
      if (msg.op == WsOpcode::Ping) {
        {
          std::lock_guard lock(control_mu_);
          // Only the latest ping's payload is kept, replacing any pong still owed.
          pong_due_ = std::move(msg.payload);
        }
        owe_control();
        continue;
      }
      // Pongs and any other non-binary messages are skipped.
      if (msg.op != WsOpcode::Binary) continue;
      auto f = read_relay_frame(msg.payload);
      if (!f) co_return fail("the relay sent a bad frame", f.error());
      co_return std::move(*f);
    }
    auto n = co_await tls_->read_some(buf);
    if (!n) co_return fail("the relay connection failed", n.error());
    if (*n == 0) co_return fail("the relay ended the connection");
    // Any bytes from the relay count as being heard, including its pongs to our pings, which is
    // what keeps silent_for low on a quiet link.
    last_heard_ = clock_->mono_now();
    reader_.feed(std::span(buf.data(), *n));
  }
}

void RelayClient::close() {
  // Set before the TLS close so owe_control and write_control stop starting or continuing writes.
  closed_ = true;
  tls_->close();
}

}  // namespace hoplark::link
