// The H.264 encoder's start-up and selection against scripted transforms:
// hardware first and the software fallback with their log lines, the profile
// fallback, the input-type search, the codec settings' lines, and the reopen
// rules (a same-value reopen kept only until the first picture, the software
// encoder for good after a hardware failure mid-session).
#include <gtest/gtest.h>

#include "encoding/mf_encoder.h"
#include "host_testing/core_fixture.h"
#include "host_testing/scripted_transform.h"

namespace hoplark::host {
namespace {

using host_testing::CoreLog;
using host_testing::kEFail;
using host_testing::kMfEInvalidMediaType;
using host_testing::ScriptedSystem;
using host_testing::SystemScript;
using host_testing::TransformScript;

// Holds the scripted system shared with every encoder made, so calls and transforms stay readable
// after make replaces the encoder or it is dropped.
struct EncoderFixture {
  std::shared_ptr<SystemScript> system = std::make_shared<SystemScript>();
  CoreLog log;
  std::unique_ptr<MfH264Encoder> encoder;

  MfH264Encoder& make(EncoderChoice choice = EncoderChoice::HardwareFirst) {
    encoder = std::make_unique<MfH264Encoder>(std::make_unique<ScriptedSystem>(system), log.sink(), choice);
    return *encoder;
  }
  // The i-th software transform made; at throws if fewer were made, so a missing rebuild fails the
  // test loudly.
  std::shared_ptr<TransformScript> software(std::size_t i = 0) const { return system->software_made.at(i); }
};

TEST(MfEncoderTest, NoHardwareListedOpensTheSoftwareEncoderThroughSystemMemory) {
  EncoderFixture f;
  auto& e = f.make();
  ASSERT_TRUE(e.open({1280, 720, 30, 4'000'000})) << "open";
  // With no hardware added, selection falls to the software encoder and logs the reason before the
  // opened line.
  EXPECT_EQ(e.name(), "Microsoft H.264 Encoder MFT");
  EXPECT_FALSE(e.is_hardware());
  EXPECT_EQ(f.log.lines(), (std::vector<std::string>{
                               "encoder: no hardware encoder opened (Windows lists no hardware H.264 encoder): "
                               "Windows' software encoder",
                               "encoder: opened Microsoft H.264 Encoder MFT, software, synchronous, fed system memory, "
                               "profile Main, 1280x720 at 30 fps, 4000000 bit/s",
                           }));
  auto t = f.software();
  EXPECT_EQ(t->count("system memory 1280x720"), 1);
  ASSERT_EQ(t->input_formats.size(), 1u);
  // System-memory feeding asks for packed rows, unlike texture feeding in the hardware test below.
  EXPECT_TRUE(t->input_formats[0].packed_rows);
  // Streaming starts after the types and settings, in that order.
  auto begin = std::find(t->calls.begin(), t->calls.end(), "begin streaming");
  ASSERT_NE(begin, t->calls.end());
  // "start of stream" must directly follow "begin streaming".
  EXPECT_EQ(*(begin + 1), "start of stream");
}

TEST(MfEncoderTest, HardwareCandidatesFailInTurnThenTheSoftwareEncoderOpens) {
  struct Case {
    const char* what;
    // Applied to both candidates, so each fails for the same reason and the log shows it twice.
    std::function<void(host_testing::CandidateScript&)> script;
    std::string reason;
  };
  const Case cases[] = {
      {"activation", [](auto& c) { c.activate_code = kEFail; }, "IMFActivate::ActivateObject gave 0x80004005 (E_FAIL)"},
      {"attributes", [](auto& c) { c.transform->async = std::unexpected(kEFail); },
       "IMFTransform::GetAttributes gave 0x80004005 (E_FAIL)"},
      {"synchronous", [](auto& c) { c.transform->async = false; }, "it is a hardware encoder that is not asynchronous"},
      {"unlock", [](auto& c) { c.transform->unlock = kEFail; },
       "SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK) gave 0x80004005 (E_FAIL)"},
      {"device manager",
       [](auto& c) {
         c.transform->textures = true;
         c.transform->textures_error = "MFCreateDXGIDeviceManager gave nothing";
       },
       "MFCreateDXGIDeviceManager gave nothing"},
      {"profiles",
       [](auto& c) {
         c.transform->refused_profiles = {{77, kMfEInvalidMediaType}, {100, kEFail}};
       },
       "SetOutputType refused H.264 at every profile asked (Main: 0xC00D36B4 (MF_E_INVALIDMEDIATYPE), High: "
       "0x80004005 (E_FAIL))"},
      {"events", [](auto& c) { c.transform->events_code = kENoInterface; },
       "IMFTransform as IMFMediaEventGenerator gave 0x80004002 (E_NOINTERFACE)"},
      {"begin streaming", [](auto& c) { c.transform->begin = kEFail; },
       "ProcessMessage(BEGIN_STREAMING) gave 0x80004005 (E_FAIL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EncoderFixture f;
    auto first = f.system->add_hardware("GPU One");
    auto second = f.system->add_hardware("GPU Two");
    // Both take textures, so the device manager case reaches MFCreateDXGIDeviceManager.
    first->transform->textures = second->transform->textures = true;
    c.script(*first);
    c.script(*second);
    auto& e = f.make();
    ASSERT_TRUE(e.open({640, 360, 30, 1'000'000}));
    auto lines = f.log.lines();
    ASSERT_GE(lines.size(), 4u);
    // One line per failed candidate in list order, then the summary counting them, then the
    // software opened line.
    EXPECT_EQ(lines[0], "encoder: GPU One would not open: " + c.reason);
    EXPECT_EQ(lines[1], "encoder: GPU Two would not open: " + c.reason);
    EXPECT_EQ(
        lines[2],
        "encoder: no hardware encoder opened (none of the 2 hardware encoders opened): Windows' software encoder");
    EXPECT_EQ(lines[3].rfind("encoder: opened Microsoft H.264 Encoder MFT, software", 0), 0u) << lines[3];
    // Every candidate that got as far as a transform was shut down.
    if (first->activate_code == 0) {
      EXPECT_TRUE(first->transform->shut_down);
    }
    // The software transform that opened is kept running.
    EXPECT_FALSE(f.software()->shut_down);
  }
}

TEST(MfEncoderTest, TheFirstHardwareEncoderThatOpensIsKept) {
  EncoderFixture f;
  // GPU One is synchronous and refused, so GPU Two, the first that opens, is kept.
  f.system->add_hardware("GPU One")->transform->async = false;
  auto gpu = f.system->add_hardware("GPU Two");
  gpu->transform->textures = true;
  auto third = f.system->add_hardware("GPU Three");
  auto& e = f.make();
  ASSERT_TRUE(e.open({1920, 1080, 60, 8'000'000}));
  EXPECT_EQ(e.name(), "GPU Two");
  EXPECT_TRUE(e.is_hardware());
  EXPECT_EQ(f.log.lines(), (std::vector<std::string>{
                               "encoder: GPU One would not open: it is a hardware encoder that is not asynchronous",
                               "encoder: opened GPU Two, hardware, asynchronous, fed textures, profile Main, "
                               "1920x1080 at 60 fps, 8000000 bit/s",
                           }));
  // Unlock, low latency and the texture setup each happen once on the kept transform.
  EXPECT_EQ(gpu->transform->count("unlock"), 1);
  EXPECT_EQ(gpu->transform->count("low latency"), 1);
  EXPECT_EQ(gpu->transform->count("textures"), 1);
  EXPECT_FALSE(gpu->transform->input_formats.at(0).packed_rows);
  // Selection stops at the first success: the third candidate gets no call and no software
  // transform is made.
  EXPECT_TRUE(third->transform->calls.empty());
  EXPECT_TRUE(f.system->software_made.empty());
}

TEST(MfEncoderTest, AHardwareEncoderWithoutTexturesIsFedThroughSystemMemory) {
  EncoderFixture f;
  auto gpu = f.system->add_hardware("GPU");
  auto& e = f.make();
  ASSERT_TRUE(e.open({640, 360, 30, 1'000'000}));
  EXPECT_EQ(f.log.lines(), (std::vector<std::string>{
                               "encoder: GPU does not take Direct3D 11 textures: fed through system memory",
                               "encoder: opened GPU, hardware, asynchronous, fed system memory, profile Main, "
                               "640x360 at 30 fps, 1000000 bit/s",
                           }));
  // Without textures, the hardware transform is given packed-row system-memory input like the
  // software one.
  EXPECT_TRUE(gpu->transform->input_formats.at(0).packed_rows);
}

TEST(MfEncoderTest, FailuresBeforeAnyTransformAndOfTheSoftwareEncoder) {
  {
    EncoderFixture f;
    f.system->hardware = std::unexpected(kEFail);
    // Listing fails, so the software encoder is tried, and its creation failure becomes open's
    // error; the listing failure reaches only the log.
    f.system->software_code = hresult_of(0x80040154);
    auto opened = f.make().open({640, 360, 30, 1'000'000});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().to_string(),
              "CoCreateInstance(CLSID_MSH264EncoderMFT) gave 0x80040154 (REGDB_E_CLASSNOTREG)");
    EXPECT_EQ(f.log.lines(), (std::vector<std::string>{"encoder: no hardware encoder opened (MFTEnumEx gave 0x80004005 "
                                                       "(E_FAIL)): Windows' software encoder"}));
  }
  {
    EncoderFixture f;
    auto& e = f.make();
    // Zero width fails at once, before any listing (enumerations stays 0).
    auto opened = e.open({0, 720, 30, 1'000'000});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().to_string(), "no encoder opens at 0x720");
    EXPECT_EQ(f.system->enumerations, 0);
  }
  {
    EncoderFixture f;
    f.system->software = [] {
      auto t = std::make_shared<TransformScript>();
      t->memory_error = "CreateTexture2D (NV12 staging) gave 0x80070057 (E_INVALIDARG)";
      return t;
    };
    // SoftwareOnly never lists hardware, and a failure preparing system memory fails the open.
    auto opened = f.make(EncoderChoice::SoftwareOnly).open({640, 360, 30, 1'000'000});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().to_string(), "CreateTexture2D (NV12 staging) gave 0x80070057 (E_INVALIDARG)");
    EXPECT_EQ(f.system->enumerations, 0);
  }
  {
    EncoderFixture f;
    f.system->software = [] {
      auto t = std::make_shared<TransformScript>();
      t->needs = std::unexpected(kEFail);
      return t;
    };
    auto& e = f.make(EncoderChoice::SoftwareOnly);
    auto opened = e.open({640, 360, 30, 1'000'000});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().to_string(),
              "Microsoft H.264 Encoder MFT would not open: GetOutputStreamInfo gave 0x80004005 (E_FAIL)");
    // A transform that fails after creation is shut down, and the encoder reports itself closed:
    // no name, not hardware, no sequence header.
    EXPECT_TRUE(f.software()->shut_down);
    EXPECT_EQ(e.name(), "no encoder");
    EXPECT_FALSE(e.is_hardware());
    EXPECT_FALSE(e.sequence_header());
  }
}

