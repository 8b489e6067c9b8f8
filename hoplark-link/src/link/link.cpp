/*
 * Binds a QUIC endpoint with the host key, starts relay connections, address discovery and
 * optional port mapping, and hands out phones' incoming connections one at a time. Link::bind
 * builds settings through endpoint_builder, then wires callbacks so that each relay connection or
 * mapped-address change yields a fresh HostRecord record, which is signed and published to every
 * relay target. An accept loop spawns one handshake per attempt and sends each PhoneConnection
 * into a channel; next_connection drains that channel until the closing watch changes. A
 * PhoneConnection accepts the phone's first bidirectional stream on first use and serialises each
 * direction with its own lock. Its close finishes the send half within a time limit before closing
 * the connection.
 */
#include "link/link.h"

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "base/bytes.h"
#include "link/address/address_record.h"
#include "link/address/host_record.h"

namespace hoplark::link {

namespace {

// Completes one handshake and queues the connection; a failure anywhere is
// dropped without a trace.
asio::awaitable<void> accept_incoming(QuicAttempt attempt, Sender<std::shared_ptr<PhoneConnection>> tx,
                                      std::chrono::milliseconds finish_limit) {
  auto connecting = attempt.accept();
  // An attempt that cannot be accepted, or whose handshake fails, ends here and sends nothing.
  if (!connecting) co_return;
  auto conn = co_await connecting->handshake();
  if (!conn) co_return;
  auto phone = std::make_shared<PhoneConnection>(std::move(*conn), finish_limit);
  // Each task holds its own copy of the sender, and the receiving side is polled by
  // next_connection.
  tx.send(std::move(phone));
}

asio::awaitable<void> accept_loop(QuicEndpoint endpoint, Sender<std::shared_ptr<PhoneConnection>> tx,
                                  std::chrono::milliseconds finish_limit) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto attempt = co_await endpoint.accept();
    // An empty accept ends the loop, and no further connections reach the channel.
    if (!attempt) break;
    // Each handshake runs on its own, so a slow one never holds up the next.
    spawn_detached(ex, accept_incoming(std::move(*attempt), tx, finish_limit));
  }
}

// Finishes the sending half and waits for the phone to have all of it, or
// for the connection to end.
asio::awaitable<void> finish_stream(std::shared_ptr<StreamPair> pair, QuicConnection connection) {
  using namespace asio::experimental::awaitable_operators;
  {
    // Taking the send lock means the finish cannot land in the middle of a write_all that is still
    // running.
    auto guard = co_await pair->send_lock.lock();
    (void)pair->send.finish();
  }
  auto received = pair->send.received();
  auto closed = connection.closed();
  // Whichever finishes first ends the wait: the phone acknowledging all the data, or the
  // connection closing.
  co_await (std::move(received) || std::move(closed));
}

asio::awaitable<void> publish_one(RelayTarget target, EndpointId id, std::vector<std::uint8_t> record) {
  (void)co_await publish_address_record(std::move(target), id, std::move(record));
}

// Signs the host's record and stores it on every relay, all at once so that
// a relay that hangs (the one just left, often) delays no other; a relay
// that cannot take it now gets it at the next refresh.
asio::awaitable<void> publish_record(std::vector<RelayTarget> targets, HostKey key, AddressRecord record) {
  // A record that cannot be signed, for example one whose id is not the key's, is dropped and
  // nothing is published.
  auto bytes = sign_address_record(record, key);
  if (!bytes) co_return;
  auto ex = co_await asio::this_coro::executor;
  // Every target gets its own copy of the signed bytes, and no task waits for another.
  for (auto& t : targets) spawn_detached(ex, publish_one(std::move(t), record.id, *bytes));
}

}  // namespace

Result<std::vector<RelayTarget>> relay_targets(const std::vector<RelayServer>& relays,
                                               const std::optional<std::string>& trust_file) {
  // Either one trust file for all relays, or the system's trust store. The result is shared by
  // every target built below.
  auto trust =
      trust_file ? TlsCredentials::client_trusting_file(*trust_file) : TlsCredentials::client_with_system_trust();
  if (!trust) return fail("the relays' trust anchors cannot be loaded", trust.error());
  std::vector<RelayTarget> out;
  for (const auto& r : relays) out.push_back(RelayTarget{r.url, *trust});
  return out;
}

