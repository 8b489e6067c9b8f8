// The host's own address record as it changes: the relay it keeps its
// connection to and, while the router maps one, its mapped address. Each
// change gives a record to sign and publish, stamped later than the last so
// that the relays take it as newer.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/ip/udp.hpp>

#include "link/address/address.h"
#include "link/address/address_record.h"

namespace hoplark::link {

class HostRecord {
 public:
  explicit HostRecord(EndpointId id) : id_(id) {}
  // The record to publish now; nothing while no relay is known (a record
  // without a relay reaches no one who cannot already reach us).
  std::optional<AddressRecord> set_relay(std::shared_ptr<const Url> via, std::uint64_t now_ms);
  std::optional<AddressRecord> set_mapped(std::optional<asio::ip::udp::endpoint> mapped, std::uint64_t now_ms);

 private:
  std::optional<AddressRecord> make(std::uint64_t now_ms);

  EndpointId id_;
  std::mutex mu_;
  std::shared_ptr<const Url> via_;
  std::optional<asio::ip::udp::endpoint> mapped_;
  std::uint64_t last_stamp_ = 0;
};

}  // namespace hoplark::link