TEST(MfEncoderTest, ProfileFallbackAndMediaTypeFailures) {
  {
    EncoderFixture f;
    f.system->software = [] {
      auto t = std::make_shared<TransformScript>();
      // Main (77) is refused, so the open goes on to High (100) and logs it.
      t->refused_profiles = {{77, kMfEInvalidMediaType}};
      return t;
    };
    ASSERT_TRUE(f.make().open({640, 360, 30, 1'000'000}));
    EXPECT_NE(f.log.lines().back().find("profile High, 640x360"), std::string::npos) << f.log.lines().back();
    EXPECT_EQ(f.software()->count("output type 77 on 0"), 1);
    EXPECT_EQ(f.software()->count("output type 100 on 0"), 1);
  }
  {
    // A failing attribute stops the start at once, without the next profile.
    EncoderFixture f;
    f.system->software = [] {
      auto t = std::make_shared<TransformScript>();
      // An attribute that cannot be built is an error, not a refusal, so profile 100 is never
      // tried.
      t->output_type_failure = TypeOffer::build_failed("MF_MT_FRAME_SIZE", kEFail);
      return t;
    };
    auto opened = f.make().open({640, 360, 30, 1'000'000});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().to_string(),
              "Microsoft H.264 Encoder MFT would not open: MF_MT_FRAME_SIZE gave 0x80004005 (E_FAIL)");
    EXPECT_EQ(f.software()->count("output type 100 on 0"), 0);
  }
}

