// The host key, from which the host's endpoint id comes, and the start-up load
// that waits until the host key and the phone list can both be read before the
// host takes phones. A key is made only when none is stored or the stored one
// was set aside; one that cannot be reached now is left alone and waited for.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/ed25519.h"
#include "base/error.h"
#include "base/log.h"
#include "files/file_layer.h"
#include "link/identity/host_key.h"
#include "state/records.h"

namespace hoplark::host {

inline constexpr std::string_view kHostKeyRecord = "host-key";

// What log lines show of an id: its first 10 characters.
std::string id_label(std::string_view id_text);

// Keeps a good stored key, replaces a missing or unusable one, and refuses
// when the stored one cannot be reached. Appends exactly one line.
IoResult<link::HostKey> load_or_make_host_key(const SecretStore& store, StartupLog& lines);

// What the standalone host's tray is told while the start-up load waits; the
// app implements it over its shared state and window.
class StartProblemReport {
 public:
  virtual ~StartProblemReport() = default;
  // The first problem of the run: the tray says it can't read its paired phones.
  virtual void cannot_read_phones() = 0;
  // Both records can be read after that: the tray shows the starting state
  // again while the link binds and the core starts.
  virtual void starting_again() = 0;
};

inline constexpr std::chrono::seconds kStartRetryInterval{10};

// The pause between attempts of the start-up load; false when the host is
// stopping, which ends the load at once.
using RetryWait = std::function<bool(std::chrono::nanoseconds)>;

// Blocks until the host key and the phone list can both be read, retrying
// every `interval` and logging each distinct problem once; the host key, or
// nothing when `wait` said the host is stopping.
std::optional<link::HostKey> load_host_key_and_phones(const SecretStore& store, const LogSink& log,
                                                      std::chrono::seconds interval, const RetryWait& wait,
                                                      StartProblemReport* tray = nullptr);

}  // namespace hoplark::host
