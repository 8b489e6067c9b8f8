/*
 * Runs the outbound queue: producers push frames, fatal errors and video over one channel, and a
 * receiver drains it until an end marker arrives or every producer is gone. Both ends share a
 * lock, a closed flag and a count of queued video; the count caps how many pictures wait and falls
 * as the receiver takes them.
 */
#include "outbound/outbound.h"

namespace hoplark::host {

std::pair<OutQueue, OutReceiver> OutQueue::make() {
  auto [tx, rx] = make_channel<OutItem>();
  // One shared state object is reached from both ends.
  auto shared = std::make_shared<detail::OutShared>();
  return {OutQueue(std::move(tx), shared), OutReceiver(std::move(rx), shared)};
}

void OutQueue::push(OutItem::Frame item) {
  // The check of `closed` and the send are one step against close(), so the
  // end marker stays last.
  std::lock_guard lock(shared_->lock);
  if (shared_->closed) return;
  tx_.send(OutItem{std::move(item)});
}

void OutQueue::push(OutItem::Fatal item) {
  std::lock_guard lock(shared_->lock);
  if (shared_->closed) return;
  tx_.send(OutItem{std::move(item)});
}

bool OutQueue::push_video(wire::Bytes payload, bool key) {
  // Oversized payloads are refused before any framing; payload is emptied once framed.
  if (payload.size() > kVideoPayloadLimit) return false;
  auto frame = wire::Frame::make(wire::FrameKind::Video, payload);
  payload = {};
  std::lock_guard lock(shared_->lock);
  // False when closed or kWaitingPictureLimit pictures already wait, or when the send fails; only
  // a sent picture raises the count.
  if (shared_->closed || shared_->queued_video >= kWaitingPictureLimit) return false;
  if (!tx_.send(OutItem{OutItem::Video{std::move(frame), key}})) return false;
  ++shared_->queued_video;
  return true;
}

void OutQueue::close() {
  std::lock_guard lock(shared_->lock);
  // close can be called again: End is sent once, and every later push is dropped by the closed
  // check.
  if (shared_->closed) return;
  shared_->closed = true;
  tx_.send(OutItem{OutItem::End{}});
}

std::uint64_t OutQueue::queued_video() const {
  std::lock_guard lock(shared_->lock);
  return shared_->queued_video;
}

std::optional<OutItem> OutReceiver::take_item(std::optional<OutItem> got) {
  // A missing item or End marks the receiver finished, so later calls return none without reading
  // the channel.
  if (!got || std::holds_alternative<OutItem::End>(got->value)) {
    finished_ = true;
    return std::nullopt;
  }
  if (std::holds_alternative<OutItem::Video>(got->value)) {
    std::lock_guard lock(shared_->lock);
    // The floor at zero keeps the count from wrapping below zero.
    if (shared_->queued_video > 0) --shared_->queued_video;
  }
  return got;
}

std::optional<OutItem> OutReceiver::recv_blocking() {
  if (finished_) return std::nullopt;
  return take_item(rx_.recv_blocking());
}

asio::awaitable<std::optional<OutItem>> OutReceiver::recv() {
  if (finished_) co_return std::nullopt;
  auto got = co_await rx_.recv();
  co_return take_item(std::move(got));
}

asio::awaitable<bool> OutReceiver::ready() {
  // A finished receiver reports ready at once, and the read that follows gives none.
  if (finished_) co_return true;
  co_return co_await rx_.ready();
}

std::optional<OutItem> OutReceiver::try_recv() {
  if (finished_) return std::nullopt;
  if (auto got = rx_.try_recv()) return take_item(std::move(got));
  // Nothing waits: the queue has ended when every producer is gone.
  if (rx_.ended()) finished_ = true;
  return std::nullopt;
}

}  // namespace hoplark::host