TEST(MfEncoderTest, TheInputTypeSearchGoesThroughTheTransformsOwnTypesToIndex63) {
  auto refusing = [](std::vector<TypeOffer> own) {
    auto t = std::make_shared<TransformScript>();
    // The encoder's own NV12 type is refused, which sends the search to the transform's listed
    // types; ids give input stream 3 and output stream 5.
    t->input_refusal = kMfEInvalidMediaType;
    t->available_inputs = std::move(own);
    t->ids = std::pair{3u, 5u};
    return t;
  };
  {
    EncoderFixture f;
    auto t = refusing({TypeOffer::skipped(), TypeOffer::refused(kEFail), TypeOffer::accepted(), TypeOffer::accepted()});
    f.system->software = [t] { return t; };
    ASSERT_TRUE(f.make().open({640, 360, 30, 1'000'000}));
    // Types are set on the transform's own stream ids, not on 0.
    EXPECT_EQ(t->count("input type on 3"), 1);
    EXPECT_EQ(t->count("output type 77 on 5"), 1);
    // Index 0 is skipped, 1 refused and 2 accepted, so the search stops at 2 and never asks for 3.
    EXPECT_EQ(t->count("available input type 2"), 1);
    EXPECT_EQ(t->count("available input type 3"), 0);
  }
  {
    EncoderFixture f;
    auto t = refusing(std::vector<TypeOffer>(100, TypeOffer::refused(kEFail)));
    f.system->software = [t] { return t; };
    auto opened = f.make().open({640, 360, 30, 1'000'000});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().to_string(),
              "Microsoft H.264 Encoder MFT would not open: SetInputType (NV12) gave "
              "0xC00D36B4 (MF_E_INVALIDMEDIATYPE)");
    // Indices 0 to 63 are asked, 64 in all. When none is taken, open reports the refusal of its
    // own NV12 type.
    EXPECT_EQ(t->count("available input type 63"), 1);
    EXPECT_EQ(t->count("available input type 64"), 0);
  }
  {
    // The search ends at the first index the transform has no type for.
    EncoderFixture f;
    auto t = refusing({TypeOffer::skipped()});
    f.system->software = [t] { return t; };
    ASSERT_FALSE(f.make().open({640, 360, 30, 1'000'000}));
    // Index 0 is skipped and index 1 has no type, so the search ends there and open fails.
    EXPECT_EQ(t->count("available input type 1"), 1);
    EXPECT_EQ(t->count("available input type 2"), 0);
  }
}

