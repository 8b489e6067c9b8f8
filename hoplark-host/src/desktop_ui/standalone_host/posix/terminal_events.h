// What reaches the terminal host's loop: state changes from the core's side,
// a pairing code asked for (Enter on the terminal, or SIGUSR1), and a quit
// (Ctrl-C, SIGTERM). Signals are taken by a thread of their own through a
// signalfd, so no handler runs in the middle of the host's work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "base/error.h"

namespace hoplark::host {

enum class TerminalEvent { StateChanged, PairingAsked, Quit };

class TerminalEventQueue {
 public:
  void push(TerminalEvent e);
  // The next event, or none once `until` has passed.
  std::optional<TerminalEvent> wait_until(std::chrono::steady_clock::time_point until);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<TerminalEvent> events_;
};

// Blocks SIGINT, SIGTERM and SIGUSR1 in the calling thread and every thread
// it starts afterwards: call first, before any other thread exists.
Result<void> block_host_signals();

// Thread "hoplark-terminal": turns the blocked signals and the terminal's
// lines into events until it is dropped.
class TerminalWatch {
 public:
  static Result<std::unique_ptr<TerminalWatch>> start(TerminalEventQueue& queue, bool read_stdin);
  ~TerminalWatch();
  TerminalWatch(const TerminalWatch&) = delete;
  TerminalWatch& operator=(const TerminalWatch&) = delete;

 private:
  TerminalWatch(int signals, int wake) : signals_(signals), wake_(wake) {}
  void run(TerminalEventQueue& queue, bool read_stdin);

  int signals_;
  int wake_;
  std::thread thread_;
};

}  // namespace hoplark::host
