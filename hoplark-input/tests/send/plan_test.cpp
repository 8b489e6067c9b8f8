#include "send/plan.h"

#include <gtest/gtest.h>

#include <string>

#include "typed_units.h"

namespace hoplark::input {
namespace {

InputChunk send(std::size_t from, std::size_t to, bool pause) {
  return {ChunkKind::Send, static_cast<std::uint8_t>(pause ? 1 : 0), from, to};
}
const InputChunk kLockChunk{ChunkKind::Lock, 0, 0, 0};

Steps concat(std::initializer_list<Steps> parts) {
  Steps out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::u16string letters(std::size_t n) {
  std::u16string out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char16_t>(u'a' + i % 26));
  return out;
}

TEST(PlanTest, MarkersCutTheBatchAndNeverSitInsideASend) {
  EXPECT_TRUE(plan_steps({}).empty());
  EXPECT_EQ(plan_steps(Steps{Lock{}}), (std::vector<InputChunk>{kLockChunk}));

  Steps batch = {MoveTo{1, 1}, MouseButton{0, true}, Lock{}, MouseButton{0, false}};
  EXPECT_EQ(plan_steps(batch), (std::vector<InputChunk>{send(0, 2, false), kLockChunk, send(3, 4, false)}));

  Steps two = {MoveTo{1, 1}, Brightness{true}, Lock{}, Brightness{false}};
  EXPECT_EQ(plan_steps(two),
            (std::vector<InputChunk>{
                send(0, 1, false), {ChunkKind::Brightness, 1, 0, 0}, kLockChunk, {ChunkKind::Brightness, 0, 0, 0}}));
}

TEST(PlanTest, TypedTextIsCutAfterSixteenClustersWithAPauseAfterEach) {
  EXPECT_EQ(plan_steps(typed_units(letters(17))), (std::vector<InputChunk>{send(0, 32, true), send(32, 34, true)}));
  EXPECT_EQ(plan_steps(typed_units(letters(16))), (std::vector<InputChunk>{send(0, 32, true)}));
  EXPECT_EQ(plan_steps(typed_units(letters(40))),
            (std::vector<InputChunk>{send(0, 32, true), send(32, 64, true), send(64, 80, true)}));
  EXPECT_EQ(plan_steps(typed_units(u"a")), (std::vector<InputChunk>{send(0, 2, true)}));
}

TEST(PlanTest, ReturnAndTabAreTypedUnits) {
  // Return and Tab pressed by scan code count as typed text, one cluster each.
  Steps batch = concat({typed_units(u"ab"), key_tap(0x1C), typed_units(u"c"), key_tap(0x0F), typed_units(letters(12))});
  EXPECT_EQ(plan_steps(batch), (std::vector<InputChunk>{send(0, 32, true), send(32, 34, true)}));
  // CR LF typed as units is one cluster, as text segmentation says.
  EXPECT_EQ(plan_steps(typed_units(letters(15) + u"\r\nx")),
            (std::vector<InputChunk>{send(0, 34, true), send(34, 36, true)}));
}

TEST(PlanTest, RunsThatAreNotTextAreOneChunkWithoutPause) {
  const std::vector<Steps> cases = {
      // Return with the E0 prefix is the keypad's Enter, not typed text.
      concat({typed_units(u"ab"), key_tap(0x1C, true), typed_units(u"c")}),
      // A letter typed with Shift around it.
      concat({typed_units(u"ab"), Steps{ScanKey{false, true, 0x2A}}, typed_units(u"C"),
              Steps{ScanKey{false, false, 0x2A}}}),
      // A down not followed at once by its up.
      Steps{TextUnit{true, 'a'}, TextUnit{true, 'b'}, TextUnit{false, 'a'}, TextUnit{false, 'b'}},
      // A down whose next step releases another unit.
      Steps{TextUnit{true, 'a'}, TextUnit{false, 'b'}},
      // An odd number of steps.
      concat({typed_units(u"ab"), Steps{TextUnit{true, 'c'}}}),
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(plan_steps(cases[i]), std::vector<InputChunk>{send(0, cases[i].size(), false)}) << "case " << i;
  }
  // Letters typed as scan keys go out in one call however many there are.
  Steps scan_letters;
  for (int i = 0; i < 40; ++i)
    scan_letters.insert(scan_letters.end(), {ScanKey{false, true, 0x1E}, ScanKey{false, false, 0x1E}});
  EXPECT_EQ(plan_steps(scan_letters), (std::vector<InputChunk>{send(0, 80, false)}));
}

TEST(PlanTest, AnUnpairedSurrogateMakesOneChunkWithThePause) {
  for (std::u16string text :
       {letters(20) + u'\xD83D', letters(20) + u'\xDE00' + u"ab", std::u16string(u"\xD83D") + u"x"}) {
    auto steps = typed_units(text);
    EXPECT_EQ(plan_steps(steps), (std::vector<InputChunk>{send(0, steps.size(), true)}));
  }
}

TEST(PlanTest, AClusterOfSeveralCodePointsIsNeverSplit) {
  struct Case {
    const char* what;
    std::u16string cluster;
  };
  const std::vector<Case> clusters = {
      {"flag", u"\U0001F1EB\U0001F1F7"},                                          // 4 units
      {"skin tone", u"\U0001F44D\U0001F3FD"},                                     // 4 units
      {"family", u"\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466"},  // 11 units
      {"combining marks", u"e\u0301\u0323"},                                      // 3 units
  };
  for (const auto& c : clusters) {
    SCOPED_TRACE(c.what);
    const std::size_t cluster_steps = 2 * c.cluster.size();
    // 15 letters and the cluster fill one chunk; the letter after it opens the next.
    auto steps = typed_units(letters(15) + c.cluster + u"z");
    EXPECT_EQ(plan_steps(steps), (std::vector<InputChunk>{send(0, 30 + cluster_steps, true),
                                                          send(30 + cluster_steps, steps.size(), true)}));
    // 16 letters first: the cluster goes whole into the second chunk.
    steps = typed_units(letters(16) + c.cluster);
    EXPECT_EQ(plan_steps(steps), (std::vector<InputChunk>{send(0, 32, true), send(32, 32 + cluster_steps, true)}));
    // Sixteen such clusters make one chunk.
    std::u16string many;
    for (int i = 0; i < 17; ++i) many += c.cluster;
    steps = typed_units(many);
    EXPECT_EQ(plan_steps(steps), (std::vector<InputChunk>{send(0, 16 * cluster_steps, true),
                                                          send(16 * cluster_steps, steps.size(), true)}));
  }
}

TEST(PlanTest, TextAroundMarkersIsPlannedPerRun) {
  Steps batch = concat({typed_units(letters(17)), Steps{Lock{}}, typed_units(u"xy")});
  EXPECT_EQ(plan_steps(batch),
            (std::vector<InputChunk>{send(0, 32, true), send(32, 34, true), kLockChunk, send(35, 39, true)}));
}

}  // namespace
}  // namespace hoplark::input
