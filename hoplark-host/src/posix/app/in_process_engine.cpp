#include "posix/app/in_process_engine.h"

namespace hoplark::host {

namespace {

// Until the screen engine is built, a session's engine refuses to start and
// the phone is told so.
class NoScreenEngine final : public Engine {
 public:
  Result<void> start(VideoSettings, OutQueue) override { return fail("this build has no screen engine yet"); }
  void handle(wire::PhoneMsg) override {}
  void key_frame() override {}
  void hold(bool) override {}
  void stop() override {}
  WatchReceiver<std::size_t> status() override { return watch_.subscribe(); }

 private:
  EngineRunWatch watch_;
};

}  // namespace

EngineFactory in_process_engine_factory(const LogSink&) {
  return [](const Phone&) -> std::unique_ptr<Engine> { return std::make_unique<NoScreenEngine>(); };
}

}  // namespace hoplark::host
