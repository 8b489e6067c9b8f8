/*
 * Connects a test phone to a host over QUIC and talks over one bidirectional stream: connect dials
 * a known address, while connect_by_id looks up the host's address record through relays, links to
 * the relay it names and connects through it. Both return a shared TestPhone owning endpoint,
 * connection and stream, with the connect time recorded. Every read goes through read_some, which
 * serves pending_ first, then the stream, and remembers the stream's end; read_exact, read_to_end
 * and read_frame build on it, read_frame splitting bytes into frames with frames_. A relay link
 * and discovery, when present, are stopped by the destructor or by shutdown.
 */
#include "phone/test_phone.h"

#include <asio/this_coro.hpp>

#include <atomic>
#include <future>
#include <optional>

#include <fmt/format.h>

#include "base/random.h"
#include "base/runtime.h"
#include "link/address/address_record.h"
#include "link/link.h"
#include "link/lookup/address_lookup.h"
#include "link/relay/relay_client.h"

namespace hoplark::phone {

using asio::ip::udp;

asio::awaitable<Result<std::shared_ptr<TestPhone>>> TestPhone::connect(link::EndpointId host_id, udp::endpoint address,
                                                                       PhoneOptions options) {
  auto settings = link::QuicSettings::minimal();
  // A phone given no key draws a fresh one on each connect.
  if (!options.key) {
    auto key = random_bytes<32>();
    if (!key) co_return std::unexpected(key.error());
    options.key = *key;
  }
  settings.set_secret_key(link::HostKey(*options.key));
  settings.set_alpns(options.alpns);
  settings.claimed_public_key = options.claimed_key;
  settings.direct_paths = !options.relay_only;
  // An explicit bind wins; otherwise a loopback host is reached from that same loopback address,
  // and any other host from the wildcard address of its family, with port 0 in both cases.
  udp::endpoint bind_at = options.bind.value_or(
      address.address().is_loopback()
          ? udp::endpoint(address.address(), 0)
          : udp::endpoint(address.address().is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                                                    : asio::ip::address(asio::ip::address_v4::any()),
                          0));
  if (auto ok = settings.set_bind_address(bind_at); !ok) co_return fail("bad phone bind address", ok.error());
  auto ex = co_await asio::this_coro::executor;
  auto endpoint = link::QuicEndpoint::bind(ex, std::move(settings));
  if (!endpoint) co_return fail("the phone could not bind", endpoint.error());
  auto started = std::chrono::steady_clock::now();
  // connect_time covers only the handshake; opening the stream is not timed.
  auto connection = co_await endpoint->connect(address, host_id);
  if (!connection) co_return fail("the phone could not connect", connection.error());
  auto elapsed = std::chrono::steady_clock::now() - started;
  auto stream = co_await connection->open_bi();
  if (!stream) co_return fail("the phone could not open its stream", stream.error());
  std::shared_ptr<TestPhone> phone(new TestPhone(std::move(*endpoint), std::move(*connection), std::move(*stream)));
  phone->stats_.connect_time = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
  co_return phone;
}

asio::awaitable<Result<std::shared_ptr<TestPhone>>> TestPhone::connect_by_id(link::EndpointId host_id,
                                                                             std::vector<link::RelayTarget> lookup,
                                                                             PhoneOptions options) {
  // The first lookup entry also sets the wait limit and the trust used for the host's relay below,
  // so an empty list is refused up front.
  if (lookup.empty()) co_return fail("no relay to look the host up on");
  auto settings = link::QuicSettings::minimal();
  if (!options.key) {
    auto key = random_bytes<32>();
    if (!key) co_return std::unexpected(key.error());
    options.key = *key;
  }
  link::HostKey key(*options.key);
  settings.set_secret_key(key);
  settings.set_alpns(options.alpns);
  settings.claimed_public_key = options.claimed_key;
  settings.direct_paths = !options.relay_only;
  // The endpoint's settings say how peers are looked up.
  settings.lookup() = options.lookup;
  // Unlike connect, the default bind here is IPv4 loopback with port 0.
  if (auto ok = settings.set_bind_address(
          options.bind.value_or(udp::endpoint(asio::ip::address(asio::ip::address_v4::loopback()), 0)));
      !ok)
    co_return fail("bad phone bind address", ok.error());
  auto ex = co_await asio::this_coro::executor;
  auto endpoint = link::QuicEndpoint::bind(ex, std::move(settings));
  if (!endpoint) co_return fail("the phone could not bind", endpoint.error());

  if (!endpoint->settings().address_lookup()) co_return fail("no way to look the host up");
  auto started = std::chrono::steady_clock::now();
  // A host that has just started publishes its record once it reaches a
  // relay: until the limit, a lookup that finds none is asked again.
  const auto give_up = started + lookup.front().limit;
  std::optional<link::FoundRecord> found;
  for (;;) {
    found = co_await link::look_up_address_record(host_id, endpoint->settings().lookup(), lookup, options.log);
    if (found || std::chrono::steady_clock::now() >= give_up) break;
    co_await sleep_for(std::chrono::milliseconds(200));
  }
  if (!found) co_return fail("no valid address record for the host was found");
  auto record = std::optional<link::AddressRecord>(found->record);
  if (record->relays.empty()) co_return fail("the host's address record names no relay");
  // Only the first relay the record names is used.
  auto url = link::parse_url(record->relays.front());
  if (!url) co_return fail("the host's relay url does not parse", url.error());

  // The relay connection is up once its first proof was welcomed.
  auto up = std::make_shared<std::promise<void>>();
  // The callback may fire on each connect; the atomic flag lets only the first call set the
  // promise, since a second set_value would throw.
  auto told = std::make_shared<std::atomic<bool>>(false);
  link::RelayLinkOptions relay_options;
  relay_options.relays = {link::RelayTarget{*url, lookup.front().trust, lookup.front().limit}};
  relay_options.on_connected = [up, told](std::shared_ptr<const link::Url>) {
    if (!told->exchange(true)) up->set_value();
  };
  auto relays = link::RelayLink::start(ex, *endpoint, key, std::move(relay_options));
  auto ready = up->get_future();
  auto limit = std::chrono::steady_clock::now() + lookup.front().limit;
  // Polls the future every 5 ms instead of blocking on it, so the executor is not held; the phone
  // gives up once the same limit has passed, measured from now rather than from started.
  while (ready.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > limit) {
      relays->stop();
      co_return fail(fmt::format("the host's relay {} cannot be reached", url->text()));
    }
    co_await sleep_for(std::chrono::milliseconds(5));
  }
  // Where the relays' discovery services see the phone is a candidate for
  // its direct path.
  std::shared_ptr<link::AddressDiscovery> discovery;
  // A relay-only phone starts no discovery, so discovery stays null and the cleanups below check
  // for it.
  if (!options.relay_only) {
    std::vector<link::RelayServer> services;
    for (const auto& t : lookup) services.push_back({t.url, link::kProductRelayQuicPort});
    discovery = link::AddressDiscovery::start(ex, *endpoint, services);
  }
  auto connection = co_await endpoint->connect_relayed(host_id);
  if (!connection) {
    relays->stop();
    if (discovery) discovery->stop();
    co_return fail("the phone could not connect through the relay", connection.error());
  }
  // Unlike connect, this time includes the lookup and the wait for the relay.
  auto elapsed = std::chrono::steady_clock::now() - started;
  auto stream = co_await connection->open_bi();
  // Each failure after the relay link has started stops it, and discovery if running, since no
  // phone will own them.
  if (!stream) {
    relays->stop();
    if (discovery) discovery->stop();
    co_return fail("the phone could not open its stream", stream.error());
  }
  std::shared_ptr<TestPhone> phone(new TestPhone(std::move(*endpoint), std::move(*connection), std::move(*stream)));
  // The phone keeps the relay link and discovery alive and stops them in its destructor or in
  // shutdown.
  phone->relays_ = std::move(relays);
  phone->discovery_ = std::move(discovery);
  phone->stats_.connect_time = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
  co_return phone;
}

