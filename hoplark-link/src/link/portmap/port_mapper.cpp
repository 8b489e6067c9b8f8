/*
 * Keeps one UDP port mapped at the gateway while the mapper runs. MappingPlan decides when to ask
 * and by which protocol; ask() hands the blocking gateway call to a runner off the executor,
 * answered() feeds the result back into the plan on the executor, and schedule() sets a clock wake
 * for the plan's next ask. asking_ under mu_ keeps one ask in flight at most. Stopping voids
 * pending wakes, lets an ask in flight finish and deletes a held mapping before stopped_ is set.
 */
#include "link/portmap/port_mapper.h"

#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "base/runtime.h"

namespace hoplark::link {

namespace {

// Every line the mapper logs begins with its part, as the log's other lines do.
constexpr std::string_view kLogPart = "port mapping: ";

class SteadyMappingClock : public MappingClock {
 public:
  explicit SteadyMappingClock(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  // Each timer's handler holds the timer itself, so it lives until its wait ends; the list keeps
  // weak pointers only, pruned of finished timers on each call, for cancel_all to reach.
  void call_at(TimePoint at, std::function<void()> fn) override {
    auto timer = std::make_shared<asio::steady_timer>(ex_, at);
    {
      std::lock_guard lock(mu_);
      std::erase_if(timers_, [](const std::weak_ptr<asio::steady_timer>& t) { return t.expired(); });
      timers_.push_back(timer);
    }
    timer->async_wait([timer, fn = std::move(fn)](std::error_code ec) {
      // A cancelled wait ends with an error code, so fn does not run after cancel_all.
      if (!ec) fn();
    });
  }
  void cancel_all() override {
    std::lock_guard lock(mu_);
    for (auto& t : timers_)
      if (auto timer = t.lock()) asio::post(ex_, [timer] { timer->cancel(); });
    timers_.clear();
  }

 private:
  asio::any_io_executor ex_;
  std::mutex mu_;
  std::vector<std::weak_ptr<asio::steady_timer>> timers_;
};

}  // namespace

std::shared_ptr<MappingClock> steady_mapping_clock(asio::any_io_executor ex) {
  return std::make_shared<SteadyMappingClock>(std::move(ex));
}

// The mapper's own thread: the gateway's calls block for up to seconds
// (discovery, retransmissions), so they never run on the runtime's workers.
// The thread ends by itself once told to and its queue is empty; what a job
// needs, the job owns.
struct PortMapper::Worker {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  bool quit = false;

  // The thread holds its own shared pointer to the Worker, so the queue outlives the PortMapper
  // that started it.
  static std::shared_ptr<Worker> start() {
    auto w = std::make_shared<Worker>();
    std::thread([w] {
      set_thread_name("hoplark-portmap");
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(w->mu);
          w->cv.wait(lock, [&] { return w->quit || !w->jobs.empty(); });
          // The queue is empty here only once quit is set, so jobs posted before end() still run.
          if (w->jobs.empty()) return;
          job = std::move(w->jobs.front());
          w->jobs.pop_front();
        }
        job();
      }
    }).detach();
    return w;
  }
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mu);
      jobs.push_back(std::move(job));
    }
    cv.notify_one();
  }
  void end() {
    {
      std::lock_guard lock(mu);
      quit = true;
    }
    cv.notify_one();
  }
};

PortMapper::PortMapper(asio::any_io_executor ex, std::shared_ptr<MappingClock> clock,
                       std::shared_ptr<MappingGateway> gateway, PortMapperOptions options)
    : ex_(std::move(ex)),
      clock_(std::move(clock)),
      gateway_(std::move(gateway)),
      options_(std::move(options)),
      plan_(options_.timings) {
  // When the options bring a runner, no thread is started and worker_ stays empty.
  if (!options_.run_blocking) {
    worker_ = Worker::start();
    options_.run_blocking = [w = worker_](std::function<void()> job) { w->post(std::move(job)); };
  }
}

PortMapper::~PortMapper() {
  if (worker_) worker_->end();
}

std::shared_ptr<PortMapper> PortMapper::start(asio::any_io_executor ex, std::shared_ptr<MappingClock> clock,
                                              std::shared_ptr<MappingGateway> gateway, PortMapperOptions options) {
  std::shared_ptr<PortMapper> mapper(
      new PortMapper(std::move(ex), std::move(clock), std::move(gateway), std::move(options)));
  // The first ask is posted: the caller goes on with its start at once.
  asio::post(mapper->ex_, [weak = std::weak_ptr(mapper)] {
    if (auto m = weak.lock()) m->ask();
  });
  return mapper;
}

void PortMapper::schedule() {
  // Called under mu_.
  auto generation = ++wake_generation_;
  clock_->call_at(plan_.next().at, [weak = weak_from_this(), generation] {
    auto m = weak.lock();
    if (!m) return;
    {
      std::lock_guard lock(m->mu_);
      if (generation != m->wake_generation_) return;
    }
    m->ask();
  });
}

