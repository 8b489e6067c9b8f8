// A helper program for the tests of the helper pipe between two processes:
// the real helper mode, with an engine that reports every call it gets as a
// log line ("probe: ...") and puts an event and a picture on its queue when
// it starts and a key picture when asked. HOPLARK_PROBE=never-let-go keeps
// its thread count above 0; HOPLARK_PROBE=fail-start makes its start fail.
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "engine/engine.h"
#include "startup/helper_mode.h"
#include "wire/events.h"
#include "wire/frame.h"

namespace hoplark::host {
namespace {

class ProbeEngine final : public Engine {
 public:
  ProbeEngine(LogSink log, std::string mode)
      : log_(std::move(log)), mode_(std::move(mode)), threads_(make_watch<std::size_t>(0).first) {}

  Result<void> start(VideoSettings s, OutQueue queue) override {
    log_(fmt::format("probe: start {} {} {}", s.width, s.fps, s.bitrate));
    if (mode_ == "fail-start") return fail("the probe was told to fail");
    threads_.send(1);
    queue.push(OutItem::Frame{wire::Frame::event(wire::event_lock(true))});
    queue_ = std::move(queue);
    push_picture(true);
    return {};
  }
  void handle(wire::PhoneMsg msg) override {
    auto json = msg.to_json();
    std::string t = json.value("t", std::string());
    std::string size;
    if (auto* note = msg.get_if<wire::PhoneMsg::Note>()) size = fmt::format(" {}", note->s.size());
    wire::wipe_json_strings(json);
    log_(fmt::format("probe: handle {}{}", t, size));
  }
  void key_frame() override {
    log_("probe: keyframe");
    push_picture(true);
  }
  void hold(bool on) override { log_(fmt::format("probe: hold {}", on ? "on" : "off")); }
  void stop() override {
    log_("probe: stop");
    if (queue_) queue_->close();
    if (mode_ != "never-let-go") threads_.send(0);
  }
  WatchReceiver<std::size_t> status() override { return threads_.subscribe(); }

 private:
  void push_picture(bool key) {
    if (!queue_) return;
    auto header = wire::VideoHeader::for_picture(seq_++, {}, 1280, 720, key).to_be();
    wire::Bytes payload(header.begin(), header.end());
    payload.insert(payload.end(), {0, 0, 0, 2, key ? std::uint8_t{0x65} : std::uint8_t{0x41}, 0x88});
    queue_->push_video(std::move(payload), key);
  }

  LogSink log_;
  std::string mode_;
  WatchSender<std::size_t> threads_;
  std::optional<OutQueue> queue_;
  std::uint32_t seq_ = 0;
};

}  // namespace
}  // namespace hoplark::host

int main(int argc, char** argv) {
  using namespace hoplark::host;
  if (argc != 3 || std::string_view(argv[1]) != "--helper") return 2;
  const char* mode = std::getenv("HOPLARK_PROBE");
  return run_helper_mode(argv[2], [mode = std::string(mode ? mode : "")](const hoplark::LogSink& log) {
    return std::make_unique<ProbeEngine>(log, mode);
  });
}
