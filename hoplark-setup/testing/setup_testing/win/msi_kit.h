// What the tests that install real packages share: msiexec and the install
// job run to their end within limits, and the products Windows Installer
// lists under Hoplark's upgrade code.
#pragma once

#include <windows.h>

#include <msi.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base_testing/win/child_program.h"
#include "command/product.h"
#include "command/win/install_job.h"
#include "command/win/wide.h"
#include "model/model.h"

namespace hoplark::setup::setup_testing {

// How long one msiexec run may take: far longer than any install or
// removal of ours takes, even under Wine on a busy machine.
inline constexpr std::chrono::minutes kMsiexecLimit{10};

// Runs "msiexec.exe {arguments}" and waits for it; its exit code, the error
// that kept it from starting, or ERROR_TIMEOUT when it did not end within
// kMsiexecLimit (it is ended then).
inline std::uint32_t msiexec(const std::wstring& arguments) {
  using base_testing::ChildProgram;
  auto run = ChildProgram::start({.program = L"msiexec.exe", .arguments = arguments, .flags = 0});
  if (!run) return run.error();
  return run->wait(kMsiexecLimit).value_or(ERROR_TIMEOUT);
}

// How long the install job may run on once msiexec's limit is over: it
// ends msiexec then, and all it does besides takes moments.
inline constexpr std::chrono::minutes kJobPastMsiexecLimit{1};

// Runs the install job on a thread of its own, as the installer's window
// starts it, with msiexec ended at kMsiexecLimit, and waits for the job at
// most kJobPastMsiexecLimit longer. None when the job ended; else what was
// waited for. A job that has not ended by then never will: its thread is
// left running, with a copy of the database of its own so that it holds
// nothing of the caller's.
inline std::optional<std::string> run_install_job(InstallJob install) {
  auto bytes =
      std::make_shared<const std::vector<std::uint8_t>>(install.database.bytes.begin(), install.database.bytes.end());
  install.database.bytes = *bytes;
  install.for_tests.msiexec_limit = kMsiexecLimit;
  auto ended = std::make_shared<std::promise<void>>();
  auto job_end = ended->get_future();
  std::thread job([install = std::move(install), bytes, ended]() mutable {
    install_thread_main(std::move(install));
    ended->set_value();
  });
  const auto limit = kMsiexecLimit + kJobPastMsiexecLimit;
  if (job_end.wait_for(limit) != std::future_status::ready) {
    job.detach();
    return "the install job had not ended after " + std::to_string(limit.count()) + " minutes";
  }
  job.join();
  return std::nullopt;
}

// What the job's events say when it ended msiexec at kMsiexecLimit: that
// msiexec ran out of time, rather than the bare ERROR_TIMEOUT.
inline std::optional<std::string> msiexec_ran_out(const std::vector<InstallEvent>& events) {
  if (events.empty()) return std::nullopt;
  auto* finished = std::get_if<install_event::Finished>(&events.back());
  if (finished == nullptr || finished->exit_code != ERROR_TIMEOUT) return std::nullopt;
  return "msiexec had not ended after " + std::to_string(kMsiexecLimit.count()) + " minutes, and the job ended it";
}

// The product codes installed under Hoplark's upgrade code.
inline std::vector<std::wstring> related_products() {
  std::u16string upgrade_code(kUpgradeCode);
  std::vector<std::wstring> products;
  wchar_t product[39];
  for (DWORD i = 0; MsiEnumRelatedProductsW(wide(upgrade_code), 0, i, product) == ERROR_SUCCESS; ++i) {
    products.emplace_back(product);
  }
  return products;
}

}  // namespace hoplark::setup::setup_testing
