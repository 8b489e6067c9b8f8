/*
 * Connects COM to the ROOT\WMI namespace and reads or sets the active panel's brightness through
 * WQL. connect_wmi_session sets up COM on the calling thread, connects a locator, sets the proxy
 * blanket and hands the services pointer to a session that owns any matching CoUninitialize. Each
 * session call takes the first active object from wmi_query. It then either reads properties into
 * owning BSTR and VARIANT wrappers, or builds WmiSetBrightness's input object and runs the method
 * on the instance's path. Every failed COM step becomes a WmiError that names the step and carries
 * its HRESULT.
 */
#include "input/win/wmi_session.h"

#include <oleauto.h>
#include <wrl/client.h>

#include <algorithm>
#include <string>
#include <vector>

namespace hoplark::host::win {

namespace {

using Microsoft::WRL::ComPtr;

// Accepted by connect_wmi_session: COM is already set up on the thread in another mode, so it
// carries on without owing a CoUninitialize.
constexpr HRESULT kRpcChangedMode = static_cast<HRESULT>(0x80010106);

// A negative HRESULT keeps its bit pattern as unsigned.
WmiError failed(std::string_view step, HRESULT hr) {
  return wmi_call_failed(step, static_cast<std::uint32_t>(hr));
}
WmiError other(std::string text) {
  return {WmiError::Kind::Other, std::move(text)};
}

// A BSTR freed when dropped.
struct Bstr {
  BSTR s;
  // SysAllocStringLen copies exactly size characters, so the view need not end in a null; copying
  // is deleted so the string is freed once.
  explicit Bstr(std::wstring_view text) : s(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
  ~Bstr() { SysFreeString(s); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
};

struct Variant {
  VARIANT v;
  // VariantInit marks it empty, so VariantClear in the destructor is valid even when Get never
  // filled it, and it frees any string or array Get stored.
  Variant() { VariantInit(&v); }
  ~Variant() { VariantClear(&v); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
};

// The property's type is not checked here; callers test vt themselves.
std::expected<void, WmiError> get(IWbemClassObject* object, const wchar_t* name, Variant& out) {
  HRESULT hr = object->Get(name, 0, &out.v, nullptr, nullptr);
  if (FAILED(hr)) return std::unexpected(failed("Get", hr));
  return {};
}

// An integer property of 8, 16 or 32 bits read as unsigned; none otherwise.
std::optional<std::uint32_t> unsigned_value(const VARIANT& v) {
  // Signed kinds keep their bits: a VT_I2 of -1 reads 65535 and a VT_I4 of -1 reads 4294967295;
  // 64-bit, floating and empty values give none.
  switch (v.vt) {
    case VT_UI1:
      return v.bVal;
    case VT_I2:
      return static_cast<std::uint16_t>(v.iVal);
    case VT_UI2:
      return v.uiVal;
    case VT_I4:
      return static_cast<std::uint32_t>(v.lVal);
    case VT_UI4:
      return v.ulVal;
    case VT_INT:
      return static_cast<std::uint32_t>(v.intVal);
    case VT_UINT:
      return v.uintVal;
    default:
      return std::nullopt;
  }
}

// The byte array's elements, at most 256; empty for anything else.
std::vector<std::uint8_t> byte_levels(const VARIANT& v) {
  std::vector<std::uint8_t> levels;
  // Only a one-byte-element array qualifies; the bounds of dimension 1 are both inclusive.
  if (v.vt != (VT_ARRAY | VT_UI1) || v.parray == nullptr) return levels;
  LONG lower = 0;
  LONG upper = 0;
  if (FAILED(SafeArrayGetLBound(v.parray, 1, &lower)) || FAILED(SafeArrayGetUBound(v.parray, 1, &upper))) {
    return levels;
  }
  if (upper < lower) return levels;
  void* data = nullptr;
  if (FAILED(SafeArrayAccessData(v.parray, &data)) || data == nullptr) return levels;
  // The count is worked in 64 bits so upper - lower + 1 can't overflow LONG; bounds 0 and 100 give
  // 101 levels, and bounds 0 and 999 give 256.
  auto count = std::min<std::int64_t>(std::int64_t{upper} - lower + 1, 256);
  auto* bytes = static_cast<const std::uint8_t*>(data);
  levels.assign(bytes, bytes + count);
  // Every path that accessed the data unaccesses it before returning.
  SafeArrayUnaccessData(v.parray);
  return levels;
}

class WinWmiSession final : public WmiSession {
 public:
  WinWmiSession(ComPtr<IWbemServices> services, bool uninitialize)
      : services_(std::move(services)), uninitialize_(uninitialize) {}
  ~WinWmiSession() override {
    // services is released before CoUninitialize, since a COM reference must be released while COM
    // is still set up on the thread; the flag is false when this session did not set COM up.
    services_.Reset();
    if (uninitialize_) CoUninitialize();
  }

  std::expected<PanelReading, WmiError> read_panel_brightness() override {
    auto found =
        wmi_query(services_.Get(), L"SELECT CurrentBrightness, Level FROM WmiMonitorBrightness WHERE Active = TRUE");
    if (!found) return std::unexpected(std::move(found.error()));
    ComPtr<IWbemClassObject> object;
    // wmi_query hands over one reference; Attach takes it without AddRef, so the ComPtr's release
    // is the only one.
    object.Attach(*found);
    Variant current;
    if (auto got = get(object.Get(), L"CurrentBrightness", current); !got) return std::unexpected(got.error());
    // current_brightness_percent is given none when the value is not one of the integer kinds.
    auto percent = current_brightness_percent(unsigned_value(current.v));
    if (!percent) return std::unexpected(percent.error());
    PanelReading reading;
    reading.current = *percent;
    Variant level;
    // Levels are best effort: a failed Get leaves reading.levels as constructed, and a value of
    // another type gives an empty list.
    if (SUCCEEDED(object->Get(L"Level", 0, &level.v, nullptr, nullptr))) reading.levels = byte_levels(level.v);
    return reading;
  }

  std::expected<void, WmiError> set_panel_brightness(std::uint8_t percent) override {
    // The instance is fetched only for its object path, which ExecMethod needs as its target.
    auto found = wmi_query(services_.Get(), L"SELECT * FROM WmiMonitorBrightnessMethods WHERE Active = TRUE");
    if (!found) return std::unexpected(std::move(found.error()));
    ComPtr<IWbemClassObject> object;
    object.Attach(*found);
    Variant path;
    if (auto got = get(object.Get(), L"__PATH", path); !got) return std::unexpected(got.error());
    // The path must be a non-null BSTR before it can be passed to ExecMethod.
    if (path.v.vt != VT_BSTR || path.v.bstrVal == nullptr) return std::unexpected(other("the panel has no path"));

    Bstr class_name(L"WmiMonitorBrightnessMethods");
    ComPtr<IWbemClassObject> klass;
    // The method's input signature comes from the class definition, not from the instance.
    HRESULT hr = services_->GetObject(class_name.s, 0, nullptr, klass.GetAddressOf(), nullptr);
    if (FAILED(hr)) return std::unexpected(failed("GetObject(WmiMonitorBrightnessMethods)", hr));
    if (!klass) return std::unexpected(other("GetObject gave no class"));

    ComPtr<IWbemClassObject> signature;
    hr = klass->GetMethod(L"WmiSetBrightness", 0, signature.GetAddressOf(), nullptr);
    if (FAILED(hr)) return std::unexpected(failed("GetMethod(WmiSetBrightness)", hr));
    if (!signature) return std::unexpected(other("WmiSetBrightness takes no input"));

    ComPtr<IWbemClassObject> in;
    // SpawnInstance gives a blank input object, which is then filled with the method's parameters.
    hr = signature->SpawnInstance(0, in.GetAddressOf());
    if (FAILED(hr) || !in) return std::unexpected(failed("SpawnInstance", hr));
    Variant timeout;
    timeout.v.vt = VT_I4;
    timeout.v.lVal = 0;
    hr = in->Put(L"Timeout", 0, &timeout.v, 0);
    if (FAILED(hr)) return std::unexpected(failed("Put(Timeout)", hr));
    Variant brightness;
    // Brightness carries the percent as a single unsigned byte, matching the VT_UI1 set here.
    brightness.v.vt = VT_UI1;
    brightness.v.bVal = percent;
    hr = in->Put(L"Brightness", 0, &brightness.v, 0);
    if (FAILED(hr)) return std::unexpected(failed("Put(Brightness)", hr));

    Bstr method(L"WmiSetBrightness");
    // No output parameters are asked for, so only the HRESULT reports the outcome.
    hr = services_->ExecMethod(path.v.bstrVal, method.s, 0, nullptr, in.Get(), nullptr, nullptr);
    if (FAILED(hr)) return std::unexpected(failed("WmiSetBrightness", hr));
    return {};
  }

 private:
  ComPtr<IWbemServices> services_;
  bool uninitialize_;
};

}  // namespace

std::expected<IWbemClassObject*, WmiError> wmi_query(IWbemServices* services, std::wstring_view wql) {
  Bstr language(L"WQL");
  Bstr query(wql);
  ComPtr<IEnumWbemClassObject> results;
  // The enumeration is semi-synchronous and forward-only, and only its first object is ever read.
  HRESULT hr = services->ExecQuery(language.s, query.s, WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY, nullptr,
                                   results.GetAddressOf());
  if (FAILED(hr) || !results) return std::unexpected(failed("ExecQuery", hr));
  IWbemClassObject* object = nullptr;
  ULONG returned = 0;
  // Next waits at most 2000 ms for one object. WBEM_S_TIMEDOUT is a success code, so it passes the
  // FAILED test and is checked after it.
  hr = results->Next(2000, 1, &object, &returned);
  if (FAILED(hr)) return std::unexpected(failed("the query", hr));
  if (hr == WBEM_S_TIMEDOUT) {
    if (object != nullptr) object->Release();
    return std::unexpected(other("the query timed out"));
  }
  if (returned < 1 || object == nullptr) return std::unexpected(WmiError{WmiError::Kind::NoPanel, "no active panel"});
  // The caller owns the returned reference and must release it exactly once.
  return object;
}

std::expected<std::unique_ptr<WmiSession>, WmiError> connect_wmi_session() {
  HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(init) && init != kRpcChangedMode) return std::unexpected(failed("CoInitializeEx", init));
  bool uninitialize = SUCCEEDED(init);
  // give_up undoes COM only when this call set it up; each ComPtr still held is reset before it so
  // releases come before CoUninitialize.
  auto give_up = [&](WmiError error) {
    if (uninitialize) CoUninitialize();
    return std::unexpected(std::move(error));
  };

  ComPtr<IWbemLocator> locator;
  HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                reinterpret_cast<void**>(locator.GetAddressOf()));
  if (FAILED(hr) || !locator) return give_up(failed("CoCreateInstance(WbemLocator)", hr));

  Bstr name_space(L"ROOT\\WMI");
  ComPtr<IWbemServices> services;
  // Null user and password connect under the caller's own identity.
  hr = locator->ConnectServer(name_space.s, nullptr, nullptr, nullptr, 0, nullptr, nullptr, services.GetAddressOf());
  if (FAILED(hr) || !services) {
    locator.Reset();
    return give_up(failed("ConnectServer(ROOT\\WMI)", hr));
  }

  // Sets per-call authentication and impersonation on the services proxy; the locator is no longer
  // needed once services exists.
  hr = CoSetProxyBlanket(services.Get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                         RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  locator.Reset();
  if (FAILED(hr)) {
    services.Reset();
    return give_up(failed("CoSetProxyBlanket", hr));
  }
  // The session now owns any CoUninitialize, so it has to be destroyed on this thread, because
  // CoUninitialize applies to the thread that calls it.
  return std::make_unique<WinWmiSession>(std::move(services), uninitialize);
}

}  // namespace hoplark::host::win
