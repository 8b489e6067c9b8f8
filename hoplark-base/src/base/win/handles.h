// Owners of Windows handles and memory that close or free them when dropped,
// and the conversions between UTF-8 and the system's UTF-16. Windows only.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace hoplark::win {

// A kernel handle (file, token, process, event, ...) closed when dropped;
// null and INVALID_HANDLE_VALUE both mean none.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE h) : h_(h) {}
  OwnedHandle(OwnedHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  OwnedHandle& operator=(OwnedHandle&& o) noexcept {
    if (this != &o) reset(std::exchange(o.h_, nullptr));
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { reset(); }

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  // Closes the handle held, reporting whether CloseHandle succeeded.
  bool reset(HANDLE h = nullptr);

 private:
  HANDLE h_ = nullptr;
};

// Memory from LocalAlloc (security descriptors, SID texts, messages), freed when dropped.
class LocalMemory {
 public:
  explicit LocalMemory(void* p) : p_(p) {}
  ~LocalMemory() {
    if (p_ != nullptr) LocalFree(p_);
  }
  LocalMemory(const LocalMemory&) = delete;
  LocalMemory& operator=(const LocalMemory&) = delete;

 private:
  void* p_;
};

// UTF-16 to UTF-8; none when the text is not valid UTF-16.
std::optional<std::string> utf8_of(std::wstring_view text);
// UTF-16 to UTF-8 with U+FFFD for each unpaired surrogate.
std::string utf8_of_lossy(std::wstring_view text);
// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::wstring wide_of(std::string_view text);

// The calling thread's last error as an HRESULT (0x8007xxxx).
std::uint32_t last_hresult();

}  // namespace hoplark::win
