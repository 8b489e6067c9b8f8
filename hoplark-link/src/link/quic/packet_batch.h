// The packets of one flight, gathered so that the system sends them in one
// call: a run of packets to one address, all of one size but the last, which
// may be shorter. The system cuts such a run into datagrams again (segmentation
// offload); where it refuses, every packet goes out on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <asio/ip/udp.hpp>

namespace hoplark::link::detail {

// What one send call on a socket came to.
enum class SendOutcome {
  Sent,        // the system took the bytes
  WouldBlock,  // the socket has no room now; nothing was taken
  Refused,     // the system cannot segment on this socket; nothing was taken
  Failed,      // the bytes are lost (loss recovery sends them again)
};

// Where a batch goes: a socket, or a fake in the tests.
class DatagramSink {
 public:
  virtual ~DatagramSink() = default;
  // Sends `bytes` as one datagram when `segment` is 0, else cut by the
  // system into datagrams of `segment` bytes (the last may be shorter).
  virtual SendOutcome send(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> bytes,
                           std::size_t segment) = 0;
};

// How much of a batch went out: `taken` bytes from its start, all of them
// unless the socket ran out of room at a packet boundary.
struct BatchSent {
  std::size_t taken = 0;
  bool would_block = false;
};

// Sends a batch of packets of `segment` bytes (the last may be shorter) to
// `to`: in one call while `segmentation` holds, else one call per packet. A
// refusal of segmentation is remembered in `segmentation` (the system does
// not change its mind) and the same batch goes out packet by packet.
BatchSent send_batch(DatagramSink& sink, bool& segmentation, const asio::ip::udp::endpoint& to,
                     std::span<const std::uint8_t> bytes, std::size_t segment);

// A buffer that the write loop fills packet by packet. The caller writes the
// next packet into `slot()` and then says where it goes with `add`; the batch
// says when it has to be sent first.
class PacketBatch {
 public:
  // `packet_max`: the largest packet; `max_segments`, `max_bytes`: what one
  // send call may carry.
  PacketBatch(std::size_t packet_max, std::size_t max_segments, std::size_t max_bytes);

  // Room for one packet after the batched ones.
  std::span<std::uint8_t> slot() { return {buf_.data() + used_, packet_max_}; }

  // Whether a packet of `len` bytes to `to` may join the batch: same address,
  // no larger than the batch's packets, no shorter packet before it, and the
  // batch has room. An empty batch takes any packet.
  bool fits(const asio::ip::udp::endpoint& to, std::size_t len) const;
  // Takes the packet just written into `slot()`; it must fit.
  void add(const asio::ip::udp::endpoint& to, std::size_t len);
  // After the batch was sent (or dropped): the packet written into `slot()`
  // while it was full moves to the front as the start of the next batch.
  void restart_with(const asio::ip::udp::endpoint& to, std::size_t len);
  // True once nothing more may join: a shorter packet ended the run, or the
  // batch is full.
  bool closed() const;

  bool empty() const { return count_ == 0; }
  std::size_t count() const { return count_; }
  std::size_t segment() const { return segment_; }
  const asio::ip::udp::endpoint& to() const { return to_; }
  std::span<const std::uint8_t> bytes() const { return {buf_.data(), used_}; }
  void clear();

 private:
  std::size_t packet_max_;
  std::size_t max_segments_;
  std::size_t max_bytes_;
  std::vector<std::uint8_t> buf_;
  std::size_t used_ = 0;
  std::size_t count_ = 0;
  std::size_t segment_ = 0;
  bool short_tail_ = false;
  asio::ip::udp::endpoint to_;
};

}  // namespace hoplark::link::detail