TestPhone::~TestPhone() {
  if (relays_) relays_->stop();
  if (discovery_) discovery_->stop();
}

// write_some may take only part of the buffer; the loop sends the rest and counts only the bytes
// accepted.
asio::awaitable<Result<void>> TestPhone::send(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = co_await stream_.send.write_some(bytes);
    if (!n) co_return std::unexpected(n.error());
    stats_.bytes_sent += *n;
    bytes = bytes.subspan(*n);
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> TestPhone::send_line(std::string_view line) {
  std::vector<std::uint8_t> bytes(line.begin(), line.end());
  bytes.push_back('\n');
  auto sent = co_await send(bytes);
  // lines_sent counts only lines sent whole.
  if (sent) ++stats_.lines_sent;
  co_return sent;
}

asio::awaitable<Result<std::vector<std::uint8_t>>> TestPhone::read_some(std::size_t max) {
  // Bytes in pending_ are served first, at most max of them, before the stream is touched.
  if (!pending_.empty()) {
    auto n = std::min(max, pending_.size());
    std::vector<std::uint8_t> out(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    co_return out;
  }
  if (ended_) co_return std::vector<std::uint8_t>{};
  auto chunk = co_await stream_.recv.read_chunk(max);
  if (!chunk) co_return std::unexpected(chunk.error());
  // No chunk means the peer finished sending; ended_ makes later calls return empty without
  // reading again.
  if (!*chunk) {
    ended_ = true;
    co_return std::vector<std::uint8_t>{};
  }
  stats_.bytes_received += (*chunk)->size();
  co_return std::vector<std::uint8_t>((*chunk)->begin(), (*chunk)->end());
}

asio::awaitable<Result<std::vector<std::uint8_t>>> TestPhone::read_exact(std::size_t n) {
  std::vector<std::uint8_t> out;
  out.reserve(n);
  while (out.size() < n) {
    auto chunk = co_await read_some(n - out.size());
    if (!chunk) co_return std::unexpected(chunk.error());
    // At the stream's end the bytes so far are returned, so the result can be shorter than n.
    if (chunk->empty()) break;
    out.insert(out.end(), chunk->begin(), chunk->end());
  }
  co_return out;
}

asio::awaitable<Result<std::vector<std::uint8_t>>> TestPhone::read_to_end() {
  std::vector<std::uint8_t> out;
  for (;;) {
    // Reads up to 1 MiB at a time until the stream ends.
    auto chunk = co_await read_some(1 << 20);
    if (!chunk) co_return std::unexpected(chunk.error());
    if (chunk->empty()) co_return out;
    out.insert(out.end(), chunk->begin(), chunk->end());
  }
}

asio::awaitable<Result<std::optional<HostFrame>>> TestPhone::read_frame() {
  for (;;) {
    // Frames already split are handed out before more bytes are read, so one read can feed several
    // calls.
    auto next = frames_.next();
    if (!next) co_return std::unexpected(next.error());
    if (*next) {
      ++stats_.frames;
      if ((*next)->kind == static_cast<std::uint8_t>(wire::FrameKind::Video)) ++stats_.video_frames;
      if ((*next)->kind == static_cast<std::uint8_t>(wire::FrameKind::Event)) ++stats_.events;
      co_return std::move(*next);
    }
    auto piece = co_await read_some(1 << 20);
    if (!piece) co_return std::unexpected(piece.error());
    if (piece->empty()) {
      // An end with bytes still held means a partial frame and is an error; a clean end gives an
      // empty optional.
      if (frames_.pending() > 0) co_return fail("the stream ended inside a frame");
      co_return std::optional<HostFrame>{};
    }
    frames_.push(*piece);
  }
}

Result<void> TestPhone::finish() {
  return stream_.send.finish();
}

// The reason text goes out as raw bytes, with no terminator.
void TestPhone::close(std::uint64_t code, std::string_view reason) {
  connection_.close(code, std::span(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()));
}

asio::awaitable<link::QuicCloseReason> TestPhone::closed() {
  co_await connection_.closed();
  co_return *connection_.close_reason();
}

asio::awaitable<void> TestPhone::shutdown() {
  if (relays_) relays_->stop();
  if (discovery_) discovery_->stop();
  co_await endpoint_.close();
}

}  // namespace hoplark::phone