Result<QuicSettings> endpoint_builder(const HostKey& key, RelayMode mode, const LinkSettings& link) {
  QuicSettings settings = QuicSettings::standard();
  // Mode 0 uses the relay URLs from the link settings, and mode 1 keeps the standard settings'
  // relays. Any other mode uses minimal settings with relays turned off.
  if (mode == 0) {
    std::vector<RelayServer> relays;
    for (const auto& text : link.relay_urls) {
      auto url = parse_url(text);
      // The first URL that fails to parse refuses the whole settings build.
      if (!url) return fail(fmt::format("bad relay url {}", text), url.error());
      relays.push_back(RelayServer{std::move(*url), link.relay_quic_port});
    }
    settings.set_custom_relays(std::move(relays));
  } else if (mode != 1) {
    settings = QuicSettings::minimal();
    settings.disable_relays();
  }
  settings.set_secret_key(key);
  settings.set_alpns({std::string(kAlpn)});
  return settings;
}

// ---- PhoneConnection

PhoneConnection::PhoneConnection(QuicConnection connection, std::chrono::milliseconds finish_limit)
    : remote_id(key_text(connection.peer_id())), connection_(std::move(connection)), finish_limit_(finish_limit) {}

std::shared_ptr<StreamPair> PhoneConnection::filled() const {
  std::lock_guard lock(cell_mu_);
  return cell_;
}

// Checked both before and after taking fill_lock_. Callers that race here all wait on one
// accept_bi, and every one of them gets the same pair.
asio::awaitable<Result<std::shared_ptr<StreamPair>>> PhoneConnection::stream() {
  if (auto pair = filled()) co_return pair;
  auto guard = co_await fill_lock_.lock();
  if (auto pair = filled()) co_return pair;
  // The stream is the first bidirectional stream the phone opens. Later streams are never
  // accepted.
  auto taken = co_await connection_.accept_bi();
  if (!taken) co_return std::unexpected(taken.error());
  auto pair = std::make_shared<StreamPair>();
  pair->send = std::move(taken->send);
  pair->recv = std::move(taken->recv);
  {
    std::lock_guard lock(cell_mu_);
    cell_ = pair;
  }
  co_return pair;
}

asio::awaitable<Result<WipingBytes>> PhoneConnection::read(std::size_t max) {
  std::optional<Error> failure;
  auto pair = co_await stream();
  if (pair) {
    auto guard = co_await (*pair)->recv_lock.lock();
    auto chunk = co_await (*pair)->recv.read_chunk(max);
    // Moved, not copied: a copy would leave the chunk's bytes behind unwiped.
    if (chunk) co_return std::move(*chunk).value_or(WipingBytes{});
    failure = chunk.error();
  } else {
    failure = pair.error();
  }
  // Once the connection has ended, its stream has ended too.
  if (connection_.close_reason()) co_return WipingBytes{};
  co_return fail("read failed", std::move(*failure));
}

asio::awaitable<Result<void>> PhoneConnection::write_all(std::span<const std::uint8_t> bytes) {
  std::optional<Error> failure;
  auto pair = co_await stream();
  if (pair) {
    auto guard = co_await (*pair)->send_lock.lock();
    // write_some may take only part of the span, so the loop advances by its count until
    // everything is written or a write fails.
    while (!bytes.empty()) {
      auto n = co_await (*pair)->send.write_some(bytes);
      if (!n) {
        failure = n.error();
        break;
      }
      bytes = bytes.subspan(*n);
    }
    if (!failure) co_return Result<void>{};
  } else {
    failure = pair.error();
  }
  // A closed connection's reason is reported in place of the stream error it caused.
  if (auto reason = connection_.close_reason()) co_return fail(fmt::format("the link is closed: {}", reason->text()));
  co_return fail("write failed", std::move(*failure));
}

