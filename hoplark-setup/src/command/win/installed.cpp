/*
 * Reads what Windows Installer records about the installed product, calling msi.dll through
 * pointers bound once on first use, so a missing function behaves like a failed query.
 * installed_versions walks the products that share kUpgradeCode and reads each one's version
 * through product_version. installed_program_path checks the component's located path and
 * otherwise falls back to a fixed Program Files path, and open_installed_program starts whatever
 * that returns.
 */
#include "command/win/installed.h"

#include <windows.h>

#include <msi.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>

#include "base/win/handles.h"
#include "command/install_plan.h"
#include "command/product.h"
#include "command/program_path.h"
#include "command/win/system_library.h"
#include "command/win/system_paths.h"
#include "command/win/wide.h"

namespace hoplark::setup {

namespace {

constexpr DWORD kMostProducts = 64;
constexpr DWORD kVersionBuffer = 64;
constexpr DWORD kPathBuffer = 1024;

// The three Windows Installer functions used here, from "msi.dll" in the
// system folder (it is not a KnownDLL); a missing one reads as a failed call.
struct MsiFunctions {
  decltype(&::MsiGetProductInfoW) get_product_info;
  decltype(&::MsiEnumRelatedProductsW) enum_related_products;
  decltype(&::MsiLocateComponentW) locate_component;
};

// A function-local static, so the three lookups run once, on the first query, and concurrent first
// calls wait for that one initialization.
const MsiFunctions& msi() {
  static const MsiFunctions functions{
      system_function<decltype(&::MsiGetProductInfoW)>(L"msi.dll", "MsiGetProductInfoW"),
      system_function<decltype(&::MsiEnumRelatedProductsW)>(L"msi.dll", "MsiEnumRelatedProductsW"),
      system_function<decltype(&::MsiLocateComponentW)>(L"msi.dll", "MsiLocateComponentW"),
  };
  return functions;
}

std::optional<Version> product_version(const wchar_t* product_code) {
  wchar_t buffer[kVersionBuffer] = {};
  DWORD length = kVersionBuffer;
  auto get_product_info = msi().get_product_info;
  if (get_product_info == nullptr ||
      get_product_info(product_code, INSTALLPROPERTY_VERSIONSTRING, buffer, &length) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  // On success, length holds the characters written without the NUL; clamping keeps the view
  // inside the buffer whatever the call reports.
  length = std::min(length, kVersionBuffer);
  return Version::parse(win::utf8_of_lossy(std::wstring_view(buffer, length)));
}

std::u16string to_u16(const std::wstring& text) {
  return from_wide(text);
}

}  // namespace

std::vector<Version> installed_versions() {
  std::u16string upgrade_code(kUpgradeCode);
  std::vector<Version> versions;
  auto enum_related_products = msi().enum_related_products;
  if (enum_related_products == nullptr) return versions;
  for (DWORD index = 0; index < kMostProducts; ++index) {
    // A product code is a braced GUID of 38 characters, so 39 leaves room for the NUL.
    wchar_t product[39] = {};
    // Any result other than success ends the walk, including the normal end of the list.
    if (enum_related_products(wide(upgrade_code), 0, index, product) != ERROR_SUCCESS) break;
    if (auto version = product_version(product)) versions.push_back(*version);
  }
  return versions;
}

std::optional<std::wstring> installed_program_path() {
  auto program_files = known_folder(FOLDERID_ProgramFiles);
  if (!program_files) return std::nullopt;

  std::u16string component(kComponentCode);
  wchar_t buffer[kPathBuffer] = {};
  DWORD length = kPathBuffer;
  auto locate_component = msi().locate_component;
  // Only INSTALLSTATE_LOCAL counts; any other state, such as absent or a buffer too small, goes
  // straight to the fallback.
  if (locate_component != nullptr && locate_component(wide(component), buffer, &length) == INSTALLSTATE_LOCAL) {
    std::wstring located(buffer, std::min(length, kPathBuffer));
    // The located path is accepted only when it lies under Program Files and names a plain file,
    // not a directory or reparse point.
    if (path_is_under(to_u16(located), to_u16(*program_files)) && is_regular_file(located)) return located;
  }
  std::u16string fallback = join_path(join_path(to_u16(*program_files), "Hoplark"), "Hoplark.exe");
  if (is_regular_file(std::wstring(wide(fallback)))) return std::wstring(wide(fallback));
  return std::nullopt;
}

std::expected<void, std::uint32_t> open_installed_program(WindowHandle owner) {
  auto path = installed_program_path();
  if (!path) return std::unexpected(kErrorFileNotFound);
  std::size_t slash = path->rfind(L'\\');
  // The program's own folder becomes the working directory; a path without a backslash leaves it
  // empty.
  std::wstring folder = slash == std::wstring::npos ? std::wstring() : path->substr(0, slash);

  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // NOASYNC makes the call return only after the launch is done, and FLAG_NO_UI keeps the shell
  // from showing its own error dialog, so a failure comes back through GetLastError.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.hwnd = static_cast<HWND>(owner);
  info.lpVerb = L"open";
  info.lpFile = path->c_str();
  info.lpDirectory = folder.empty() ? nullptr : folder.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) return std::unexpected(windows_code(GetLastError()));
  return {};
}

}  // namespace hoplark::setup
