/*
 * Builds the codec property groups with their alternatives in order of preference, tries them
 * through a caller-supplied setter one group at a time, and turns one or two passes of outcomes
 * into accepted and refused log entries. When the report shows peak constrained VBR was taken, a
 * separate maximum bit rate group follows, and its outcome is added to the same report.
 */
#include "encoding/codec_settings.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "picture/step_error.h"

namespace hoplark::host {

namespace {

constexpr std::uint32_t kRateControlCbr = 0;
constexpr std::uint32_t kRateControlPeakVbr = 1;
// The group of pictures is fps times this: 30 fps gives 18000, capped at the largest 32-bit value.
constexpr std::uint64_t kGopSeconds = 600;

// Index of the group's first outcome that was not refused; nothing for an absent pass, a group
// past its end, or a group where all were refused.
std::optional<std::size_t> first_taken(const SettingsPass* pass, std::size_t group) {
  if (!pass || group >= pass->size()) return std::nullopt;
  const auto& outcomes = (*pass)[group];
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (!outcomes[i].refused) return i;
  }
  return std::nullopt;
}

// Null when that pass never tried the alternative.
const SettingOutcome* outcome_of(const SettingsPass* pass, std::size_t group, std::size_t alternative) {
  if (!pass || group >= pass->size() || alternative >= (*pass)[group].size()) return nullptr;
  return &(*pass)[group][alternative];
}

}  // namespace

std::string_view codec_setting_text(CodecSetting setting) {
  switch (setting) {
    case CodecSetting::LowLatencyMode:
      return "CODECAPI_AVLowLatencyMode";
    case CodecSetting::RateControlMode:
      return "CODECAPI_AVEncCommonRateControlMode";
    case CodecSetting::MeanBitRate:
      return "CODECAPI_AVEncCommonMeanBitRate";
    case CodecSetting::MaxBitRate:
      return "CODECAPI_AVEncCommonMaxBitRate";
    case CodecSetting::BPictureCount:
      return "CODECAPI_AVEncMPVDefaultBPictureCount";
    case CodecSetting::GopSize:
      return "CODECAPI_AVEncMPVGOPSize";
    case CodecSetting::ForceKeyFrame:
      // Falls out of the switch, so this name is also what any value outside the enum gets.
      break;
  }
  return "CODECAPI_AVEncVideoForceKeyFrame";
}

std::vector<SettingGroup> codec_setting_groups(std::uint32_t fps, std::uint32_t bitrate) {
  // An fps of 0 counts as 1.
  std::uint64_t gop = std::min<std::uint64_t>(std::uint64_t{std::max<std::uint32_t>(fps, 1)} * kGopSeconds,
                                              std::numeric_limits<std::uint32_t>::max());
  // MaxBitRate is not among these; rate_ceiling_group adds it only after peak constrained VBR is
  // taken.
  return {
      {{{"true", SettingValue::boolean(true)}}, CodecSetting::LowLatencyMode},
      {{{"CBR", SettingValue::u32(kRateControlCbr)}, {"peak constrained VBR", SettingValue::u32(kRateControlPeakVbr)}},
       CodecSetting::RateControlMode},
      {{{std::to_string(bitrate), SettingValue::u32(bitrate)}}, CodecSetting::MeanBitRate},
      {{{"0", SettingValue::u32(0)}}, CodecSetting::BPictureCount},
      {{{std::to_string(gop), SettingValue::u32(static_cast<std::uint32_t>(gop))}}, CodecSetting::GopSize},
  };
}

SettingsPass apply_setting_groups(const SetCodecValue& set, const std::vector<SettingGroup>& groups) {
  SettingsPass pass;
  pass.reserve(groups.size());
  for (const auto& group : groups) {
    auto& outcomes = pass.emplace_back();
    for (const auto& alternative : group.alternatives) {
      outcomes.push_back(set(group.setting, alternative.value));
      // Stops at the first alternative taken, so each group's outcomes line up with its
      // alternatives by index and end at the taken one.
      if (!outcomes.back().refused) break;
    }
  }
  return pass;
}

SettingsReport report_settings(const std::vector<SettingGroup>& groups, const SettingsPass* first_pass,
                               const SettingsPass* second_pass) {
  SettingsReport report;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const auto& group = groups[g];
    auto name = codec_setting_text(group.setting);
    if (!first_pass || !second_pass) {
      for (const auto& a : group.alternatives)
        report.refused.push_back(fmt::format("{} {} (no ICodecAPI)", name, a.label));
      continue;
    }
    // The second pass wins: alternatives before its taken one are reported with its refusal codes.
    // When neither pass took any, every alternative is reported.
    auto taken = first_taken(second_pass, g);
    if (!taken) taken = first_taken(first_pass, g);
    std::size_t before = taken ? *taken : group.alternatives.size();
    for (std::size_t i = 0; i < before && i < group.alternatives.size(); ++i) {
      const auto* outcome = outcome_of(second_pass, g, i);
      if (!outcome) outcome = outcome_of(first_pass, g, i);
      const auto& label = group.alternatives[i].label;
      if (outcome && outcome->refused) {
        report.refused.push_back(fmt::format("{} {} ({})", name, label, mf_hresult_text(outcome->code)));
      } else {
        // Reached when neither pass holds an outcome for this alternative.
        report.refused.push_back(fmt::format("{} {} (not tried)", name, label));
      }
    }
    if (taken && *taken < group.alternatives.size()) {
      const auto& a = group.alternatives[*taken];
      report.accepted.push_back(fmt::format("{} {}", name, a.label));
      // rate_ceiling_group reads this value.
      if (group.setting == CodecSetting::RateControlMode) report.rate_control = a.value.value;
    }
  }
  return report;
}

std::optional<SettingGroup> rate_ceiling_group(const SettingsReport& report, std::uint32_t bitrate) {
  // CBR, or no rate control taken at all, gives no ceiling.
  if (report.rate_control != kRateControlPeakVbr) return std::nullopt;
  return SettingGroup{{{std::to_string(bitrate), SettingValue::u32(bitrate)}}, CodecSetting::MaxBitRate};
}

std::string note_rate_ceiling(SettingsReport& report, const SettingGroup& group, SettingOutcome outcome) {
  std::string text(codec_setting_text(group.setting));
  // An empty group leaves just the property's name.
  if (!group.alternatives.empty()) text = fmt::format("{} {}", text, group.alternatives.front().label);
  if (!outcome.refused) {
    report.accepted.push_back(text);
    return fmt::format("encoder: peak constrained VBR, its ceiling {} stood", text);
  }
  auto entry = fmt::format("{} ({})", text, mf_hresult_text(outcome.code));
  report.refused.push_back(entry);
  return fmt::format("encoder: peak constrained VBR, its ceiling refused: {}", entry);
}

}  // namespace hoplark::host
