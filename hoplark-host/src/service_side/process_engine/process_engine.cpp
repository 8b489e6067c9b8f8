/*
 * Presents the supervisor thread as an Engine. start launches a detached thread running supervise
 * with a shared SupervisorLink. handle, key_frame, hold and stop only post messages on the link's
 * channel, tagged with the helper generation read under the line gate's lock. start succeeds at
 * most once, and after stop nothing more is posted. status exposes the run watch, which counts the
 * threads still running.
 */
#include "process_engine/process_engine.h"

#include <thread>

#include <fmt/format.h>

#include "process_engine/supervisor.h"

namespace hoplark::host {

ProcessEngine::ProcessEngine(HelperStarter starter, std::shared_ptr<ConsoleWatch> console,
                             std::optional<std::string> owner, LogSink log)
    : starter_(std::move(starter)), console_(std::move(console)), owner_(std::move(owner)), log_(std::move(log)) {}

ProcessEngine::~ProcessEngine() {
  // Only posts a Stop; the supervisor thread is not waited for.
  stop();
}

Result<void> ProcessEngine::start(VideoSettings settings, OutQueue queue) {
  if (started_ || stopped_) return fail("this engine was started before");
  started_ = true;
  auto link = std::make_shared<SupervisorLink>();
  // Counted before the thread exists, so status never reads 0 between start and the thread
  // running; the count is undone if creation throws.
  run_watch_.add_thread();
  SupervisorSetup setup{link, starter_, console_, owner_, log_, settings, std::move(queue), run_watch_};
  try {
    std::thread(supervise, std::move(setup)).detach();
  } catch (const std::system_error& e) {
    run_watch_.thread_ended();
    return fail(fmt::format("the supervisor thread would not start: {}", e.what()));
  }
  link_ = std::move(link);
  return {};
}

void ProcessEngine::handle(wire::PhoneMsg msg) {
  if (!link_ || stopped_) return;
  LineGate& gate = *link_->line_gate;
  std::lock_guard lock(gate.mu);
  // Generation 0 means no helper runs. The supervisor sets the generation under this same lock, so
  // a line is either tagged with the new helper's generation or noted before the supervisor
  // collects wake_seen.
  if (gate.generation != 0) {
    link_->channel->post({SupervisorMsg::Line{std::move(msg), gate.generation}});
  } else {
    gate.note_unsent(msg);
  }
}

void ProcessEngine::post_for_generation(bool key, bool on) {
  if (!link_ || stopped_) return;
  LineGate& gate = *link_->line_gate;
  std::lock_guard lock(gate.mu);
  // Asked while no helper runs: not remembered for the next one.
  if (gate.generation == 0) return;
  if (key) {
    link_->channel->post({SupervisorMsg::Keyframe{gate.generation}});
  } else {
    link_->channel->post({SupervisorMsg::Hold{gate.generation, on}});
  }
}

void ProcessEngine::key_frame() {
  post_for_generation(true, false);
}

void ProcessEngine::hold(bool on) {
  post_for_generation(false, on);
}

void ProcessEngine::stop() {
  if (stopped_) return;
  stopped_ = true;
  // link_ is null when start failed or never ran; stopped_ is still set, so a later start fails.
  if (link_) link_->channel->post({SupervisorMsg::Stop{}});
}

WatchReceiver<std::size_t> ProcessEngine::status() {
  return run_watch_.subscribe();
}

}  // namespace hoplark::host
