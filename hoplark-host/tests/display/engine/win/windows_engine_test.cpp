// The Windows screen engine built as the program builds it (the capture
// openers, the Media Foundation encoder, the input sink, the video loop)
// behind a phone session. Where this PC cannot capture or encode, as under
// Wine, the engine does not crash: the opener's step error or the encoder's
// fallback failure is logged, the phone is told the engine sentence and bye,
// and COM and Media Foundation are left as they were found.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

#include "capture/win/open_capture.h"
#include "encoding/win/mf_library.h"
#include "encoding/win/mf_startup.h"
#include "encoding/win/open_encoder.h"
#include "engine/screen_engine.h"
#include "engine/win/in_process_engine.h"
#include "host_testing/core_fixture.h"
#include "host_testing/frames.h"
#include "host_testing/picture_fakes.h"
#include "input/win/open_input_sink.h"
#include "video_loop/video_loop.h"

namespace hoplark::host {
namespace {

using namespace std::chrono_literals;

const std::string kPhone = "d0d1d2d3d4d5d6d7d8d9" + std::string(44, 'd');
constexpr std::string_view kNoHardware =
    "encoder: no hardware encoder opened (Windows lists no hardware H.264 encoder): Windows' software encoder";

// The engines one case gives its session.
enum class Build { StandaloneHost, Helper, RealEncoderBehindPictures };

std::unique_ptr<ScreenEngine> build_engine(Build build, const LogSink& log) {
  switch (build) {
    case Build::StandaloneHost:
      return new_in_process_screen_engine(log);
    case Build::Helper: {
      auto engine =
          new_screen_engine(log, &open_capture_following_input_desktop, &open_video_encoder, &open_input_sink);
      engine->set_follows_shown_desktop(true);
      return engine;
    }
    case Build::RealEncoderBehindPictures:
      break;
  }
  // A capture that always has a picture, so the encoder's opener runs even
  // where the real capture cannot open.
  auto source = std::make_shared<host_testing::FakeSource>();
  auto capture = [source](const LogSink&) -> Result<std::unique_ptr<DesktopCapture>> {
    return std::make_unique<host_testing::FakeCapture>(source);
  };
  return new_screen_engine(log, capture, &open_video_encoder, &open_input_sink);
}

// One phone session on the in-memory link whose engine is `build`'s.
struct SessionRun {
  std::string closed_with;
  std::vector<host_testing::ReadFrame> frames;
  std::string log;
  std::vector<std::string> lines;
};

SessionRun run_session(Build build) {
  Runtime rt(2);
  hoplark::base_testing::TempDir folder;
  host_testing::CoreLog log;
  auto link = std::make_shared<host_testing::FakeLink>(std::string(64, 'c'));
  auto phones = host_testing::make_phone_book(folder.path(), log.sink());
  EXPECT_TRUE(phones->add_or_update(Phone{kPhone, "Known", 7, std::nullopt}));

  // The engine's thread count, to know when everything it started has ended.
  auto threads = std::make_shared<std::optional<WatchReceiver<std::size_t>>>();
  EngineFactory factory = [build, threads, sink = log.sink()](const Phone&) -> std::unique_ptr<Engine> {
    auto engine = build_engine(build, sink);
    *threads = engine->status();
    return engine;
  };
  CoreConfig config;
  config.name = "Test PC";
  auto core = ServiceCore::create(link, phones, config, std::move(factory), log.sink());
  block_on(rt, [](std::shared_ptr<ServiceCore> c) -> asio::awaitable<void> {
    c->start();
    co_return;
  }(core));

  auto conn = std::make_shared<host_testing::FakeConnection>(kPhone);
  link->connect(conn);
  conn->send(host_testing::hello_line());
  auto closed = conn->closed();
  auto ended = closed.wait_for_blocking_until([](const std::optional<std::string>& v) { return v.has_value(); },
                                              std::chrono::steady_clock::now() + 120s);
  SessionRun run;
  if (!ended || !*ended) {
    // A PC that captures and encodes: the session runs until it is ended.
    core->disconnect();
    ended = closed.wait_for_blocking_until([](const std::optional<std::string>& v) { return v.has_value(); },
                                           std::chrono::steady_clock::now() + 60s);
  }
  run.closed_with = ended && *ended ? **ended : "<still open>";
  block_on(rt, core->stop());
  if (*threads) {
    EXPECT_TRUE((*threads)->wait_for_blocking_until([](std::size_t n) { return n == 0; },
                                                    std::chrono::steady_clock::now() + 60s))
        << "the engine's threads did not end";
  }
  run.frames = host_testing::read_frames(conn->written());
  run.log = log.all();
  run.lines = log.lines();
  return run;
}

const host_testing::ReadFrame* event_of(const SessionRun& run, std::string_view kind) {
  for (const auto& f : run.frames) {
    if (f.kind == 2 && f.event.value("t", "") == kind) return &f;
  }
  return nullptr;
}

std::optional<std::string> line_starting(const SessionRun& run, std::string_view start) {
  for (const auto& l : run.lines) {
    if (l.starts_with(start)) return l;
  }
  return std::nullopt;
}

TEST(WindowsEngineTest, APhoneSessionIsToldTheEngineSentenceWhenTheScreenCannotBeCapturedOrEncoded) {
  struct Case {
    const char* what;
    Build build;
  };
  const Case cases[] = {
      {"the standalone host's engine", Build::StandaloneHost},
      {"the helper's engine, following the input desktop", Build::Helper},
      {"the Media Foundation encoder behind a capture with pictures", Build::RealEncoderBehindPictures},
  };
  const std::string would_not_start = "the screen capture or encoder would not start: ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto before = started_counts();
    auto run = run_session(c.build);
    std::cout << c.what << ":\n" << run.log;
    // Whatever started COM or Media Foundation for the encoder ended it again.
    auto after = started_counts();
    EXPECT_EQ(after.com, before.com) << "COM left started";
    EXPECT_EQ(after.media_foundation, before.media_foundation) << "Media Foundation left started";

    if (run.closed_with != "engine") {
      // A PC that captures and encodes gives pictures until disconnected.
      EXPECT_EQ(run.closed_with, "disconnected") << run.log;
      continue;
    }
    const auto* fatal = event_of(run, "fatal");
    ASSERT_NE(fatal, nullptr) << run.log;
    EXPECT_EQ(fatal->event["reason"], std::string(kEngineText));
    const auto* bye = event_of(run, "bye");
    ASSERT_NE(bye, nullptr);
    EXPECT_EQ(bye->event["reason"], "engine");

    auto failure = line_starting(run, would_not_start);
    if (!failure) {
      // The capture opened and kept its stored error: the video loop
      // restarted it until it gave up.
      EXPECT_NE(run.log.find("the engine stops"), std::string::npos) << run.log;
      continue;
    }
    EXPECT_NE(run.log.find("the engine's video thread ended on its own: the engine stops"), std::string::npos);
    auto reason = failure->substr(would_not_start.size());
    if (c.build != Build::RealEncoderBehindPictures) {
      // The capture's step error names its call and code.
      EXPECT_TRUE(reason.find(" gave ") != std::string::npos) << reason;
      continue;
    }
    if (!media_foundation_available()) {
      EXPECT_EQ(reason, "no Media Foundation on this PC");
      continue;
    }
    // Wine lists no hardware encoder and has no software one: the fallback
    // is said before its failure ends the engine.
    auto said = std::find(run.lines.begin(), run.lines.end(), kNoHardware);
    EXPECT_LT(said, std::find(run.lines.begin(), run.lines.end(), *failure)) << run.log;
    EXPECT_TRUE(reason == "CoCreateInstance(CLSID_MSH264EncoderMFT) gave 0x80040154 (REGDB_E_CLASSNOTREG)" ||
                reason.starts_with("Microsoft H.264 Encoder MFT would not open: "))
        << reason;
  }
}

}  // namespace
}  // namespace hoplark::host
