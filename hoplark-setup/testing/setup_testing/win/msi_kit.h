// What the tests that install real packages share: msiexec run to its end,
// and the products Windows Installer lists under Hoplark's upgrade code.
#pragma once

#include <windows.h>

#include <msi.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base_testing/win/child_program.h"
#include "command/product.h"
#include "command/win/wide.h"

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