void PortMapper::ask() {
  MappingPlan::Outcome lost;
  MapProtocol protocol{};
  std::optional<asio::ip::udp::endpoint> previous;
  {
    std::lock_guard lock(mu_);
    if (stopping_ || asking_) return;
    auto now = clock_->now();
    // The plan advances to now first; what that changes is applied below, outside the lock, since
    // apply takes mu_ itself and calls the callbacks.
    lost = plan_.on_time(now);
    auto next = plan_.next();
    if (next.at > now) {
      schedule();
    } else {
      asking_ = true;
      protocol = next.protocol;
      // The mapping held now, if any, goes with the request so the gateway can keep the same
      // external port.
      previous = plan_.external();
    }
  }
  apply(std::move(lost));
  {
    std::lock_guard lock(mu_);
    // asking_ is still false when the next ask was not due and only a wake was set.
    if (!asking_) return;
  }
  auto self = shared_from_this();
  options_.run_blocking([self, protocol, previous] {
    auto answer =
        self->gateway_->map(protocol, self->options_.internal_port, self->options_.timings.lifetime, previous);
    // The answer is handed back to the executor; self keeps the mapper alive through both steps.
    asio::post(self->ex_,
               [self, protocol, answer = std::move(answer)]() mutable { self->answered(protocol, std::move(answer)); });
  });
}

void PortMapper::answered(MapProtocol protocol, Result<MappingAnswer> answer) {
  MappingPlan::Outcome outcome;
  bool stop_now = false;
  {
    std::lock_guard lock(mu_);
    asking_ = false;
    outcome = plan_.on_answer(clock_->now(), protocol, answer);
    if (stopping_) {
      // A mapping granted after the stop is only deleted, never offered.
      stop_now = true;
      outcome.external_changed = false;
    } else {
      schedule();
    }
  }
  apply(std::move(outcome));
  if (stop_now) finish_stop();
}

void PortMapper::apply(MappingPlan::Outcome outcome) {
  if (options_.log)
    for (const auto& line : outcome.log) options_.log(fmt::format("{}{}", kLogPart, line));
  if (!outcome.external_changed) return;
  std::optional<asio::ip::udp::endpoint> now;
  {
    std::lock_guard lock(mu_);
    now = plan_.external();
    // external() reads this copy under mu_ without touching the plan.
    external_ = now;
  }
  // on_change runs outside mu_, so it may call external() without deadlocking on the non-recursive
  // mutex.
  if (options_.on_change) options_.on_change(now);
}

std::optional<asio::ip::udp::endpoint> PortMapper::external() const {
  std::lock_guard lock(mu_);
  return external_;
}

void PortMapper::begin_stop() {
  bool finish = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    // Voids every wake already set, through schedule's generation check.
    ++wake_generation_;
    finish = !asking_;  // else the answer in flight finishes the stop
    // Without a mapping, a first ask in flight (a gateway that does not
    // answer) is not waited for: its answer, if any, is deleted on arrival.
    if (asking_ && !plan_.external()) stopped_.first.send(true);
  }
  clock_->cancel_all();
  if (finish) finish_stop();
}

void PortMapper::finish_stop() {
  std::optional<asio::ip::udp::endpoint> external;
  std::optional<MapProtocol> protocol;
  {
    std::lock_guard lock(mu_);
    external = plan_.external();
    protocol = plan_.held_protocol();
  }
  // With no mapping, or no protocol it was granted by, there is nothing to delete and the stop is
  // done at once.
  if (!external || !protocol) {
    stopped_.first.send(true);
    return;
  }
  auto self = shared_from_this();
  options_.run_blocking([self, external = *external, protocol = *protocol] {
    auto done = self->gateway_->unmap(protocol, self->options_.internal_port, external);
    if (!done && self->options_.log)
      self->options_.log(fmt::format("{}deleting the port mapping with {} failed: {}", kLogPart,
                                     protocol_name(protocol), done.error().to_string()));
    // Sent whether or not the deletion succeeded; a failure is only logged.
    self->stopped_.first.send(true);
  });
}

void PortMapper::stop_soon() {
  begin_stop();
}

asio::awaitable<void> PortMapper::stop() {
  // self keeps the mapper alive across the awaits below.
  auto self = shared_from_this();
  auto done = stopped_.second;
  begin_stop();
  // Waits until the stopped flag reads true; a false from changed() also ends the wait. The flag
  // may be sent twice, by begin_stop and by a late answer's finish_stop, and only ever becomes
  // true.
  while (!done.borrow()) {
    bool more = co_await done.changed();
    if (!more) break;
  }
}

}  // namespace hoplark::link
