// How a failed step of the picture path (capture, compose, conversion,
// encoder) is told: the step's name and its failure code, with the names of
// the codes this program meets often.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace hoplark::host {

inline constexpr std::int32_t kEPointer = static_cast<std::int32_t>(0x80004003u);

class CaptureStepError {
 public:
  struct Call {
    std::string_view step;  // a fixed text naming the call
    std::int32_t code = 0;
    friend bool operator==(const Call&, const Call&) = default;
  };
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };

  CaptureStepError(Call call) : value_(call) {}
  CaptureStepError(Text text) : value_(std::move(text)) {}
  static CaptureStepError call(std::string_view step, std::int32_t code) { return Call{step, code}; }
  static CaptureStepError text(std::string text) { return Text{std::move(text)}; }
  // A creating call that succeeded without its object: "{} gave nothing".
  static CaptureStepError gave_nothing(std::string_view step);

  // A Text as it is; a Call as "{} gave {}" with the step and the code's text.
  std::string text() const;
  const Call* as_call() const { return std::get_if<Call>(&value_); }

  friend bool operator==(const CaptureStepError&, const CaptureStepError&) = default;

 private:
  std::variant<Call, Text> value_;
};

// "0x" and eight upper-case hexadecimal digits, and for the capture's common
// codes a blank and the name in parentheses.
std::string hresult_text(std::int32_t code);
// The encoder's fuller text: also names the common Media Foundation and COM
// codes; any other code as hresult_text.
std::string mf_hresult_text(std::int32_t code);
// "{} gave {}" with a call's or attribute's name and mf_hresult_text.
std::string gave_text(std::string_view what, std::int32_t code);

}  // namespace hoplark::host