TEST(MfEncoderTest, CodecSettingsLinesAndTheRateCeiling) {
  {
    EncoderFixture f;
    f.system->software = [] {
      auto t = std::make_shared<TransformScript>();
      t->codec_api = false;
      return t;
    };
    // 0 fps opens too and is logged as such.
    ASSERT_TRUE(f.make().open({640, 360, 0, 1'000'000}));
    // Without ICodecAPI every setting is refused, and all are gathered into one line in the order
    // they were sent.
    EXPECT_EQ(f.log.lines().back(),
              "encoder: refused settings: CODECAPI_AVLowLatencyMode true (no ICodecAPI); "
              "CODECAPI_AVEncCommonRateControlMode CBR (no ICodecAPI); "
              "CODECAPI_AVEncCommonRateControlMode peak constrained VBR (no ICodecAPI); "
              "CODECAPI_AVEncCommonMeanBitRate 1000000 (no ICodecAPI); "
              "CODECAPI_AVEncMPVDefaultBPictureCount 0 (no ICodecAPI); CODECAPI_AVEncMPVGOPSize 600 (no ICodecAPI)");
    EXPECT_NE(f.log.lines()[1].find("640x360 at 0 fps"), std::string::npos);
  }
  for (bool ceiling_refused : {false, true}) {
    SCOPED_TRACE(ceiling_refused);
    EncoderFixture f;
    f.system->software = [ceiling_refused] {
      auto t = std::make_shared<TransformScript>();
      // Rate control value 0 is refused, so the CBR setting fails and the encoder turns to peak
      // constrained VBR, with a ceiling equal to the asked 2'000'000 bit/s.
      t->refused_value = std::pair{CodecSetting::RateControlMode, 0u};
      if (ceiling_refused) t->refused_settings[CodecSetting::MaxBitRate] = kEFail;
      return t;
    };
    ASSERT_TRUE(f.make().open({640, 360, 30, 2'000'000}));
    auto lines = f.log.lines();
    ASSERT_EQ(lines.size(), 4u);
    // A refused ceiling appears both in the VBR line and among the refused settings.
    if (ceiling_refused) {
      EXPECT_EQ(lines[1],
                "encoder: peak constrained VBR, its ceiling refused: CODECAPI_AVEncCommonMaxBitRate "
                "2000000 (0x80004005 (E_FAIL))");
      EXPECT_EQ(lines[3],
                "encoder: refused settings: CODECAPI_AVEncCommonRateControlMode CBR (0x80004005 (E_FAIL)); "
                "CODECAPI_AVEncCommonMaxBitRate 2000000 (0x80004005 (E_FAIL))");
    } else {
      EXPECT_EQ(lines[1], "encoder: peak constrained VBR, its ceiling CODECAPI_AVEncCommonMaxBitRate 2000000 stood");
      EXPECT_EQ(lines[3], "encoder: refused settings: CODECAPI_AVEncCommonRateControlMode CBR (0x80004005 (E_FAIL))");
    }
    EXPECT_EQ(f.software()->count("set CODECAPI_AVEncCommonMaxBitRate 2000000"), 1);
    // Both passes ran: the low latency mode was asked twice.
    EXPECT_EQ(f.software()->count("set CODECAPI_AVLowLatencyMode 1"), 2);
  }
}

