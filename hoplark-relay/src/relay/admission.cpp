#include "relay/admission.h"

#include <algorithm>
#include <chrono>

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
  return hex_lower(std::span<const std::uint8_t>(bytes.data(), 8)) + "/64";
}

std::string network_of(const asio::ip::address& address) {
  asio::ip::address a = address;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return fmt::format("{}.{}.{}.0/24", b[0], b[1], b[2]);
  }
  auto bytes = a.to_v6().to_bytes();
  return hex_lower(std::span<const std::uint8_t>(bytes.data(), 7)) + "/56";
}

Admission& Admission::operator=(Admission&& other) noexcept {
  if (this != &other) {
    release();
    limits_ = std::move(other.limits_);
    source_ = std::move(other.source_);
    network_ = std::move(other.network_);
  }
  return *this;
}

Admission::~Admission() {
  release();
}

void Admission::release() {
  if (auto limits = std::move(limits_)) limits->release(source_, network_);
}

std::shared_ptr<ConnectionLimits> ConnectionLimits::make(ConnectionCaps caps,
                                                         std::shared_ptr<DescriptorBudget> budget) {
  return std::shared_ptr<ConnectionLimits>(new ConnectionLimits(caps, std::move(budget)));
}

std::optional<Admission> ConnectionLimits::admit(const asio::ip::address& from) {
  auto source = source_of(from);
  auto network = network_of(from);
  auto it = per_source_.find(source);
  auto net = per_network_.find(network);
  if (open_ >= caps_.total || (it != per_source_.end() && it->second >= caps_.per_source) ||
      (net != per_network_.end() && net->second >= caps_.per_network) || (budget_ && budget_->used_ >= budget_->limit_))
    return std::nullopt;
  ++open_;
  ++per_source_[source];
  ++per_network_[network];
  if (budget_) ++budget_->used_;
  return Admission(shared_from_this(), std::move(source), std::move(network));
}

std::size_t ConnectionLimits::open_from(const asio::ip::address& from) const {
  auto it = per_source_.find(source_of(from));
  return it == per_source_.end() ? 0 : it->second;
}

void ConnectionLimits::release(const std::string& source, const std::string& network) {
  --open_;
  if (budget_) --budget_->used_;
  auto it = per_source_.find(source);
  if (it != per_source_.end() && --it->second == 0) per_source_.erase(it);
  auto net = per_network_.find(network);
  if (net != per_network_.end() && --net->second == 0) per_network_.erase(net);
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
    if (stopped || ec == asio::error::operation_aborted || !acceptor.is_open()) co_return std::nullopt;
    if (ec) {
      if (out_of_resources(ec)) {
        idle.expires_after(pause);
        (void)co_await idle.async_wait(kTuple);
        if (stopped) co_return std::nullopt;
        pause = std::min(pause * 2, kLongestPause);
      }
      continue;
    }
    pause = kFirstPause;
    std::error_code ignored;
    auto from = socket.remote_endpoint(ignored);
    if (ignored) continue;  // already gone
    if (auto place = limits.admit(from.address())) co_return Admitted{std::move(socket), std::move(*place)};
    socket.close(ignored);
  }
}

}  // namespace hoplark::relay