asio::awaitable<void> PhoneConnection::close(std::string reason) {
  // With no stream ever opened there is nothing to finish, and the connection closes at once.
  if (auto pair = filled()) {
    auto finish = finish_stream(pair, connection_);
    // The finish is waited on for no longer than finish_limit_, so a phone that never acknowledges
    // cannot hold close open.
    co_await with_timeout(finish_limit_, std::move(finish));
  }
  close_now(reason);
}

void PhoneConnection::close_now(std::string_view reason) {
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  // Closes with code 0 and the reason's bytes as the close payload.
  connection_.close(0, bytes);
}

std::optional<PathSnapshot> PhoneConnection::path() const {
  return connection_.path();
}

// ---- Link

asio::awaitable<Result<Link>> Link::bind(HostKey key, std::optional<asio::ip::udp::endpoint> bind_address,
                                         RelayMode mode) {
  // Binds with default LinkSettings.
  LinkSettings link;
  auto bound = co_await bind(key, bind_address, mode, link);
  co_return bound;
}

asio::awaitable<Result<Link>> Link::bind(HostKey key, std::optional<asio::ip::udp::endpoint> bind_address,
                                         RelayMode mode, LinkSettings link) {
  auto settings = endpoint_builder(key, mode, link);
  if (!settings) co_return std::unexpected(settings.error());
  if (bind_address) {
    if (auto ok = settings->set_bind_address(*bind_address); !ok) co_return fail("bad bind address", ok.error());
  }
  auto ex = co_await asio::this_coro::executor;
  auto endpoint = QuicEndpoint::bind(ex, std::move(*settings));
  if (!endpoint) co_return fail("bind failed", endpoint.error());
  std::shared_ptr<RelayLink> relays;
  std::shared_ptr<AddressDiscovery> discovery;
  std::vector<RelayTarget> targets;
  // This one HostRecord is shared by the relay and port-mapping callbacks. Its lock and rising
  // stamps keep their records ordered even when both fire.
  auto record = std::make_shared<HostRecord>(endpoint->id());
  // Where the link's own traffic goes: the port mapping asks the route
  // toward it, so that it finds the router these packets leave through.
  auto servers = std::make_shared<ServerAddresses>();
  // Relays and address discovery report each server they reach here. The router gateway below
  // reads the same set.
  auto reached = [servers](const asio::ip::address& server) { servers->reached(server); };
  // Custom relays and the endpoint's defaults alike: whichever list is in use.
  if (!endpoint->settings().relays().empty()) {
    auto made = relay_targets(endpoint->settings().relays(), link.relay_trust_file);
    if (!made) co_return fail("bind failed", made.error());
    targets = std::move(*made);
    RelayLinkOptions options;
    options.relays = targets;
    options.ping_interval = link.relay_ping_interval;
    options.silence_limit = link.relay_silence_limit;
    options.clock = link.clock;
    // Publishes only once a relay is known. set_relay returns nothing before that.
    options.on_connected = [ex, targets, key, record, clock = link.clock](std::shared_ptr<const Url> via) {
      if (auto r = record->set_relay(std::move(via), clock->unix_millis()))
        spawn_detached(ex, publish_record(targets, key, *r));
    };
    options.on_reached = reached;
    relays = RelayLink::start(ex, *endpoint, key, std::move(options));
    AddressDiscoveryOptions asking;
    asking.on_reached = reached;
    discovery = AddressDiscovery::start(ex, *endpoint, endpoint->settings().relays(), asking);
  }
  std::shared_ptr<PortMapper> mapper;
  // Port mapping needs both the endpoint's setting and the link's setting.
  if (endpoint->settings().port_mapping && link.port_mapping) {
    std::uint16_t port = 0;
    // A loopback endpoint has nothing a router could map.
    for (const auto& local : endpoint->local_addresses())
      if (local.address().is_v4() && !local.address().is_loopback()) port = local.port();
    if (port != 0) {
      PortMapperOptions options;
      options.internal_port = port;
      options.log = link.log;
      // A mapped address is a candidate like an observed one, and goes into
      // the published record.
      options.on_change = [ex, ep = *endpoint, targets, key, record,
                           clock = link.clock](std::optional<asio::ip::udp::endpoint> external) {
        auto copy = ep;
        copy.set_mapped(external);
        // A lost mapping (nullopt) also yields a new record, one without the address.
        if (auto r = record->set_mapped(external, clock->unix_millis()))
          spawn_detached(ex, publish_record(targets, key, *r));
      };
      auto gateway = link.gateway;
      gateway.servers = servers;
      mapper =
          PortMapper::start(ex, steady_mapping_clock(ex), make_router_gateway(std::move(gateway)), std::move(options));
    }
  }
  auto [tx, rx] = make_channel<std::shared_ptr<PhoneConnection>>();
  // The loop holds a copy of the endpoint, so it runs apart from the Link.
  spawn_detached(ex, accept_loop(*endpoint, std::move(tx), link.finish_limit));
  // The watch starts at false. Setting it to true ends every pending next_connection.
  auto closing = make_watch(false);
  auto open = std::make_unique<Open>(std::move(*endpoint), std::move(closing.first));
  open->relays = std::move(relays);
  open->discovery = std::move(discovery);
  open->mapper = std::move(mapper);
  co_return Link(std::move(open), std::make_shared<Incoming>(std::move(rx)));
}

