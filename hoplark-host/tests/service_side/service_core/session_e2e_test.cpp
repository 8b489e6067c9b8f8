// Phone sessions end to end: the test phone over real loopback QUIC against a
// core with test engines.
#include <gtest/gtest.h>

#include <optional>

#include "base/bytes.h"

#include "host_testing/core_fixture.h"
#include "host_testing/frames.h"
#include "host_testing/phone_session.h"
#include "host_testing/session_cases.h"
#include "link/link.h"
#include "phone/test_phone.h"
#include "service_core/core_link.h"
#include "wire/frame.h"

namespace hoplark::host {
namespace {

using namespace std::chrono_literals;
using hoplark::base_testing::TempDir;
using host_testing::CoreLog;
using host_testing::hello_line;
using host_testing::read_frames;
using host_testing::ReadFrame;
using phone::PhoneOptions;
using phone::TestPhone;

using host_testing::bind_link;
using host_testing::close_reason;
using host_testing::connect_phone;
using host_testing::read_until;
using host_testing::Received;
using host_testing::send_line;
using host_testing::start_core;

// The secret of a pairing link, read the way a phone reads the QR code.
std::string secret_of(std::string_view link) {
  auto at = link.find("&s=");
  auto end = link.find('&', at + 3);
  return std::string(link.substr(at + 3, end - at - 3));
}

class SessionE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_options = std::make_shared<host_testing::TestEngineOptions>();
    engines = std::make_shared<host_testing::TestEngineLog>();
    host_key.emplace(*random_bytes<32>());
  }
  void TearDown() override {
    gate.open();
    for (auto& p : phones_made) block_on(rt, p->shutdown());
    if (core) block_on(rt, core->stop());
    // No log line may hold a pairing secret, the host key or an unlock password.
    secrets.push_back(hex_lower(host_key->seed()));
    for (const auto& secret : secrets) EXPECT_EQ(log.count_containing(secret), 0) << secret;
  }

  // Limits no test meets by default: a loaded machine may take seconds to
  // follow a connection with its hello, or to finish a goodbye. The tests
  // that see a limit run out set it.
  void start(std::chrono::milliseconds hello_wait = 60s, std::chrono::milliseconds session_wait = 60s,
             std::chrono::milliseconds stats = 200ms,
             std::optional<std::chrono::milliseconds> finish_wait = std::nullopt) {
    auto bound = block_on(rt, bind_link(*host_key));
    ASSERT_TRUE(bound && *bound) << (bound && !*bound ? (*bound).error().to_string() : "");
    address = (**bound).local_addresses().at(0);
    host_id = (**bound).endpoint_id();
    CoreConfig config;
    config.name = "Test PC";
    config.hello_wait = hello_wait;
    config.session_wait = session_wait;
    config.finish_wait = finish_wait;
    config.stats_every = stats;
    core = ServiceCore::create(core_link(std::move(**bound)), book, config,
                               host_testing::test_engine_factory(engine_options, engines), log.sink());
    core->set_status_listener([](StatusSnapshot) {});
    block_on(rt, start_core(core));
    ASSERT_EQ(core->run_state().borrow(), kRunTakingPhones);
  }

  std::shared_ptr<TestPhone> phone() {
    auto p = block_on(rt, connect_phone(host_id, address));
    EXPECT_TRUE(p) << (p ? "" : p.error().to_string());
    if (!p) return nullptr;
    phones_made.push_back(*p);
    return *p;
  }
  void send(const std::shared_ptr<TestPhone>& p, std::string line) { block_on(rt, send_line(p, std::move(line))); }
  bool read(const std::shared_ptr<TestPhone>& p, Received& got, std::function<bool(const Received&)> done,
            std::chrono::milliseconds limit = 10s) {
    return block_on(rt, read_until(p, &got, std::move(done), limit));
  }
  std::string reason(const std::shared_ptr<TestPhone>& p, std::chrono::milliseconds limit = 10s) {
    return block_on(rt, close_reason(p, limit));
  }
  void pair(const std::shared_ptr<TestPhone>& p) {
    ASSERT_TRUE(book->add_or_update(Phone{p->id_text(), "Known", 7, std::nullopt}));
  }
  bool engines_started(std::size_t n) {
    return engines->wait_until([&] { return engines->started.size() >= n; });
  }
  // Reads to the end of the phone's stream and gives the close reason.
  std::string read_to_end(const std::shared_ptr<TestPhone>& p, Received& got) {
    read(
        p, got, [](const Received&) { return false; }, 5s);
    return reason(p);
  }

