// The texts of failure codes and failed steps on the picture path.
#include <gtest/gtest.h>

#include "picture/step_error.h"

namespace hoplark::host {
namespace {

// Reinterprets an unsigned code's bits as the signed 32-bit value the text functions take, so
// codes above 0x7FFFFFFF can be written as plain hex.
std::int32_t hr(std::uint32_t v) {
  return static_cast<std::int32_t>(v);
}

// Each code prints as eight upper-case hex digits. In these cases the capture text names only some
// codes, while the encoder text names those and more, such as E_FAIL and the MF_E codes. Codes
// with no name, zero included, get the hex alone.
TEST(StepErrorTest, CodeTexts) {
  struct Case {
    std::uint32_t code;
    const char* capture;
    const char* encoder;
  };
  const Case cases[] = {
      {0x887A0027, "0x887A0027 (DXGI_ERROR_WAIT_TIMEOUT)", "0x887A0027 (DXGI_ERROR_WAIT_TIMEOUT)"},
      {0, "0x00000000", "0x00000000"},
      {0x80004005, "0x80004005", "0x80004005 (E_FAIL)"},
      {0xC00D6D60, "0xC00D6D60", "0xC00D6D60 (MF_E_TRANSFORM_TYPE_NOT_SET)"},
      {0x80070005, "0x80070005 (E_ACCESSDENIED)", "0x80070005 (E_ACCESSDENIED)"},
      {0x887A0028, "0x887A0028 (DXGI_ERROR_SESSION_DISCONNECTED)", "0x887A0028 (DXGI_ERROR_SESSION_DISCONNECTED)"},
      {0xC00D36D0, "0xC00D36D0", "0xC00D36D0 (MF_E_UNSUPPORTED_RATE)"},
      {0x80010106, "0x80010106", "0x80010106 (RPC_E_CHANGED_MODE)"},
      {0x12AB, "0x000012AB", "0x000012AB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hresult_text(hr(c.code)), c.capture);
    EXPECT_EQ(mf_hresult_text(hr(c.code)), c.encoder);
  }
}

// A step error reads as the call, then gave, then the code text; or the call, then gave nothing;
// or just its own text. kEPointer gets no name.
TEST(StepErrorTest, StepTexts) {
  EXPECT_EQ(CaptureStepError::call("D3D11CreateDevice", hr(0x887A0004)).text(),
            "D3D11CreateDevice gave 0x887A0004 (DXGI_ERROR_UNSUPPORTED)");
  EXPECT_EQ(CaptureStepError::gave_nothing("D3D11CreateDevice").text(), "D3D11CreateDevice gave nothing");
  EXPECT_EQ(CaptureStepError::text("no desktop image yet").text(), "no desktop image yet");
  EXPECT_EQ(CaptureStepError::call("QueryInterface", kEPointer).text(), "QueryInterface gave 0x80004003");
  EXPECT_EQ(gave_text("ProcessInput", hr(0xC00D36B5)), "ProcessInput gave 0xC00D36B5 (MF_E_NOTACCEPTING)");
}

}  // namespace
}  // namespace hoplark::host