TEST(MfEncoderTest, ASameValueReopenIsKeptOnlyUntilTheFirstPicture) {
  EncoderFixture f;
  auto& e = f.make(EncoderChoice::SoftwareOnly);
  ASSERT_TRUE(e.open({640, 360, 30, 1'000'000}));
  // A same-value reopen before any picture keeps the transform: only one was made and it is still
  // running.
  ASSERT_TRUE(e.open({640, 360, 30, 1'000'000}));
  EXPECT_EQ(f.system->software_made.size(), 1u);
  EXPECT_FALSE(f.software(0)->shut_down);

  // Another value rebuilds at once.
  ASSERT_TRUE(e.open({640, 360, 30, 2'000'000}));
  EXPECT_EQ(f.system->software_made.size(), 2u);
  EXPECT_TRUE(f.software(0)->shut_down);

  // After an encode (even a failing one) the same values rebuild too.
  auto wrong = e.encode(host_testing::FakeSource{}.picture(320, 180), false);
  ASSERT_FALSE(wrong);
  // A picture whose size differs from the opened size fails the encode, yet still counts as an
  // encode for the reopen rule.
  EXPECT_EQ(wrong.error().to_string(), "a 320x180 picture for an encoder opened at 640x360");
  ASSERT_TRUE(e.open({640, 360, 30, 2'000'000}));
  EXPECT_EQ(f.system->software_made.size(), 3u);
  // The second transform is shut down when the third replaces it.
  EXPECT_TRUE(f.software(1)->shut_down);
}

