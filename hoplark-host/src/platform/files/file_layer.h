// The file operations that the stores are built on. Every failure carries a
// Windows error code on both builds (the Linux layer translates errno), so the
// stores' retry rules — sharing and lock violations 32 and 33, access denied 5
// for moves — read the same everywhere and tests can inject those codes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace hoplark::host {

// One file open for writing; closed by `close` or, failing that, when dropped.
class FileWriter {
 public:
  virtual ~FileWriter() = default;
  // Writes every byte, repeating partial writes.
  virtual IoResult<void> write_all(std::string_view bytes) = 0;
  // The written bytes are on disk when this returns.
  virtual IoResult<void> flush() = 0;
  virtual IoResult<void> close() = 0;
};

enum class CreateMode {
  Truncate,  // create the file, or truncate the one that is there
  New,       // the file must not exist yet
};

enum class MoveMode {
  Replace,                // replace an existing target
  NoReplaceWriteThrough,  // fail when the target exists; on disk before return
};

// None of these follows a symbolic link or junction at the path itself: a link
// is moved or removed as itself, and reading or writing through one fails.
class FileLayer {
 public:
  virtual ~FileLayer() = default;
  virtual IoResult<std::string> read_all(const std::filesystem::path& path) const = 0;
  // Opened for writing and shared for reading, writing and deleting.
  virtual IoResult<std::unique_ptr<FileWriter>> create(const std::filesystem::path& path, CreateMode mode) const = 0;
  virtual IoResult<void> move(const std::filesystem::path& from, const std::filesystem::path& to,
                              MoveMode mode) const = 0;
  virtual IoResult<void> remove_file(const std::filesystem::path& path) const = 0;
  // Succeeds when the path's attributes can be read (it exists and is reachable).
  virtual IoResult<void> read_attributes(const std::filesystem::path& path) const = 0;
  // Creates the folder and every missing ancestor; an existing folder is fine.
  virtual IoResult<void> create_folders(const std::filesystem::path& path) const = 0;
};

// The platform's files.
std::shared_ptr<const FileLayer> system_files();

// Blocks the calling thread; every retry wait of the stores goes through one.
using SleepHook = std::function<void(std::chrono::nanoseconds)>;
void system_sleep(std::chrono::nanoseconds duration);

// The waits before the second to the sixth attempt of a retried operation.
inline constexpr std::array<std::chrono::milliseconds, 5> kRetryWaits{
    std::chrono::milliseconds(20), std::chrono::milliseconds(40), std::chrono::milliseconds(80),
    std::chrono::milliseconds(160), std::chrono::milliseconds(320)};

// Runs `attempt` up to six times, waiting through `sleep` between attempts
// while `retry_on` says the failure may pass; the last failure stands.
template <class T, class Attempt, class RetryOn>
IoResult<T> retrying(const SleepHook& sleep, RetryOn retry_on, Attempt attempt) {
  IoResult<T> result = attempt();
  for (auto wait : kRetryWaits) {
    if (result || !retry_on(result.error())) break;
    sleep(wait);
    result = attempt();
  }
  return result;
}

// Sharing and lock violations (Windows errors 32 and 33).
inline bool retry_on_sharing(const IoError& e) {
  return is_sharing_violation(e);
}
// Moves also wait out access denied (5): a scanner holding the target.
inline bool retry_on_sharing_or_denied(const IoError& e) {
  return is_sharing_violation(e) || e.windows_code() == std::uint32_t{5};
}

}  // namespace hoplark::host
