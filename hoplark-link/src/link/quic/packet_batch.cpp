#include "link/quic/packet_batch.h"

#include <algorithm>
#include <cstring>

namespace hoplark::link::detail {

BatchSent send_batch(DatagramSink& sink, bool& segmentation, const asio::ip::udp::endpoint& to,
                     std::span<const std::uint8_t> bytes, std::size_t segment) {
  if (bytes.empty()) return {};
  if (segment == 0) segment = bytes.size();
  if (segmentation && bytes.size() > segment) {
    switch (sink.send(to, bytes, segment)) {
      case SendOutcome::Sent:
      case SendOutcome::Failed:
        return {bytes.size(), false};
      case SendOutcome::WouldBlock:
        return {0, true};
      case SendOutcome::Refused:
        segmentation = false;
        break;
    }
  }
  std::size_t at = 0;
  while (at < bytes.size()) {
    auto len = std::min(segment, bytes.size() - at);
    // A packet the socket cannot take now waits with the rest; one it lost
    // (or refused) is recovered like any lost packet.
    if (sink.send(to, bytes.subspan(at, len), 0) == SendOutcome::WouldBlock) return {at, true};
    at += len;
  }
  return {at, false};
}

PacketBatch::PacketBatch(std::size_t packet_max, std::size_t max_segments, std::size_t max_bytes)
    : packet_max_(packet_max),
      max_segments_(std::max<std::size_t>(max_segments, 1)),
      max_bytes_(std::max(max_bytes, packet_max)),
      // One packet's room past the last one that may join, for the packet
      // that turns out not to fit.
      buf_(max_bytes_ + packet_max) {}

bool PacketBatch::fits(const asio::ip::udp::endpoint& to, std::size_t len) const {
  if (count_ == 0) return true;
  return !closed() && to == to_ && len <= segment_ && used_ + len <= max_bytes_;
}

void PacketBatch::add(const asio::ip::udp::endpoint& to, std::size_t len) {
  if (count_ == 0) {
    to_ = to;
    segment_ = len;
  } else if (len < segment_) {
    short_tail_ = true;
  }
  used_ += len;
  ++count_;
}

void PacketBatch::restart_with(const asio::ip::udp::endpoint& to, std::size_t len) {
  auto from = used_;
  clear();
  if (from != 0) std::memmove(buf_.data(), buf_.data() + from, len);
  add(to, len);
}

bool PacketBatch::closed() const {
  return short_tail_ || count_ >= max_segments_ || used_ + segment_ > max_bytes_;
}

void PacketBatch::clear() {
  used_ = 0;
  count_ = 0;
  segment_ = 0;
  short_tail_ = false;
}

}  // namespace hoplark::link::detail