  Runtime rt{3};
  TempDir folder;
  CoreLog log;
  std::shared_ptr<PhoneBook> book = host_testing::make_phone_book(folder.path(), log.sink());
  std::optional<link::HostKey> host_key;
  asio::ip::udp::endpoint address;
  link::EndpointId host_id{};
  std::shared_ptr<host_testing::TestEngineOptions> engine_options;
  std::shared_ptr<host_testing::TestEngineLog> engines;
  std::shared_ptr<ServiceCore> core;
  std::vector<std::shared_ptr<TestPhone>> phones_made;
  std::vector<std::string> secrets;
  host_testing::Gate gate;
};

TEST_F(SessionE2ETest, PairingWithTheLinksSecretGivesASessionWithPictures) {
  start();
  auto offer = core->start_pairing(std::string("S-1-5-21-5-6-7-1001"));
  ASSERT_TRUE(offer);
  wire::PairingOffer as_offer = wire::PairingOffer::make(offer->k, offer->s, offer->n, offer->expires);
  auto link = wire::pairing_link(as_offer);
  secrets.push_back(offer->s);
  auto p = phone();
  send(p, hello_line(secret_of(link)));
  Received got;
  ASSERT_TRUE(read(p, got, [](const Received& r) { return r.pictures() >= 3; })) << log.all();
  auto events = got.events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0], "welcome");
  EXPECT_EQ(events[1], "stream");
  EXPECT_EQ(events[2], "codec");
  auto frames = got.frames();
  EXPECT_EQ(frames[0].event["mac"], "Test PC");
  EXPECT_EQ(frames[1].event["w"], 1280);
  // Every picture carries the 16-byte header: sequence, flags 0x4, and 0x2 on
  // a key frame. The first is a key frame with sequence 0. A loaded machine may
  // drop pictures on the way (a full queue, the send budget): the sequence then
  // skips, and the next key frame comes only after such a gap.
  std::optional<std::uint32_t> last_seq;
  bool gap_since_key = false;
  for (const auto& f : frames) {
    if (f.kind != 1) continue;
    ASSERT_GE(f.payload.size(), 21u);
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(f.payload[i]); };
    const auto* p = reinterpret_cast<const std::uint8_t*>(f.payload.data());
    const auto header = wire::VideoHeader::from_be({p, f.payload.size()});
    ASSERT_TRUE(header);
    const std::uint32_t seq = header->seq;
    const bool key = (header->flags & wire::VideoHeader::kFlagKey) != 0;
    if (!last_seq) {
      EXPECT_EQ(seq, 0u);
      EXPECT_TRUE(key);
    } else {
      ASSERT_GT(seq, *last_seq);
      if (seq != *last_seq + 1) gap_since_key = true;
      EXPECT_TRUE(!key || gap_since_key) << "a key frame at " << seq << " with no picture missing before it";
    }
    if (key) gap_since_key = false;
    last_seq = seq;
    EXPECT_EQ(header->width, 1280);
    EXPECT_EQ(header->flags & ~wire::VideoHeader::kFlagKey, wire::VideoHeader::kFlagAlways);
    // Length-prefixed units without parameter sets: an IDR slice on a key frame, else a non-IDR slice.
    std::uint32_t unit = load_be32(p + 16);
    EXPECT_EQ(unit + 20, f.payload.size());
    EXPECT_EQ(byte(20) & 0x1F, key ? 5 : 1);
  }
  EXPECT_TRUE(last_seq);
  auto stored = book->find(p->id_text());
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->owner, "S-1-5-21-5-6-7-1001");
  EXPECT_TRUE(log.has("hello from " + p->id_text().substr(0, 10) + ": welcome (new pairing)"));
}

