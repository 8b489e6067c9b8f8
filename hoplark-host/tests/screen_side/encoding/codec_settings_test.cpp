// The codec properties asked of an encoder and the report of what it took.
#include <gtest/gtest.h>

#include "encoding/codec_settings.h"

namespace hoplark::host {
namespace {

// These are HRESULT values kept as signed 32-bit codes. The reports print them in hex with their
// names, E_NOTIMPL and E_INVALIDARG.
constexpr std::int32_t kNotImpl = static_cast<std::int32_t>(0x80004001u);
constexpr std::int32_t kInvalidArg = static_cast<std::int32_t>(0x80070057u);

// An encoder that refuses the listed (setting, value) pairs.
SetCodecValue refusing(std::vector<std::pair<CodecSetting, std::uint32_t>> refused, std::int32_t code,
                       std::vector<CodecSetting>* tried = nullptr) {
  // The closure keeps its own copy of the refused list and logs each setting asked, in order, when
  // given a log. v.value is compared as a u32, so boolean true matches a refused value of 1.
  // Anything not listed gets a default SettingOutcome, which compares equal to {false, 0}.
  return [refused, code, tried](CodecSetting s, SettingValue v) {
    if (tried) tried->push_back(s);
    for (const auto& r : refused) {
      if (r.first == s && r.second == v.value) return SettingOutcome{true, code};
    }
    return SettingOutcome{};
  };
}

// Groups come in a fixed order, with alternatives in preference order: CBR (0) before peak
// constrained VBR (1). GOP size is fps x 600 frames, with 0 counted as 1 and the product capped at
// the u32 maximum. So 7,158,278 x 600 = 4,294,966,800 fits, while 7,158,279 x 600 would be
// 4,294,967,400 and saturates to 4,294,967,295.
TEST(CodecSettingsTest, FiveGroupsMostWantedFirst) {
  auto groups = codec_setting_groups(30, 4'000'000);
  ASSERT_EQ(groups.size(), 5u);
  EXPECT_EQ(groups[0], (SettingGroup{{{"true", SettingValue::boolean(true)}}, CodecSetting::LowLatencyMode}));
  EXPECT_EQ(groups[1], (SettingGroup{{{"CBR", SettingValue::u32(0)}, {"peak constrained VBR", SettingValue::u32(1)}},
                                     CodecSetting::RateControlMode}));
  EXPECT_EQ(groups[2], (SettingGroup{{{"4000000", SettingValue::u32(4'000'000)}}, CodecSetting::MeanBitRate}));
  EXPECT_EQ(groups[3], (SettingGroup{{{"0", SettingValue::u32(0)}}, CodecSetting::BPictureCount}));
  EXPECT_EQ(groups[4], (SettingGroup{{{"18000", SettingValue::u32(18'000)}}, CodecSetting::GopSize}));
  struct Case {
    std::uint32_t fps;
    std::uint32_t gop;
  };
  for (auto c : {Case{0, 600}, Case{1, 600}, Case{7'158'278, 4'294'966'800u}, Case{7'158'279, 4'294'967'295u}}) {
    EXPECT_EQ(codec_setting_groups(c.fps, 1).back().alternatives[0].value.value, c.gop) << c.fps;
  }
}

// With both passes null, every alternative is refused with "(no ICodecAPI)", both rate control
// ones included. No rate control mode is recorded, so no ceiling group is made.
TEST(CodecSettingsTest, WithoutCodecPropertiesEverythingIsRefused) {
  auto groups = codec_setting_groups(30, 4'000'000);
  auto report = report_settings(groups, nullptr, nullptr);
  EXPECT_TRUE(report.accepted.empty());
  EXPECT_EQ(report.refused, (std::vector<std::string>{
                                "CODECAPI_AVLowLatencyMode true (no ICodecAPI)",
                                "CODECAPI_AVEncCommonRateControlMode CBR (no ICodecAPI)",
                                "CODECAPI_AVEncCommonRateControlMode peak constrained VBR (no ICodecAPI)",
                                "CODECAPI_AVEncCommonMeanBitRate 4000000 (no ICodecAPI)",
                                "CODECAPI_AVEncMPVDefaultBPictureCount 0 (no ICodecAPI)",
                                "CODECAPI_AVEncMPVGOPSize 18000 (no ICodecAPI)",
                            }));
  EXPECT_FALSE(report.rate_control);
  EXPECT_FALSE(rate_ceiling_group(report, 4'000'000));
}

TEST(CodecSettingsTest, PeakConstrainedVbrGetsItsCeiling) {
  auto groups = codec_setting_groups(30, 4'000'000);
  std::vector<CodecSetting> tried;
  auto set = refusing({{CodecSetting::RateControlMode, 0}}, kNotImpl, &tried);
  auto first = apply_setting_groups(set, groups);
  // There are six tries: one per group, plus the VBR fallback after CBR is refused. A group moves
  // on after a refusal and stops at its first accepted alternative.
  EXPECT_EQ(tried.size(), 6u);
  // Each group's outcomes follow the order tried: CBR refused with E_NOTIMPL, then VBR taken.
  EXPECT_EQ(first[1], (std::vector<SettingOutcome>{{true, kNotImpl}, {false, 0}}));
  auto second = apply_setting_groups(set, groups);
  auto report = report_settings(groups, &first, &second);
  EXPECT_EQ(report.refused,
            std::vector<std::string>{"CODECAPI_AVEncCommonRateControlMode CBR (0x80004001 (E_NOTIMPL))"});
  EXPECT_EQ(report.accepted,
            (std::vector<std::string>{"CODECAPI_AVLowLatencyMode true",
                                      "CODECAPI_AVEncCommonRateControlMode peak constrained VBR",
                                      "CODECAPI_AVEncCommonMeanBitRate 4000000",
                                      "CODECAPI_AVEncMPVDefaultBPictureCount 0", "CODECAPI_AVEncMPVGOPSize 18000"}));
  // rate_control records the accepted rate control alternative, here 1 for peak constrained VBR.
  // That is what makes rate_ceiling_group offer MaxBitRate at the mean bit rate, 4,000,000.
  EXPECT_EQ(report.rate_control, 1u);
  auto ceiling = rate_ceiling_group(report, 4'000'000);
  ASSERT_TRUE(ceiling);
  EXPECT_EQ(*ceiling, (SettingGroup{{{"4000000", SettingValue::u32(4'000'000)}}, CodecSetting::MaxBitRate}));
  // note_rate_ceiling appends to the report it is given, so this copy lets the refusal case below
  // start from the unchanged report. An outcome not marked refused counts as standing.
  auto stood = report;
  EXPECT_EQ(note_rate_ceiling(stood, *ceiling, {}),
            "encoder: peak constrained VBR, its ceiling CODECAPI_AVEncCommonMaxBitRate 4000000 stood");
  EXPECT_EQ(stood.accepted.back(), "CODECAPI_AVEncCommonMaxBitRate 4000000");
  EXPECT_EQ(note_rate_ceiling(report, *ceiling, {true, kInvalidArg}),
            "encoder: peak constrained VBR, its ceiling refused: CODECAPI_AVEncCommonMaxBitRate 4000000 "
            "(0x80070057 (E_INVALIDARG))");
  EXPECT_EQ(report.refused.back(), "CODECAPI_AVEncCommonMaxBitRate 4000000 (0x80070057 (E_INVALIDARG))");
  // A ceiling group with no alternatives still gives the stood sentence, just without a value.
  EXPECT_EQ(note_rate_ceiling(report, SettingGroup{{}, CodecSetting::MaxBitRate}, {}),
            "encoder: peak constrained VBR, its ceiling CODECAPI_AVEncCommonMaxBitRate stood");
}

TEST(CodecSettingsTest, EachPassHasItsSay) {
  auto groups = codec_setting_groups(30, 1'000'000);
  // Refused before the types were set, taken after: accepted, no code.
  auto first = apply_setting_groups(refusing({{CodecSetting::LowLatencyMode, 1}}, kNotImpl), groups);
  auto second = apply_setting_groups(refusing({}, 0), groups);
  auto report = report_settings(groups, &first, &second);
  EXPECT_TRUE(report.refused.empty());
  EXPECT_EQ(report.accepted.front(), "CODECAPI_AVLowLatencyMode true");
  // CBR was taken on its first try, so rate_control records 0.
  EXPECT_EQ(report.rate_control, 0u);
  // Refused in both: the second pass's code; an alternative neither pass tried: "(not tried)".
  first = apply_setting_groups(
      refusing({{CodecSetting::RateControlMode, 0}, {CodecSetting::RateControlMode, 1}}, kNotImpl), groups);
  second = apply_setting_groups(
      refusing({{CodecSetting::RateControlMode, 0}, {CodecSetting::RateControlMode, 1}}, kInvalidArg), groups);
  report = report_settings(groups, &first, &second);
  EXPECT_EQ(report.refused, (std::vector<std::string>{
                                "CODECAPI_AVEncCommonRateControlMode CBR (0x80070057 (E_INVALIDARG))",
                                "CODECAPI_AVEncCommonRateControlMode peak constrained VBR (0x80070057 (E_INVALIDARG))",
                            }));
  // Both alternatives were refused, so no rate control mode is recorded.
  EXPECT_FALSE(report.rate_control);
  // A SettingsPass holds one outcome list per group, in group order. Here group 1 has an outcome
  // only for CBR, so peak constrained VBR falls to "(not tried)". LowLatencyMode, with an empty
  // list, takes refused index 0 ahead of CBR.
  SettingsPass short_pass = {{}, {{true, kNotImpl}}, {}, {}, {}};
  report = report_settings(groups, &short_pass, &short_pass);
  EXPECT_EQ(report.refused[1], "CODECAPI_AVEncCommonRateControlMode CBR (0x80004001 (E_NOTIMPL))");
  EXPECT_EQ(report.refused[2], "CODECAPI_AVEncCommonRateControlMode peak constrained VBR (not tried)");
}

}  // namespace
}  // namespace hoplark::host
