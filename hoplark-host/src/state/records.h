// The records store: small files in one folder that must survive a restart.
// A write goes to a side file that is flushed and then moved over the record,
// so a record is never torn; a record that cannot be decoded is moved aside
// under a name that keeps it; sealed records are protected at rest for the
// account that runs the process.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "files/file_layer.h"

namespace hoplark::host {

// Seals and opens byte strings for the account that runs the process; a
// failure is an HRESULT.
class Sealer {
 public:
  virtual ~Sealer() = default;
  virtual std::expected<std::string, std::uint32_t> seal(std::string_view bytes) const = 0;
  virtual std::expected<std::string, std::uint32_t> open(std::string_view sealed) const = 0;
};

// The platform's sealer: Windows data protection, or on Linux the stand-in
// that keeps a per-user key file.
std::shared_ptr<const Sealer> system_sealer();

// Named sealed records: what the host key loader and the start-up load need,
// whichever store stands behind it.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual IoResult<std::optional<std::string>> get(std::string_view name) const = 0;
  virtual IoResult<void> put(std::string_view name, std::string_view bytes) const = 0;
  virtual IoResult<void> set_aside(std::string_view name) const = 0;
};

inline constexpr std::string_view kSealedExtension = "dpapi";

// "name.unreadable-S.ext" for n = 0, "name.unreadable-S-n.ext" otherwise.
std::string set_aside_file_name(std::string_view name, std::uint64_t stamp, std::uint64_t n, std::string_view ext);

// The store over one folder. It holds no lock and no cache: any number of
// Records over the same folder behave as one. Every wait goes through the
// sleep hook and every time stamp comes from the clock.
class Records : public SecretStore {
 public:
  Records(std::filesystem::path folder, std::shared_ptr<const Sealer> sealer,
          std::shared_ptr<const FileLayer> files = system_files(), SleepHook sleep = system_sleep,
          std::shared_ptr<const Clock> clock = system_clock());

  const std::filesystem::path& folder() const { return folder_; }

  // The folder joined with "name.ext"; the name must be one plain file name.
  IoResult<std::filesystem::path> record_path(std::string_view name, std::string_view ext) const;
  // The file's bytes, or none when it (or a folder on its path) does not exist.
  IoResult<std::optional<std::string>> read(const std::filesystem::path& path) const;
  IoResult<void> write_atomic(const std::filesystem::path& path, std::string_view bytes) const;
  // Moves the record to its first free set-aside name and returns that path.
  IoResult<std::filesystem::path> set_aside(std::string_view name, std::string_view ext) const;

  IoResult<std::optional<std::string>> read_sealed(std::string_view name) const;
  IoResult<void> write_sealed(std::string_view name, std::string_view bytes) const;

  // The app's secret store is the records themselves.
  IoResult<std::optional<std::string>> get(std::string_view name) const override { return read_sealed(name); }
  IoResult<void> put(std::string_view name, std::string_view bytes) const override { return write_sealed(name, bytes); }
  IoResult<void> set_aside(std::string_view name) const override;

 private:
  std::filesystem::path folder_;
  std::shared_ptr<const Sealer> sealer_;
  std::shared_ptr<const FileLayer> files_;
  SleepHook sleep_;
  std::shared_ptr<const Clock> clock_;
};

// Opens a sealed record and says by the kind whether it will ever open:
// InvalidData means this account never will; any other failure may pass.
IoResult<std::string> open_sealed(const Sealer& sealer, std::string_view sealed);

// Seals and opens a fixed sample; the reason when that does not work now.
std::optional<std::string> sealing_self_test(const Sealer& sealer);

// The service's store: the same records, refused on every thread that acts
// for a control-pipe client.
class SystemRecords final : public SecretStore {
 public:
  explicit SystemRecords(Records records) : records_(std::move(records)) {}
  const Records& records() const { return records_; }

  IoResult<std::optional<std::string>> get(std::string_view name) const override;
  IoResult<void> put(std::string_view name, std::string_view bytes) const override;
  IoResult<void> set_aside(std::string_view name) const override;

 private:
  Records records_;
};

// The refusal of the service's records on a thread that acts as a pipe client.
IoError pipe_client_refusal();

// True when a Run value of the registry names this executable (quotes,
// surrounding blanks and letter case aside).
bool run_value_is_this_exe(std::string_view value, std::string_view exe_path);

}  // namespace hoplark::host