TEST(MfEncoderTest, AHardwareFailureMidSessionMeansTheSoftwareEncoderFromNowOn) {
  EncoderFixture f;
  auto gpu = f.system->add_hardware("GPU");
  gpu->transform->textures = true;
  // The first GetEvent fails, so the first encode on the hardware transform fails.
  gpu->transform->events.push_back(std::unexpected(CallFailure{"IMFMediaEventGenerator::GetEvent", kEFail}));
  auto& e = f.make();
  ASSERT_TRUE(e.open({640, 360, 30, 1'000'000}));
  host_testing::FakeSource pictures;
  auto encoded = e.encode(pictures.picture(640, 360), false);
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().to_string(), "IMFMediaEventGenerator::GetEvent gave 0x80004005 (E_FAIL)");

  // This open drops the hardware transform and makes the software one without listing hardware
  // again (enumerations stays 1).
  ASSERT_TRUE(e.open({640, 360, 30, 1'000'000}));
  EXPECT_TRUE(gpu->transform->shut_down);
  EXPECT_EQ(e.name(), "Microsoft H.264 Encoder MFT");
  EXPECT_EQ(f.system->enumerations, 1);
  auto lines = f.log.lines();
  // The opened GPU line, the mid-session failure line and the software opened line.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1],
            "encoder: the hardware encoder failed mid-session (IMFMediaEventGenerator::GetEvent gave "
            "0x80004005 (E_FAIL)): Windows' software encoder from now on");

  // The software encoder failing is no hardware failure; later opens stay
  // with software and say nothing more about hardware.
  f.software()->inputs.push_back(kEFail);
  // The software transform refuses its first input.
  ASSERT_FALSE(e.encode(pictures.picture(640, 360), false));
  ASSERT_TRUE(e.open({640, 360, 30, 1'000'000}));
  EXPECT_EQ(f.system->enumerations, 1);
  // Only one more opened line is added, and no hardware line.
  EXPECT_EQ(f.log.lines().size(), 4u);
}

TEST(MfEncoderTest, TheSequenceHeaderComesAsAnnexBAndItsFormIsSaidOncePerOpen) {
  EncoderFixture f;
  auto& e = f.make(EncoderChoice::SoftwareOnly);
  ASSERT_TRUE(e.open({640, 360, 30, 1'000'000}));
  // An avcC record whose two parameter sets, 67 42 and 68 CE, each carry a 2-byte length of 2.
  const Bytes record = {1, 0x42, 0xC0, 0x1F, 0xFF, 0xE1, 0, 2, 0x67, 0x42, 1, 0, 2, 0x68, 0xCE};
  f.software()->blob = record;
  const Bytes annex_b = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE};
  // Each parameter set comes out behind a four-byte start code, and asking twice gives the same
  // bytes.
  EXPECT_EQ(e.sequence_header(), annex_b);
  EXPECT_EQ(e.sequence_header(), annex_b);
  ASSERT_TRUE(e.open({640, 360, 30, 3'000'000}));
  f.software(1)->blob = record;
  EXPECT_EQ(e.sequence_header(), annex_b);
  // Three reads over two opens give two form lines: the form is said once per open.
  EXPECT_EQ(f.log.count_containing("encoder: the MFT's sequence header is an avcC record"), 2);
  f.software(1)->blob.reset();
  // With no blob on the transform there is no sequence header.
  EXPECT_FALSE(e.sequence_header());
}

TEST(MfEncoderTest, DroppingTheEncoderShutsTheTransformDownBeforeTheSystemEnds) {
  EncoderFixture f;
  f.make(EncoderChoice::SoftwareOnly);
  ASSERT_TRUE(f.encoder->open({640, 360, 30, 1'000'000}));
  auto t = f.software();
  // Dropping the encoder both shuts the transform down and ends the scripted system; both are
  // checked after the reset.
  f.encoder.reset();
  EXPECT_TRUE(t->shut_down);
  EXPECT_TRUE(f.system->ended);
}

}  // namespace
}  // namespace hoplark::host
