#include <windows.h>

#include <bcrypt.h>

#include "base/random.h"

namespace hoplark {

namespace {
using ProcessPrngFn = BOOL(WINAPI*)(PBYTE, SIZE_T);

// ProcessPrng lives in bcryptprimitives.dll on Windows 10 and later; Wine
// lacks it, so BCryptGenRandom with the system's preferred generator stands in.
ProcessPrngFn process_prng() {
  static ProcessPrngFn fn = [] {
    HMODULE dll = LoadLibraryExW(L"bcryptprimitives.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!dll) return ProcessPrngFn{};
    return reinterpret_cast<ProcessPrngFn>(reinterpret_cast<void*>(GetProcAddress(dll, "ProcessPrng")));
  }();
  return fn;
}
}  // namespace

Result<void> fill_random(std::span<std::uint8_t> out) {
  if (out.empty()) return {};
  if (auto fn = process_prng()) {
    if (fn(out.data(), out.size())) return {};
  }
  std::size_t done = 0;
  while (done < out.size()) {
    ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 1u << 30));
    NTSTATUS st = BCryptGenRandom(nullptr, out.data() + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st < 0) return std::unexpected(Error::windows("BCryptGenRandom", static_cast<std::uint32_t>(st)));
    done += chunk;
  }
  return {};
}

}  // namespace hoplark
