/*
 * Implements PowerRequests with one Windows power request of the system-required kind: create
 * builds it from a reason text, set and clear raise and drop it, close lets the handle go, and
 * read_status reads the line and battery state. The request's context points into the stored
 * reason_ member, and set and clear use the handle create stored, so create must succeed before
 * either is called.
 */
#include <windows.h>

#include "base/win/handles.h"
#include "service/keep_awake.h"

namespace hoplark::host {

namespace {

// One PowerRequestSystemRequired request; its reason text lives as long as it.
class WinPowerRequests final : public PowerRequests {
 public:
  std::optional<std::uint32_t> create(const std::string& reason) override {
    reason_ = hoplark::win::wide_of(reason);
    REASON_CONTEXT context{};
    context.Version = POWER_REQUEST_CONTEXT_VERSION;
    context.Flags = POWER_REQUEST_CONTEXT_SIMPLE_STRING;
    context.Reason.SimpleReasonString = reason_.data();
    HANDLE h = PowerCreateRequest(&context);
    // Both INVALID_HANDLE_VALUE and null count as failure; nullopt means no error, otherwise the
    // HRESULT of the last error is returned.
    if (h == INVALID_HANDLE_VALUE || h == nullptr) return hoplark::win::last_hresult();
    request_.reset(h);
    return std::nullopt;
  }
  std::optional<PowerStatus> read_status() override {
    SYSTEM_POWER_STATUS s{};
    if (!GetSystemPowerStatus(&s)) return std::nullopt;
    return PowerStatus{s.ACLineStatus, s.BatteryFlag, s.BatteryLifePercent};
  }
  std::optional<std::uint32_t> set() override {
    if (!PowerSetRequest(request_.get(), PowerRequestSystemRequired)) return hoplark::win::last_hresult();
    return std::nullopt;
  }
  std::optional<std::uint32_t> clear() override {
    if (!PowerClearRequest(request_.get(), PowerRequestSystemRequired)) return hoplark::win::last_hresult();
    return std::nullopt;
  }
  void close() override { request_.reset(); }

 private:
  std::wstring reason_;
  hoplark::win::OwnedHandle request_;
};

}  // namespace

std::unique_ptr<PowerRequests> system_power_requests() {
  return std::make_unique<WinPowerRequests>();
}

}  // namespace hoplark::host