// Stops relays and discovery before signalling closing and closing the endpoint, so they stop
// using an endpoint that is going away.
Link::Open::~Open() {
  if (relays) relays->stop();
  if (discovery) discovery->stop();
  // The mapping is deleted on the mapper's own thread, without waiting here.
  if (mapper) mapper->stop_soon();
  closing.send(true);
  endpoint.close_now();
}

EndpointId Link::endpoint_id() const {
  return open_->endpoint.id();
}

std::vector<asio::ip::udp::endpoint> Link::local_addresses() const {
  return open_->endpoint.local_addresses();
}

asio::awaitable<std::shared_ptr<PhoneConnection>> Link::next_connection() {
  using namespace asio::experimental::awaitable_operators;
  auto closing = open_->closing.subscribe();
  auto incoming = incoming_;
  auto lock_op = incoming->lock.lock();
  auto change_op = closing.changed();
  // Waiting for the incoming lock races against closing, so a caller queued behind another caller
  // still returns when the Link closes.
  auto first = co_await (std::move(lock_op) || std::move(change_op));
  if (first.index() == 1) co_return nullptr;
  auto guard = std::move(std::get<0>(first));
  // Closing may have changed while the lock was being taken.
  if (closing.has_changed()) co_return nullptr;
  for (;;) {
    // Waiting for readiness (not receiving) in the race loses no connection
    // when the change of closing wins.
    auto change_again = closing.changed();
    auto ready_op = incoming->rx.ready();
    auto second = co_await (std::move(change_again) || std::move(ready_op));
    if (second.index() == 0 || closing.has_changed()) co_return nullptr;
    // ready can complete with nothing to receive. In that case the loop checks for the channel's
    // end and otherwise waits again.
    if (auto phone = incoming->rx.try_recv()) co_return std::move(*phone);
    if (incoming->rx.ended()) co_return nullptr;
  }
}

std::shared_ptr<const Url> Link::current_relay() const {
  // Without relays there is never a current relay.
  return open_->relays ? open_->relays->current() : nullptr;
}

// Unlike the destructor, this waits for the endpoint to close and then for the mapper to finish
// stopping.
asio::awaitable<void> Link::close() {
  if (open_->relays) open_->relays->stop();
  if (open_->discovery) open_->discovery->stop();
  open_->closing.send(true);
  // The router's mapping goes while the connections drain.
  auto mapper = open_->mapper;
  if (mapper) mapper->stop_soon();
  co_await open_->endpoint.close();
  if (mapper) co_await mapper->stop();
}

LinkBinder make_link_binder(LinkSettings settings) {
  // Each bind call uses a copy of the captured settings, without a bind address and in mode 0.
  return [settings = std::move(settings)](HostKey key) { return Link::bind(key, std::nullopt, 0, settings); };
}

}  // namespace hoplark::link
