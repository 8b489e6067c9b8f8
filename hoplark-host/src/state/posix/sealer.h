// The Linux stand-in for Windows data protection: records are sealed with
// ChaCha20-Poly1305 (nettle) under a per-user key kept in a file of mode 0600.
// It protects a record only as well as that file's permissions do.
#pragma once

#include <filesystem>

#include "state/records.h"

namespace hoplark::host {

class FileKeySealer final : public Sealer {
 public:
  // The key file is made on first use with 32 random bytes.
  explicit FileKeySealer(std::filesystem::path key_file) : key_file_(std::move(key_file)) {}

  std::expected<std::string, std::uint32_t> seal(std::string_view bytes) const override;
  std::expected<std::string, std::uint32_t> open(std::string_view sealed) const override;

  const std::filesystem::path& key_file() const { return key_file_; }

 private:
  std::filesystem::path key_file_;
};

// $XDG_CONFIG_HOME/hoplark/sealing.key, else ~/.config/hoplark/sealing.key.
std::filesystem::path default_sealing_key_file();

}  // namespace hoplark::host
