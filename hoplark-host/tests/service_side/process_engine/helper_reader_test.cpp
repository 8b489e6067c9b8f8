// The helper reader's rules: which of a helper's pictures reach the phone
// around holds, key frames and helper generations, which desktop reports
// begin holds, and what it tells the supervisor when the pipe ends.
#include <gtest/gtest.h>

#include <deque>

#include "host_testing/core_fixture.h"
#include "host_testing/scripted_console.h"
#include "process_engine/helper_reader.h"
#include "wire/frame.h"
#include "wire/helper.h"

namespace hoplark::host {
namespace {

using namespace std::chrono_literals;
using host_testing::ScriptedConsole;
using host_testing::signed_in;

const MonoTime kT0 = MonoTime(1000s);
const std::string kOwner = "S-1-5-21-11-22-33-1001";

// Wires a scripted console, a console watch, a supervisor channel, a frame gate and an out queue
// into one `HelperReaderContext`, so each test drives the reader's free functions directly. The
// gate starts at generation 1, matching the context's generation 1, so the context's frames count
// by default.
struct Reader {
  explicit Reader(ConsoleSession console = signed_in(kOwner, 1))
      : console(std::make_shared<ScriptedConsole>(console)),
        watch(ScriptedConsole::query(this->console), LogSink::dropping(), kT0) {
    // The sender goes into the context; the receiver is kept in `rx` so that tests can drain what
    // reached the phone.
    auto [q, r] = OutQueue::make();
    rx.emplace(std::move(r));
    gate->generation = 1;
    gate->want_key = true;  // as after a helper start
    // The watch subscription lets the reader see logons noted on `watch`. The 77 is the id that
    // appears in the reader's log lines as "helper 77".
    context.emplace(HelperReaderContext{supervisor, nullptr, gate, watch.subscribe(), q, log.sink(), 1, 77});
  }

  // One picture whose first byte tells it apart.
  void picture(std::uint8_t tag, bool key, MonoTime now) { pass_helper_picture(*context, {tag, 0, 0}, key, now); }
  // The tags of the pictures that reached the phone, in order.
  std::vector<int> passed() {
    // Drains the queue without blocking and keeps only video items. The picture's tag is at index
    // 5 of the queued bytes, after what the pass step puts ahead of the picture.
    std::vector<int> out;
    while (auto item = rx->try_recv()) {
      if (auto* v = std::get_if<OutItem::Video>(&item->value)) out.push_back(v->bytes.at(5));
    }
    return out;
  }
  // The supervisor's messages so far, by variant index.
  std::vector<std::size_t> posted() {
    // A deadline of now never blocks, so this takes only what is already posted and empties the
    // channel.
    std::vector<std::size_t> out;
    while (auto m = supervisor->receive_until(std::chrono::steady_clock::now())) out.push_back(m->value.index());
    return out;
  }

