#include "link/address/host_record.h"

#include <algorithm>

namespace hoplark::link {

std::optional<AddressRecord> HostRecord::set_relay(std::shared_ptr<const Url> via, std::uint64_t now_ms) {
  std::lock_guard lock(mu_);
  via_ = std::move(via);
  return make(now_ms);
}

std::optional<AddressRecord> HostRecord::set_mapped(std::optional<asio::ip::udp::endpoint> mapped,
                                                    std::uint64_t now_ms) {
  std::lock_guard lock(mu_);
  mapped_ = mapped;
  return make(now_ms);
}

std::optional<AddressRecord> HostRecord::make(std::uint64_t now_ms) {
  if (!via_) return std::nullopt;
  AddressRecord record;
  record.id = id_;
  // Two changes within a millisecond (or a clock set back) must still give
  // a newer stamp, or the relays would keep the older record.
  record.stamp_ms = std::max(now_ms, last_stamp_ + 1);
  last_stamp_ = record.stamp_ms;
  record.relays = {via_->text()};
  if (mapped_) record.addresses = {*mapped_};
  return record;
}

}  // namespace hoplark::link
