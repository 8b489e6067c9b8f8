// What the tests that install real packages share: msiexec run to its end,
// and the products Windows Installer lists under Hoplark's upgrade code.
#pragma once

#include <windows.h>

#include <msi.h>

#include <cstdint>
#include <string>
#include <vector>

#include "command/product.h"
#include "command/win/wide.h"

namespace hoplark::setup::setup_testing {

// Runs "msiexec.exe {arguments}" and waits for it; its exit code, or the
// error that kept it from starting.
inline std::uint32_t msiexec(const std::wstring& arguments) {
  std::wstring line = L"msiexec.exe " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    return GetLastError();
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return code;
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