  host_testing::CoreLog log;
  std::shared_ptr<ScriptedConsole> console;
  ConsoleWatch watch;
  std::shared_ptr<SupervisorChannel> supervisor = std::make_shared<SupervisorChannel>();
  std::shared_ptr<FrameGate> gate = std::make_shared<FrameGate>();
  std::optional<OutReceiver> rx;
  std::optional<HelperReaderContext> context;
};

// Positions of alternatives in `SupervisorMsg`'s variant, compared with `index()`. They must
// follow any change in that variant's order.
constexpr std::size_t kKeyframeWanted = 3, kRecheck = 4, kHelperEnded = 5;

TEST(HelperReader, AfterAStartOnlyAKeyFrameOpensTheStreamAndAsksComeAtMostEvery250ms) {
  Reader r;
  // While a key frame is wanted, non-key pictures are dropped and the gate stalls. A key frame is
  // asked for at 0 ms but not again at 100 or 249 ms. At 250 ms, a full 250 ms after the first
  // ask, it is asked for again, which gives two asks.
  r.picture(1, false, kT0);
  r.picture(2, false, kT0 + 100ms);
  r.picture(3, false, kT0 + 249ms);
  r.picture(4, false, kT0 + 250ms);
  EXPECT_TRUE(r.gate->stalled);
  EXPECT_EQ(r.posted(), (std::vector<std::size_t>{kKeyframeWanted, kKeyframeWanted}));
  // The key frame opens the stream, and the non-key picture after it passes too; the stall and the
  // key request are then cleared.
  r.picture(5, true, kT0 + 300ms);
  r.picture(6, false, kT0 + 330ms);
  EXPECT_EQ(r.passed(), (std::vector<int>{5, 6}));
  EXPECT_FALSE(r.gate->stalled);
  EXPECT_FALSE(r.gate->want_key);
}

TEST(HelperReader, ALogonHoldsTheNextPictureAndASecondOnlyCounts) {
  Reader r;
  r.picture(1, true, kT0);
  r.watch.note_logon(kT0 + 1s);
  // The first picture after the logon is held and begins the hold at its own time, not at the
  // logon's. It counts as one held picture and posts a recheck to the supervisor.
  r.picture(2, true, kT0 + 1'100ms);
  EXPECT_EQ(r.gate->hold_since, kT0 + 1'100ms);
  EXPECT_EQ(r.gate->held, 1u);
  EXPECT_EQ(r.gate->holds, 1u);
  EXPECT_TRUE(r.log.has("holding frames: a logon"));
  EXPECT_EQ(r.posted(), (std::vector<std::size_t>{kRecheck}));
  // A second logon during the running hold adds no hold and no log line. It raises the event, held
  // and logon counts, and only picture 1, from before the first logon, reached the phone.
  r.watch.note_logon(kT0 + 1'200ms);
  r.picture(3, true, kT0 + 1'300ms);
  EXPECT_EQ(r.gate->holds, 1u);
  EXPECT_EQ(r.gate->held, 2u);
  EXPECT_EQ(r.gate->hold_events, 2u);
  EXPECT_EQ(r.gate->logons_seen, 2u);
  EXPECT_EQ(r.log.count_containing("holding frames"), 1);
  EXPECT_EQ(r.passed(), (std::vector<int>{1}));
}

TEST(HelperReader, TheSignInScreenHoldsPicturesUntilTheHelperIsOnWinlogon) {
  Reader r(host_testing::sign_in_screen(1));
  r.picture(1, true, kT0);
  EXPECT_TRUE(r.gate->hold_since);
  EXPECT_TRUE(r.log.has(std::string(kSignInHoldText)));
  EXPECT_EQ(r.posted(), (std::vector<std::size_t>{kRecheck}));
  EXPECT_EQ(r.passed(), std::vector<int>{});

  Reader on(host_testing::sign_in_screen(1));
  // Once the helper reports the Winlogon desktop, the sign-in screen no longer holds pictures, so
  // the first one passes.
  note_helper_desktop(*on.context, "Winlogon", kT0);
  on.picture(1, true, kT0);
  EXPECT_EQ(on.passed(), (std::vector<int>{1}));
}

TEST(HelperReader, LeavingWinlogonBeginsAHoldWithTheDesktopsLine) {
  struct Case {
    std::vector<std::string> desktops;
    std::vector<std::string> lines;
  };
  const std::string to_default(kToDefaultHoldText), to_other(kToOtherHoldText);
  // Moving from Winlogon to Default gives one line, and to any other desktop another. Starting on
  // Default, or staying on Winlogon in any letter case, begins no hold.
  const Case cases[] = {
      {{"Winlogon", "Default"}, {to_default}},
      {{"WINLOGON", "Screen-saver"}, {to_other}},
      {{"Default"}, {}},
      {{"winlogon", "winlogon"}, {}},
  };
  for (const auto& c : cases) {
    Reader r;
    for (const auto& d : c.desktops) note_helper_desktop(*r.context, d, kT0);
    std::vector<std::string> lines;
    for (const auto& l : r.log.lines()) {
      if (l.starts_with("holding frames")) lines.push_back(l);
    }
    EXPECT_EQ(lines, c.lines) << c.desktops.front();
    EXPECT_EQ(r.gate->hold_since.has_value(), !c.lines.empty());
  }
  // Still counted as off Winlogon after another desktop: a later "Default"
  // begins another hold once the first was lifted.
  Reader r;
  note_helper_desktop(*r.context, "WINLOGON", kT0);
  note_helper_desktop(*r.context, "Screen-saver", kT0 + 1s);
  // Clearing `hold_since` by hand stands for the first hold being lifted, so the next desktop may
  // begin another.
  r.gate->hold_since.reset();
  // The earlier move to "Screen-saver" still counts as off Winlogon: "default" in lower case
  // begins a second hold with the Default line. `left_winlogon` is then false.
  note_helper_desktop(*r.context, "default", kT0 + 2s);
  EXPECT_EQ(r.gate->holds, 2u);
  EXPECT_TRUE(r.log.has(to_default));
  EXPECT_FALSE(r.gate->left_winlogon);
}

TEST(HelperReader, AnotherGenerationsFramesChangeNothing) {
  Reader r;
  // The gate has moved to generation 2 while the context is still 1. Its pictures, logons and
  // desktop reports must then pass nothing, begin no hold, record no desktop and post nothing.
  r.gate->generation = 2;
  r.watch.note_logon(kT0);
  r.picture(1, true, kT0);
  note_helper_desktop(*r.context, "Winlogon", kT0);
  EXPECT_EQ(r.passed(), std::vector<int>{});
  EXPECT_FALSE(r.gate->hold_since);
  EXPECT_EQ(r.gate->logons_seen, 0u);
  EXPECT_FALSE(r.gate->helper_desktop);
  EXPECT_EQ(r.posted(), std::vector<std::size_t>{});
}

TEST(HelperReader, AFullQueueMakesTheNextPassedPictureAKeyFrame) {
  Reader r;
  // Picture 1 is the key frame the fresh start waits for, and 2 and 3 follow. None is drained, so
  // the queue holds all three.
  for (std::uint8_t i = 1; i <= 3; ++i) r.picture(i, i == 1, kT0 + i * 10ms);
  r.picture(4, false, kT0 + 40ms);  // refused: three wait
  EXPECT_TRUE(r.gate->want_key);
  EXPECT_EQ(r.posted(), (std::vector<std::size_t>{kKeyframeWanted}));
  EXPECT_EQ(r.passed(), (std::vector<int>{1, 2, 3}));
  // After the refusal the gate wants a key frame again: non-key picture 5 is dropped, and key
  // picture 6 alone passes.
  r.picture(5, false, kT0 + 50ms);
  r.picture(6, true, kT0 + 60ms);
  EXPECT_EQ(r.passed(), (std::vector<int>{6}));
}

// The pipe's bytes in the chunks a test gives.
class ChunkReader : public ByteReader {
 public:
  // Each read hands out the next chunk whole. An empty deque reads as 0 bytes, the end of the
  // stream, and an empty chunk reads as an `Interrupted` error.
  explicit ChunkReader(std::deque<wire::Bytes> chunks) : chunks_(std::move(chunks)) {}
  IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
    if (chunks_.empty()) return 0;
    auto chunk = std::move(chunks_.front());
    chunks_.pop_front();
    if (chunk.empty()) return std::unexpected(IoError::with_message(IoErrorKind::Interrupted, "interrupted"));
    std::copy(chunk.begin(), chunk.end(), buffer.begin());
    return chunk.size();
  }

 private:
  std::deque<wire::Bytes> chunks_;
};

template <class T>
wire::Bytes encoded(T message) {
  return wire::FromHelper{std::move(message)}.encode();
}

TEST(HelperReader, ThePipesEndIsReportedWithWhetherTheHelperSaidGone) {
  Reader r;
  // The empty chunk is an interruption between messages. The Event after it still arriving shows
  // the reader reads on past it.
  r.context->reader =
      std::make_unique<ChunkReader>(std::deque<wire::Bytes>{encoded(wire::FromHelper::Log{"hello"}),
                                                            {},
                                                            encoded(wire::FromHelper::Event{Json{{"t", "stream"}}}),
                                                            encoded(wire::FromHelper::Fatal{"no screen"}),
                                                            encoded(wire::FromHelper::Gone{})});
  // The reader runs until the chunks run out. It logs the helper's Log text and queues the Event
  // as a frame and the Fatal with its text. At the end it posts one `HelperEnded` with the
  // context's generation, with `said_gone` set because Gone arrived before the end.
  read_helper_frames(std::move(*r.context));
  EXPECT_TRUE(r.log.has("helper 77: hello"));
  auto m = r.supervisor->receive_until(std::chrono::steady_clock::now());
  ASSERT_TRUE(m);
  auto ended = std::get<SupervisorMsg::HelperEnded>(m->value);
  EXPECT_EQ(ended.generation, 1u);
  EXPECT_TRUE(ended.said_gone);
  auto event = r.rx->try_recv();
  ASSERT_TRUE(event && std::holds_alternative<OutItem::Frame>(event->value));
  auto fatal = r.rx->try_recv();
  ASSERT_TRUE(fatal && std::holds_alternative<OutItem::Fatal>(fatal->value));
  EXPECT_EQ(std::get<OutItem::Fatal>(fatal->value).text, "no screen");
}

TEST(HelperReader, AMalformedFrameEndsTheReaderAsADeath) {
  Reader r;
  auto bad = encoded(wire::FromHelper::Gone{});
  bad[0] = 0x7F;  // no such kind
  r.context->reader = std::make_unique<ChunkReader>(std::deque<wire::Bytes>{bad});
  // An unreadable message is logged once and ends reading at once. The end is reported with
  // `said_gone` false, as a death, since no Gone was read.
  read_helper_frames(std::move(*r.context));
  EXPECT_EQ(r.log.count_containing("helper 77: a message that cannot be read: "), 1) << r.log.all();
  auto m = r.supervisor->receive_until(std::chrono::steady_clock::now());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->value.index(), kHelperEnded);
  EXPECT_FALSE(std::get<SupervisorMsg::HelperEnded>(m->value).said_gone);
}

}  // namespace
}  // namespace hoplark::host
