// The outbound queue: everything that flows towards one writer (a phone's
// stream, or the helper pipe). Producers never wait; pictures are bounded by
// count and size so a slow reader makes the video side drop pictures, while
// events and texts are never dropped while the queue is open.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

#include "base/channel.h"
#include "wire/frame.h"

namespace hoplark::host {

// A picture payload holds at most this many bytes.
constexpr std::size_t kVideoPayloadLimit = 8'388'608;
// At most this many pictures wait for the consumer.
constexpr std::uint64_t kWaitingPictureLimit = 3;

// The text an engine gives the phone when it cannot go on, whichever part
// of it failed (the video loop, its threads, the helper, the supervisor).
inline constexpr std::string_view kEngineText = "Hoplark on this PC could not start its screen engine.";

struct OutItem {
  // A complete frame, ready to be written as it is.
  struct Frame {
    wire::Bytes bytes;
  };
  // A complete kind-1 frame and whether its picture is a key frame.
  struct Video {
    wire::Bytes bytes;
    bool key = false;
  };
  // Why the engine gave up, for the phone.
  struct Fatal {
    std::string text;
  };
  // The producers have finished.
  struct End {};

  std::variant<Frame, Video, Fatal, End> value;
};

namespace detail {
struct OutShared {
  std::mutex lock;
  std::uint64_t queued_video = 0;
  bool closed = false;
};
}  // namespace detail

class OutReceiver;

// The producer end. Every copy is another producer on the same queue.
class OutQueue {
 public:
  static std::pair<OutQueue, OutReceiver> make();

  // Queues the item unless the queue is closed or its consumer is gone, in
  // which case it is dropped without a word.
  void push(OutItem::Frame item);
  void push(OutItem::Fatal item);
  void push_fatal(std::string_view text) { push(OutItem::Fatal{std::string(text)}); }
  // Wraps the payload (a VideoHeader and the picture) as a kind-1 frame and
  // queues it. False when this picture will never reach the writer: over 8
  // MiB, queue closed, three pictures already waiting, or no consumer.
  bool push_video(wire::Bytes payload, bool key);
  // Ends the producer side: the end marker is queued once, and everything
  // pushed afterwards is dropped.
  void close();

  // Pictures sent and not yet taken by the consumer.
  std::uint64_t queued_video() const;

 private:
  OutQueue(Sender<OutItem> tx, std::shared_ptr<detail::OutShared> shared)
      : tx_(std::move(tx)), shared_(std::move(shared)) {}

  Sender<OutItem> tx_;
  std::shared_ptr<detail::OutShared> shared_;
};

// The one consumer end.
class OutReceiver {
 public:
  // The next Frame, Video or Fatal item; nothing once the end marker was taken
  // or every producer is gone. For plain threads only.
  std::optional<OutItem> recv_blocking();
  // The same for a task of the runtime.
  asio::awaitable<std::optional<OutItem>> recv();
  // Waits, taking nothing, until an entry waits or every producer is gone. A
  // task that races the queue against other waits races this, then takes
  // with try_recv(), so no item is lost to the race. False when cancelled.
  asio::awaitable<bool> ready();
  // The next item if one waits; nothing otherwise (finished() tells whether
  // the queue has ended).
  std::optional<OutItem> try_recv();
  // The bookkeeping both receives apply to what the channel yielded.
  std::optional<OutItem> take_item(std::optional<OutItem> got);

  bool finished() const { return finished_; }
  // Entries in the channel not yet received (the end marker included).
  std::size_t waiting() const { return rx_.size(); }

 private:
  friend class OutQueue;
  OutReceiver(Receiver<OutItem> rx, std::shared_ptr<detail::OutShared> shared)
      : rx_(std::move(rx)), shared_(std::move(shared)) {}

  Receiver<OutItem> rx_;
  std::shared_ptr<detail::OutShared> shared_;
  bool finished_ = false;
};

}  // namespace hoplark::host
