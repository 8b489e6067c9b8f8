/*
 * Seals and opens byte strings with Windows DPAPI for the records store, passing the caller's
 * bytes as a DATA_BLOB and copying the system-allocated result into a std::string. Sizes are
 * checked first because a blob's length is a 32-bit DWORD. Opened plaintext is zeroed in the
 * system buffer before that buffer is released, and system_sealer hands every caller one shared
 * DpapiSealer.
 */
#include "state/win/sealer.h"

#include <windows.h>

#include <dpapi.h>

#include "base/win/handles.h"

namespace hoplark::host {

namespace win {

using hoplark::win::last_hresult;

namespace {

// Returned as the error code when the input is too long to describe in a blob.
constexpr std::uint32_t kInvalidArgument = 0x80070057;  // E_INVALIDARG

DATA_BLOB blob_of(std::string_view bytes) {
  // The blob points at the caller's bytes directly; the const_cast is needed only because
  // DATA_BLOB's pointer type is not const.
  return DATA_BLOB{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

}  // namespace

std::expected<std::string, std::uint32_t> dpapi_seal(std::string_view bytes) {
  // A size of 2^32 bytes or more does not fit cbData, so it is refused before any call.
  if (bytes.size() >= (std::uint64_t{1} << 32)) return std::unexpected(kInvalidArgument);
  DATA_BLOB in = blob_of(bytes);
  DATA_BLOB out{};
  // CRYPTPROTECT_UI_FORBIDDEN makes the call fail instead of prompting; the failure is reported as
  // the HRESULT of the last Windows error.
  if (!CryptProtectData(&in, L"Hoplark", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return std::unexpected(last_hresult());
  }
  // The output buffer is handed to its owner before the copy, so it is released on every path out
  // of the function.
  hoplark::win::LocalMemory owned(out.pbData);
  std::string sealed(reinterpret_cast<const char*>(out.pbData), out.cbData);
  return sealed;
}

std::expected<std::string, std::uint32_t> dpapi_open(std::string_view sealed) {
  if (sealed.size() >= (std::uint64_t{1} << 32)) return std::unexpected(kInvalidArgument);
  DATA_BLOB in = blob_of(sealed);
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return std::unexpected(last_hresult());
  }
  hoplark::win::LocalMemory owned(out.pbData);
  std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
  // Only the returned copy of the plaintext remains after this; the system buffer is wiped before
  // its owner releases it.
  SecureZeroMemory(out.pbData, out.cbData);
  return plain;
}

}  // namespace win

// A function-local static, so every call returns the same instance, created once on first use.
std::shared_ptr<const Sealer> system_sealer() {
  static const auto sealer = std::make_shared<const win::DpapiSealer>();
  return sealer;
}

}  // namespace hoplark::host
