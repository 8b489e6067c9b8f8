// The codec properties every H.264 encoder is asked for (low latency,
// constant bit rate else peak constrained VBR, the mean bit rate, no B
// pictures, a long group of pictures) as groups of alternatives, most wanted
// first, and the report of which ones an encoder took, for its log lines.
// Setting one property is the platform's; everything else is here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hoplark::host {

enum class CodecSetting : std::uint8_t {
  LowLatencyMode = 0,
  RateControlMode = 1,
  MeanBitRate = 2,
  MaxBitRate = 3,
  BPictureCount = 4,
  GopSize = 5,
  ForceKeyFrame = 6,
};

// The property's name as log lines write it ("CODECAPI_AVLowLatencyMode").
std::string_view codec_setting_text(CodecSetting setting);

struct SettingValue {
  enum class Kind : std::uint8_t { Bool, U32 };
  Kind kind = Kind::U32;
  std::uint32_t value = 0;

  static SettingValue boolean(bool on) { return {Kind::Bool, on ? 1u : 0u}; }
  static SettingValue u32(std::uint32_t v) { return {Kind::U32, v}; }
  friend bool operator==(const SettingValue&, const SettingValue&) = default;
};

struct SettingAlternative {
  std::string label;
  SettingValue value;
  friend bool operator==(const SettingAlternative&, const SettingAlternative&) = default;
};

struct SettingGroup {
  std::vector<SettingAlternative> alternatives;
  CodecSetting setting = CodecSetting::LowLatencyMode;
  friend bool operator==(const SettingGroup&, const SettingGroup&) = default;
};

// One alternative tried: refused with the failure code, or taken.
struct SettingOutcome {
  bool refused = false;
  std::int32_t code = 0;
  friend bool operator==(const SettingOutcome&, const SettingOutcome&) = default;
};

// Per group, the outcome of each alternative tried, in order.
using SettingsPass = std::vector<std::vector<SettingOutcome>>;

struct SettingsReport {
  std::vector<std::string> accepted;
  std::vector<std::string> refused;
  std::optional<std::uint32_t> rate_control;  // the rate control mode value taken
};

std::vector<SettingGroup> codec_setting_groups(std::uint32_t fps, std::uint32_t bitrate);

// Sets one property on the encoder; the platform's call.
using SetCodecValue = std::function<SettingOutcome(CodecSetting, SettingValue)>;

// Tries each group's alternatives in order until one is taken.
SettingsPass apply_setting_groups(const SetCodecValue& set, const std::vector<SettingGroup>& groups);

// Either pass absent means the encoder has no codec properties at all.
SettingsReport report_settings(const std::vector<SettingGroup>& groups, const SettingsPass* first_pass,
                               const SettingsPass* second_pass);

// The rate ceiling at the bit rate, only when peak constrained VBR was taken.
std::optional<SettingGroup> rate_ceiling_group(const SettingsReport& report, std::uint32_t bitrate);

// Adds the ceiling's entry to the report and gives its log line.
std::string note_rate_ceiling(SettingsReport& report, const SettingGroup& group, SettingOutcome outcome);

}  // namespace hoplark::host