class RefusalE2ETest : public SessionE2ETest, public ::testing::WithParamInterface<bool> {};

// The refusals that come as the first line is read, with a hello wait no
// test meets; then the one that waits it out, with a short one.
TEST_P(RefusalE2ETest, RefusalsReachThePhoneWithTheirWords) {
  const bool waits_out = GetParam();
  if (waits_out) {
    start(1s);
  } else {
    start();
  }
  auto secret = core->start_pairing(std::nullopt)->s;
  secrets.push_back(secret);
  for (const auto& c : host_testing::refusal_cases(std::string(32, 'e'))) {
    if (c.waits_out != waits_out) continue;
    SCOPED_TRACE(c.what);
    auto p = phone();
    send(p, c.line);
    Received got;
    EXPECT_EQ(read_to_end(p, got), c.reason);
    host_testing::expect_refused(c, got.frames());
    EXPECT_TRUE(log.has(fmt::format(fmt::runtime(c.log_line), p->id_text().substr(0, 10)))) << log.all();
  }
  if (waits_out) return;
  // The wrong secret left the offer working.
  auto p = phone();
  send(p, hello_line(secret));
  Received got;
  ASSERT_TRUE(read(p, got, [](const Received& r) { return r.pictures() >= 1; }));
  auto stored = book->find(p->id_text());
  ASSERT_TRUE(stored && *stored);
  EXPECT_FALSE((*stored)->owner);
}

INSTANTIATE_TEST_SUITE_P(Waits, RefusalE2ETest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "WaitingItOut" : "AsTheLineIsRead"); });

// Each case has a core of its own, since the core's limit on the wait differs.
class TakeoverE2ETest : public SessionE2ETest, public ::testing::WithParamInterface<host_testing::TakeoverCase> {};

TEST_P(TakeoverE2ETest, ATakeoverWaitsForThePreviousEngineToLetGo) {
  const auto& c = GetParam();
  start(60s, c.session_wait, 200ms, host_testing::kTakeoverFinishWait);
  host_testing::engines_for(c, *engine_options, gate);
  auto first = phone();
  pair(first);
  send(first, hello_line());
  Received got1;
  ASSERT_TRUE(read(first, got1, [](const Received& r) { return r.pictures() >= 1; }));
  // The core waits for a hello from the moment a phone connects, so the second
  // phone connects only once the first one's pictures flow.
  auto second = phone();
  pair(second);
  send(second, hello_line());
  EXPECT_EQ(read_to_end(first, got1), "takeover") << log.all();
  EXPECT_EQ(got1.events().back(), "bye");
  EXPECT_EQ(got1.frames().back().event["reason"], "takeover");
  ASSERT_TRUE(log.wait_for("session 2: waiting for session 1's engine to let go of the screen")) << log.all();
  if (c.lets_go) {
    ASSERT_TRUE(gate.wait_arrived());
    gate.open();
  }
  Received got2;
  ASSERT_TRUE(read(second, got2, [](const Received& r) { return r.pictures() >= 1; }));
  EXPECT_EQ(log.count_containing(host_testing::wait_over_line(c.lets_go, 2, 1, c.session_wait)), 1) << log.all();
  if (c.lets_go) {
    std::lock_guard lock(engines->mu);
    EXPECT_LE(engines->let_go_times.back(), engines->start_times.back());
  }
  core->disconnect();
  EXPECT_EQ(read_to_end(second, got2), "disconnected");
}

