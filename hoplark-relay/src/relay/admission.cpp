/*
 * Decides whether each accepted TCP connection may stay, keyed by three strings derived from the
 * peer address (source, network, site). ConnectionLimits::admit checks the total, the per-key
 * counts and the shared DescriptorBudget, then the per-site arrival rate held in ArrivalLimit, and
 * only then counts the connection. It returns an Admission that keeps the limits alive and gives
 * every count back when destroyed. accept_admitted loops on an acceptor, closing refused sockets
 * and backing off when accept runs out of resources.
 */
#include "relay/admission.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "base/bytes.h"

namespace hoplark::relay {

std::string source_of(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_string();
  auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  // Only the first 8 bytes, so every address in one /64 yields the same 16 hex digits.
  return hex_lower(std::span<const std::uint8_t>(bytes.data(), 8)) + "/64";
}

namespace {

// IPv4, also when mapped into IPv6, as IPv4.
asio::ip::address unmapped(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address;
}

std::string slash24(const asio::ip::address_v4& a) {
  auto b = a.to_bytes();
  return fmt::format("{}.{}.{}.0/24", b[0], b[1], b[2]);
}

std::string v6_prefix(const asio::ip::address_v6& a, std::size_t bytes) {
  auto b = a.to_bytes();
  return hex_lower(std::span<const std::uint8_t>(b.data(), bytes)) + fmt::format("/{}", bytes * 8);
}

}  // namespace

std::string network_of(const asio::ip::address& address) {
  auto a = unmapped(address);
  // 7 bytes give a /56 key; site_of below takes 6 for a /48.
  return a.is_v4() ? slash24(a.to_v4()) : v6_prefix(a.to_v6(), 7);
}

std::string site_of(const asio::ip::address& address) {
  auto a = unmapped(address);
  return a.is_v4() ? slash24(a.to_v4()) : v6_prefix(a.to_v6(), 6);
}

ArrivalLimit::ArrivalLimit(ArrivalRate rate) {
  // Far enough ahead for any rate the program takes, short of overflowing
  // the clock.
  constexpr double kFarthest = 1e18;
  // With interval_ left at zero, take refuses every arrival.
  if (rate.per_second <= 0 || rate.burst == 0) return;
  // Example: 2 per second with burst 5 gives an interval of 500 ms and a slack of 2 s. The clamp
  // keeps the interval at 1 ns or more for very high rates.
  interval_ = std::chrono::nanoseconds(static_cast<std::int64_t>(std::clamp(1e9 / rate.per_second, 1.0, kFarthest)));
  slack_ = std::chrono::nanoseconds(static_cast<std::int64_t>(
      std::min(static_cast<double>(rate.burst - 1) * static_cast<double>(interval_.count()), kFarthest)));
}

bool ArrivalLimit::take(const std::string& key, MonoTime now) {
  if (interval_.count() == 0) return false;
  // One sweep per refill time costs each arrival a constant share.
  if (now - swept_ >= slack_ + interval_) {
    std::erase_if(full_at_, [now](const auto& kv) { return kv.second <= now; });
    swept_ = now;
  }
  auto [it, fresh] = full_at_.try_emplace(key, now);
  // A full time already past means a full bucket, so counting starts from now.
  auto from = std::max(it->second, now);
  // Example with the 500 ms rate: five arrivals at one instant push the full time to now+2.5 s. A
  // sixth would start 2.5 s ahead, past the 2 s slack, and is refused.
  if (from - now > slack_) return false;
  it->second = from + interval_;
  return true;
}

Admission& Admission::operator=(Admission&& other) noexcept {
  if (this != &other) {
    // Gives back this object's own place before taking over the other's.
    release();
    // The moved-from shared_ptr is left empty, so the other's destructor gives nothing back.
    limits_ = std::move(other.limits_);
    from_ = other.from_;
    keys_ = std::move(other.keys_);
  }
  return *this;
}

Admission::~Admission() {
  release();
}

void Admission::release() {
  // Moving limits_ out empties it, so the counts are given back at most once.
  if (auto limits = std::move(limits_)) limits->release(keys_);
}

ConnectionLimits::ConnectionLimits(ConnectionCaps caps, std::shared_ptr<DescriptorBudget> budget,
                                   std::shared_ptr<const Clock> clock)
    : caps_(caps), budget_(std::move(budget)), clock_(std::move(clock)), arrivals_(caps.new_per_site) {}

std::shared_ptr<ConnectionLimits> ConnectionLimits::make(ConnectionCaps caps, std::shared_ptr<DescriptorBudget> budget,
                                                         std::shared_ptr<const Clock> clock) {
  // Built with new because the constructor is private. Being owned by a shared_ptr lets admit call
  // shared_from_this.
  return std::shared_ptr<ConnectionLimits>(new ConnectionLimits(caps, std::move(budget), std::move(clock)));
}

namespace {

bool full(const std::map<std::string, std::size_t>& counts, const std::string& key, std::size_t cap) {
  auto it = counts.find(key);
  // A key with no entry holds no connections.
  return it != counts.end() && it->second >= cap;
}

void give_back(std::map<std::string, std::size_t>& counts, const std::string& key) {
  auto it = counts.find(key);
  // Removing keys at zero keeps the maps to sources with open connections.
  if (it != counts.end() && --it->second == 0) counts.erase(it);
}

}  // namespace

std::optional<Admission> ConnectionLimits::admit(const asio::ip::address& from) {
  Admission::Keys keys{source_of(from), network_of(from), site_of(from)};
  if (open_ >= caps_.total || full(per_source_, keys.source, caps_.per_source) ||
      full(per_network_, keys.network, caps_.per_network) || full(per_site_, keys.site, caps_.per_site) ||
      (budget_ && budget_->used_ >= budget_->limit_))
    return std::nullopt;
  // Asked last, so that only a connection that gets its place is counted.
  if (!arrivals_.take(keys.site, clock_->mono_now())) return std::nullopt;
  ++open_;
  ++per_source_[keys.source];
  ++per_network_[keys.network];
  ++per_site_[keys.site];
  if (budget_) ++budget_->used_;
  // The Admission shares ownership of these limits, so they outlive every place handed out.
  return Admission(shared_from_this(), from, std::move(keys));
}

std::size_t ConnectionLimits::open_from(const asio::ip::address& from) const {
  auto it = per_source_.find(source_of(from));
  return it == per_source_.end() ? 0 : it->second;
}

void ConnectionLimits::release(const Admission::Keys& keys) {
  // The keys come from admit, so each count decremented here was raised there.
  --open_;
  if (budget_) --budget_->used_;
  give_back(per_source_, keys.source);
  give_back(per_network_, keys.network);
  give_back(per_site_, keys.site);
}

namespace {

// Accept fails this way when the process or the system has no descriptor
// or memory to spare.
bool out_of_resources(const std::error_code& ec) {
  return ec == std::errc::too_many_files_open || ec == std::errc::too_many_files_open_in_system ||
         ec == std::errc::no_buffer_space || ec == std::errc::not_enough_memory;
}

}  // namespace

asio::awaitable<std::optional<Admitted>> accept_admitted(asio::ip::tcp::acceptor& acceptor, ConnectionLimits& limits,
                                                         const bool& stopped) {
  constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
  constexpr std::chrono::milliseconds kFirstPause{50}, kLongestPause{1000};
  auto pause = kFirstPause;
  asio::steady_timer idle(acceptor.get_executor());
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    // The stop flag is read after every completed accept, so a connection accepted after stopping
    // is dropped.
    if (stopped || ec == asio::error::operation_aborted || !acceptor.is_open()) co_return std::nullopt;
    if (ec) {
      if (out_of_resources(ec)) {
        idle.expires_after(pause);
        (void)co_await idle.async_wait(kTuple);
        if (stopped) co_return std::nullopt;
        // Pauses run 50, 100, 200, 400, 800, then 1000 ms. Any other accept error is retried at
        // once.
        pause = std::min(pause * 2, kLongestPause);
      }
      continue;
    }
    pause = kFirstPause;
    std::error_code ignored;
    auto from = socket.remote_endpoint(ignored);
    // The socket is destroyed when the loop goes round again.
    if (ignored) continue;  // already gone
    if (auto place = limits.admit(from.address())) co_return Admitted{std::move(socket), std::move(*place)};
    // Closed before any read or handshake, so a refused peer costs only its accept.
    socket.close(ignored);
  }
}

}  // namespace hoplark::relay
