/*
 * Turns failure codes into text for the picture path's errors. Two fixed tables give names to
 * codes: one for the capture, and a fuller one that only the encoder's text searches. named()
 * scans a table in order and yields "0x", eight upper-case hex digits and the name, or no text
 * when the code is absent. hresult_text then falls back to bare hex, and mf_hresult_text falls
 * back to hresult_text, so a capture code still gets its name in the encoder's text.
 */
#include "picture/step_error.h"

#include <fmt/format.h>

namespace hoplark::host {

namespace {

struct CodeName {
  std::uint32_t code;
  std::string_view name;
};

// Searched by hresult_text, and so by every text this file makes.
constexpr CodeName kCaptureCodes[] = {
    {0x80070005, "E_ACCESSDENIED"},
    {0x80070057, "E_INVALIDARG"},
    {0x887A0001, "DXGI_ERROR_INVALID_CALL"},
    {0x887A0004, "DXGI_ERROR_UNSUPPORTED"},
    {0x887A0005, "DXGI_ERROR_DEVICE_REMOVED"},
    {0x887A0007, "DXGI_ERROR_DEVICE_RESET"},
    {0x887A0022, "DXGI_ERROR_NOT_CURRENTLY_AVAILABLE"},
    {0x887A0026, "DXGI_ERROR_ACCESS_LOST"},
    {0x887A0027, "DXGI_ERROR_WAIT_TIMEOUT"},
    {0x887A0028, "DXGI_ERROR_SESSION_DISCONNECTED"},
};

// Searched first only by mf_hresult_text and gave_text.
constexpr CodeName kEncoderCodes[] = {
    {0xC00D36B5, "MF_E_NOTACCEPTING"},
    {0xC00D6D72, "MF_E_TRANSFORM_NEED_MORE_INPUT"},
    {0xC00D6D61, "MF_E_TRANSFORM_STREAM_CHANGE"},
    {0xC00D6D77, "MF_E_TRANSFORM_ASYNC_LOCKED"},
    {0xC00D6D60, "MF_E_TRANSFORM_TYPE_NOT_SET"},
    {0xC00D6D76, "MF_E_UNSUPPORTED_D3D_TYPE"},
    {0xC00D3E80, "MF_E_NO_EVENTS_AVAILABLE"},
    {0xC00D3E85, "MF_E_SHUTDOWN"},
    {0xC00D36B4, "MF_E_INVALIDMEDIATYPE"},
    {0xC00D36B2, "MF_E_INVALIDREQUEST"},
    {0xC00D36E6, "MF_E_ATTRIBUTENOTFOUND"},
    {0xC00D36D0, "MF_E_UNSUPPORTED_RATE"},
    {0x80004001, "E_NOTIMPL"},
    {0x80004002, "E_NOINTERFACE"},
    {0x80004003, "E_POINTER"},
    {0x80004005, "E_FAIL"},
    {0x8007000E, "E_OUTOFMEMORY"},
    {0x80040154, "REGDB_E_CLASSNOTREG"},
    {0x800401F0, "CO_E_NOTINITIALIZED"},
    {0x80010106, "RPC_E_CHANGED_MODE"},
};

template <std::size_t N>
std::string named(const CodeName (&table)[N], std::uint32_t code) {
  for (const auto& c : table) {
    // The first match wins; for 0x80004005 in the encoder table the text is "0x80004005 (E_FAIL)".
    if (c.code == code) return fmt::format("0x{:08X} ({})", code, c.name);
  }
  return {};
}

}  // namespace

CaptureStepError CaptureStepError::gave_nothing(std::string_view step) {
  return Text{fmt::format("{} gave nothing", step)};
}

std::string CaptureStepError::text() const {
  if (const auto* t = std::get_if<Text>(&value_)) return t->text;
  // A Call is named from the capture table only, not the encoder's.
  const auto& c = std::get<Call>(value_);
  return fmt::format("{} gave {}", c.step, hresult_text(c.code));
}

std::string hresult_text(std::int32_t code) {
  // The cast makes a negative code print as eight hex digits rather than with a minus sign.
  auto u = static_cast<std::uint32_t>(code);
  auto text = named(kCaptureCodes, u);
  return text.empty() ? fmt::format("0x{:08X}", u) : text;
}

std::string mf_hresult_text(std::int32_t code) {
  auto text = named(kEncoderCodes, static_cast<std::uint32_t>(code));
  return text.empty() ? hresult_text(code) : text;
}

// Unlike CaptureStepError::text, this names encoder codes too.
std::string gave_text(std::string_view what, std::int32_t code) {
  return fmt::format("{} gave {}", what, mf_hresult_text(code));
}

}  // namespace hoplark::host
