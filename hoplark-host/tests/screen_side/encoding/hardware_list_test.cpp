// Which hardware encoders the selection tries on a PC with two adapters:
// only the pictures' adapter's encoders when Windows lists any, every
// hardware encoder when it lists none, cannot list them, or the adapter is
// unknown.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "encoding/mf_encoder.h"
#include "host_testing/core_fixture.h"
#include "host_testing/scripted_transform.h"

namespace hoplark::host {
namespace {

using host_testing::CandidateScript;
using host_testing::CoreLog;
using host_testing::kEFail;
using host_testing::ScriptedSystem;
using host_testing::SystemScript;

// Adapter id for the pictures' adapter in every case that knows it; the scripted listings use it
// only as an identity.
constexpr AdapterId kIntegrated{0x1234, 0};

TEST(HardwareListTest, TheEncodersOfThePicturesAdapterAreTheOnesTried) {
  enum class Adapter { Unknown, ListsIntegrated, ListsNone, ListingFails, IntegratedWontOpen };
  struct Case {
    const char* what;
    Adapter adapter;
    std::string opened;
    // Adapters passed to each listing, in order: std::nullopt asks for every hardware encoder,
    // kIntegrated for that adapter's only.
    std::vector<std::optional<AdapterId>> listings;
    bool discrete_tried;
    std::string line;  // said besides the usual lines; empty for none
  };
  const std::string every = ": every hardware encoder is tried";
  const Case cases[] = {
      {"unknown adapter", Adapter::Unknown, "discrete", {std::nullopt}, true, ""},
      {"the adapter's encoder", Adapter::ListsIntegrated, "integrated", {kIntegrated}, false, ""},
      {"the adapter lists none",
       Adapter::ListsNone,
       "discrete",
       {kIntegrated, std::nullopt},
       true,
       "encoder: Windows lists no hardware H.264 encoder of the pictures' adapter" + every},
      {"the adapter's listing fails",
       Adapter::ListingFails,
       "discrete",
       {kIntegrated, std::nullopt},
       true,
       "encoder: MFTEnum2 gave 0x80004005 (E_FAIL) for the pictures' adapter" + every},
      {"the adapter's encoder will not open",
       Adapter::IntegratedWontOpen,
       std::string(kSoftwareEncoderName),
       {kIntegrated},
       false,
       "encoder: no hardware encoder opened (none of the 1 hardware encoders opened): Windows' software encoder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto system = std::make_shared<SystemScript>();
    // Windows' sorted list puts the discrete adapter's encoder first.
    auto discrete = system->add_hardware("discrete");
    auto integrated = SystemScript::hardware_candidate("integrated");
    // The integrated candidate joins the full list after the discrete one.
    system->hardware->push_back(integrated);
    if (c.adapter != Adapter::Unknown) system->adapter = kIntegrated;
    if (c.adapter == Adapter::ListsIntegrated || c.adapter == Adapter::IntegratedWontOpen)
      system->adapter_hardware->push_back(integrated);
    if (c.adapter == Adapter::ListingFails) system->adapter_hardware = std::unexpected(kEFail);
    if (c.adapter == Adapter::IntegratedWontOpen) integrated->activate_code = kEFail;

    CoreLog log;
    MfH264Encoder e(std::make_unique<ScriptedSystem>(system), log.sink(), EncoderChoice::HardwareFirst);
    ASSERT_TRUE(e.open({640, 360, 30, 1'000'000}));
    EXPECT_EQ(e.name(), c.opened);
    // Listing falls back to every encoder only when the adapter's list is empty or fails; an
    // unknown adapter goes straight to the full list.
    EXPECT_EQ(system->listings, c.listings);
    // The discrete transform records calls only if it was tried. When the adapter lists an
    // encoder, the discrete one is never touched, even if that encoder fails.
    EXPECT_EQ(!discrete->transform->calls.empty(), c.discrete_tried);
    if (!c.line.empty()) {
      EXPECT_TRUE(log.has(c.line)) << fmt::format("{}", fmt::join(log.lines(), "\n"));
    }
    // The fallback phrase appears exactly once in the two fallback cases and never otherwise.
    EXPECT_EQ(log.count_containing(every), c.line.ends_with(every) ? 1 : 0);
  }
}

TEST(HardwareListTest, AFailedListingOfEveryEncoderIsTheReason) {
  auto system = std::make_shared<SystemScript>();
  system->adapter = kIntegrated;
  // The adapter is known but listing every encoder fails. Open still succeeds with the software
  // encoder, and the log names MFTEnumEx's status as the reason.
  system->hardware = std::unexpected(kEFail);
  CoreLog log;
  MfH264Encoder e(std::make_unique<ScriptedSystem>(system), log.sink(), EncoderChoice::HardwareFirst);
  ASSERT_TRUE(e.open({640, 360, 30, 1'000'000}));
  EXPECT_TRUE(
      log.has("encoder: no hardware encoder opened (MFTEnumEx gave 0x80004005 (E_FAIL)): Windows' software "
              "encoder"));
}

}  // namespace
}  // namespace hoplark::host
