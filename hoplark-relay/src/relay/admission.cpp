#include "relay/admission.h"

#include <algorithm>
#include <chrono>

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

Admission& Admission::operator=(Admission&& other) noexcept {
  if (this != &other) {
    release();
    limits_ = std::move(other.limits_);
    source_ = std::move(other.source_);
  }
  return *this;
}

Admission::~Admission() {
  release();
}

void Admission::release() {
  if (auto limits = std::move(limits_)) limits->release(source_);
}

std::shared_ptr<ConnectionLimits> ConnectionLimits::make(std::size_t max_total, std::size_t max_per_source,
                                                         std::shared_ptr<DescriptorBudget> budget) {
  return std::shared_ptr<ConnectionLimits>(new ConnectionLimits(max_total, max_per_source, std::move(budget)));
}

std::optional<Admission> ConnectionLimits::admit(const asio::ip::address& from) {
  auto source = source_of(from);
  auto it = per_source_.find(source);
  if (open_ >= max_total_ || (it != per_source_.end() && it->second >= max_per_source_) ||
      (budget_ && budget_->used_ >= budget_->limit_))
    return std::nullopt;
  ++open_;
  ++per_source_[source];
  if (budget_) ++budget_->used_;
  return Admission(shared_from_this(), std::move(source));
}

std::size_t ConnectionLimits::open_from(const asio::ip::address& from) const {
  auto it = per_source_.find(source_of(from));
  return it == per_source_.end() ? 0 : it->second;
}

void ConnectionLimits::release(const std::string& source) {
  --open_;
  if (budget_) --budget_->used_;
  auto it = per_source_.find(source);
  if (it != per_source_.end() && --it->second == 0) per_source_.erase(it);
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
