// The service's start preparation: its folders made safe and its log
// opened, with a fallback log file named after the start when "service.log"
// cannot be opened.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace hoplark::host {

struct ServiceStart {
  std::filesystem::path data_folder;
  std::vector<std::string> startup_lines;
  std::vector<std::string> warnings;
  std::optional<LogSink> log;
};

struct ServiceStartCalls {
  std::function<IoResult<std::filesystem::path>()> data_folder;
  std::function<IoResult<std::vector<std::string>>(const std::filesystem::path&)> make_folders_safe;
  std::function<IoResult<LogSink>(const std::filesystem::path&)> open_log;
};

// The start, or the text that fails it.
std::expected<ServiceStart, std::string> prepare_service_start(std::uint64_t start_seconds,
                                                               const ServiceStartCalls& calls);

// "os error {}" for a system error, else the kind's name.
std::string short_error(const IoError& error);

// The restart delays of the recovery actions, in milliseconds.
inline constexpr std::array<std::uint32_t, 3> kRestartDelaysMs = {5000, 5000, 30000};
inline constexpr std::uint32_t kPreshutdownWaitMs = 5000;

std::array<std::string, 3> recovery_delay_texts(const std::array<std::uint32_t, 3>& delays);

// "recovery: started again after 5000, 5000, 30000 ms; 5000 ms at shutdown".
std::string recovery_line();

}  // namespace hoplark::host
