// One helper process as the service sees it, and the starter that makes one
// in a console session: the same executable in helper mode, connected over a
// private pipe that only it opened. Every resource of a helper is tied to its
// HelperProcess: dropping it ends the helper.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "pipes/byte_stream.h"
#include "wire/helper.h"

namespace hoplark::host {

class HelperProcess {
 public:
  virtual ~HelperProcess() = default;
  // Writes the message as one line; after one failed write every later one
  // fails.
  virtual IoResult<void> send(const wire::ToHelper& msg) = 0;
  // The pipe's reading end the first time, none afterwards.
  virtual std::unique_ptr<ByteReader> take_reader() = 0;
  // Waits up to `limit` for the helper to end by itself, then ends it; a
  // second call does nothing.
  virtual void stop(std::chrono::nanoseconds limit) = 0;
  virtual bool has_exited() = 0;
  virtual std::uint32_t pid() const = 0;
  // The exit code once the process has ended and it can be read.
  virtual std::optional<std::uint32_t> exit_code() = 0;
};

// Starts a helper in a console session (the session id); an error text when
// it could not be started and connected.
using HelperStarter = std::function<std::expected<std::unique_ptr<HelperProcess>, std::string>(std::uint32_t session)>;

// How long a new helper has to open its pipe.
inline constexpr std::chrono::seconds kHelperPipeOpenLimit{10};
// How long one write to a helper may take.
inline constexpr std::chrono::seconds kHelperWriteLimit{2};
// The wait after a helper was ended because it would not end by itself.
inline constexpr std::chrono::milliseconds kHelperKillWait{1000};

// The limit of `stop` in whole milliseconds, capped below an infinite wait.
std::uint32_t helper_stop_ms(std::chrono::nanoseconds limit);

// The launcher's texts.
std::string own_path_unreadable_text(const std::string& reason);
std::string pipe_not_made_text(const std::string& reason);
std::string pipe_end_unreadable_text(const std::string& reason);
std::string pipe_opened_by_other_text(std::uint32_t pid);
std::string no_read_event_text(const std::string& reason);
std::string no_write_event_text(const std::string& reason);

}  // namespace hoplark::host