INSTANTIATE_TEST_SUITE_P(Cases, TakeoverE2ETest, ::testing::ValuesIn(host_testing::takeover_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionE2ETest, HowASessionEndsReachesThePhone) {
  start();
  std::uint64_t number = 0;
  for (const auto& c : host_testing::ending_cases()) {
    SCOPED_TRACE(c.what);
    ++number;
    host_testing::engines_for(c, *engine_options);
    auto p = phone();
    pair(p);
    send(p, hello_line());
    Received got;
    ASSERT_TRUE(read(p, got, [](const Received& r) { return !r.events().empty(); }));  // the welcome
    ASSERT_TRUE(log.wait_for(fmt::format("session {} started", number)));
    switch (c.by) {
      case host_testing::EndBy::Removal:
        ASSERT_TRUE(core->remove_phone(p->id_text()));
        break;
      case host_testing::EndBy::Disconnect:
        core->disconnect();
        break;
      case host_testing::EndBy::PhoneLeaving:
        ASSERT_TRUE(p->finish());
        break;
      default:  // the engine ends it
        break;
    }
    EXPECT_EQ(read_to_end(p, got), c.word);
    host_testing::expect_told(c, got.frames());
    for (const auto& line : c.log_lines) EXPECT_TRUE(log.has(fmt::format(fmt::runtime(line), number))) << line;
  }
}

bool counted_skips(const CoreLog& log) {
  for (const auto& line : log.lines()) {
    auto at = line.find(" skipped=");
    if (line.starts_with("session 1 path=DIRECT rtt=") && at != std::string::npos && line[at + 9] != '0') return true;
  }
  return false;
}

TEST_F(SessionE2ETest, PongsWhilePicturesAreRefusedAndGotFeedsTheBudget) {
  engine_options->interval = 5ms;
  engine_options->picture_bytes = 60'000;
  engine_options->key_bytes = 60'000;
  // An engine that keeps producing while told to hold: once the hold has run
  // its second, the budget has to refuse its pictures.
  engine_options->ignore_hold = true;
  start(60s, 60s, 150ms);
  auto p = phone();
  pair(p);
  send(p, hello_line());
  Received got;
  ASSERT_TRUE(read(p, got, [this](const Received&) { return counted_skips(log); })) << log.all();
  // Pictures and events reach the phone in one stream, in the order the
  // session writes them, and the budget decides as a picture is written. It
  // was refusing before the first ping went, so every picture it let out
  // lies before the first pong, however late a loaded machine delivers it;
  // and none may lie between the two pongs, though the engine offers
  // pictures all along at 200 a second.
  auto pictures_before_pong = [](const Received& r, int at) -> std::optional<int> {
    int pictures = 0;
    for (const auto& f : r.frames()) {
      if (f.kind == 1) ++pictures;
      if (f.kind == 2 && f.event["t"] == "pong" && f.event["at"] == at) return pictures;
    }
    return std::nullopt;
  };
  // The first pong comes only after every byte the budget let out, which a
  // loaded machine may take a while to carry: the limit only guards a hang.
  send(p, R"({"t":"ping","at":1})"
          "\n");
  ASSERT_TRUE(read(
      p, got, [&](const Received& r) { return pictures_before_pong(r, 1).has_value(); }, 60s))
      << got.pictures() << " pictures and " << got.bytes.size() << " bytes came, no pong\n"
      << log.all();
  read(
      p, got, [](const Received&) { return false; }, 300ms);
  send(p, R"({"t":"ping","at":2})"
          "\n");
  ASSERT_TRUE(read(p, got, [&](const Received& r) { return pictures_before_pong(r, 2).has_value(); }));
  const int stalled = *pictures_before_pong(got, 1);
  EXPECT_EQ(*pictures_before_pong(got, 2), stalled) << "pictures went on while the phone confirmed nothing";
  EXPECT_EQ(got.pictures(), stalled);
  // Confirming what arrived lets pictures flow again.
  send(p, R"({"t":"got","n":)" + std::to_string(got.bytes.size()) + "}\n");
  ASSERT_TRUE(read(p, got, [stalled](const Received& r) { return r.pictures() >= stalled + 2; })) << log.all();
}

TEST_F(SessionE2ETest, AnUnlockPasswordNeverReachesTheLog) {
  start();
  auto p = phone();
  pair(p);
  const std::string password = "hunter2-is-not-a-password";
  secrets.push_back(password);
  send(p, hello_line() + R"({"t":"unlock","text":")" + password + "\"}\n");
  ASSERT_TRUE(engines->wait_until([&] { return !engines->handled.empty(); }));
  std::lock_guard lock(engines->mu);
  auto* unlock = engines->handled[0].get_if<wire::PhoneMsg::Unlock>();
  ASSERT_NE(unlock, nullptr);
}

}  // namespace
}  // namespace hoplark::host
