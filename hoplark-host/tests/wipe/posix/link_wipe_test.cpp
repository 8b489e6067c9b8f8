// Checks that an unlock password and typed text that come over the real link
// leave no copy in the heap on their way from the QUIC stream to the parsed
// message: stream chunks, the hello reader's buffers, the line splitter. The
// whole session, from the bind to the core's stop, runs inside the check.
#include <gtest/gtest.h>

#include "base/random.h"
#include "base_testing/heap_check.h"
#include "host_testing/core_fixture.h"
#include "host_testing/frames.h"
#include "host_testing/phone_session.h"
#include "host_testing/test_engine.h"
#include "link/link.h"
#include "phone/test_phone.h"
#include "service_core/core_link.h"
#include "wire/lines.h"

namespace hoplark::host {
namespace {

using namespace std::chrono_literals;

// U+A5C3 twice as UTF-8: no other byte sequence of a session looks like it.
constexpr unsigned char kTextBytes[] = {0xEA, 0x97, 0x83, 0xEA, 0x97, 0x83};

// A phone line in a buffer that is wiped when dropped, so the test's own
// copies never count.
wire::WipedBytes secret_line(std::string_view kind) {
  wire::WipedBytes line;
  line.append("{\"t\":\"");
  line.append(kind);
  line.append("\",\"text\":\"");
  for (int i = 0; i < 40; ++i) line.append("\xEA\x97\x83");
  line.append("\"}\n");
  return line;
}

asio::awaitable<bool> send_bytes(std::shared_ptr<phone::TestPhone> phone, std::span<const std::uint8_t> bytes) {
  co_return (co_await phone->send(bytes)).has_value();
}

// Pairs a phone, sends "unlock" and "type" with the secret text (the hello
// and both lines in one write, so they share the first stream chunk), waits
// until the engine has both, and stops everything.
void run_session(Runtime& rt, const std::filesystem::path& folder) {
  host_testing::CoreLog log;
  auto book = host_testing::make_phone_book(folder, log.sink());
  auto options = std::make_shared<host_testing::TestEngineOptions>();
  auto engines = std::make_shared<host_testing::TestEngineLog>();
  link::HostKey host_key(*random_bytes<32>());
  auto bound = block_on(rt, host_testing::bind_link(host_key));
  ASSERT_TRUE(bound && *bound);
  auto address = (**bound).local_addresses().at(0);
  auto host_id = (**bound).endpoint_id();
  CoreConfig config;
  config.name = "Test PC";
  auto core = ServiceCore::create(core_link(std::move(**bound)), book, config,
                                  host_testing::test_engine_factory(options, engines), log.sink());
  core->set_status_listener([](StatusSnapshot) {});
  block_on(rt, host_testing::start_core(core));

  auto phone = block_on(rt, host_testing::connect_phone(host_id, address));
  ASSERT_TRUE(phone);
  ASSERT_TRUE(book->add_or_update(Phone{(*phone)->id_text(), "Known", 7, std::nullopt}));
  wire::WipedBytes first(host_testing::hello_line());
  auto unlock = secret_line("unlock");
  first.append(unlock.view());
  ASSERT_TRUE(block_on(rt, send_bytes(*phone, first.span())));
  auto type = secret_line("type");
  ASSERT_TRUE(block_on(rt, send_bytes(*phone, type.span())));
  EXPECT_TRUE(engines->wait_until([&] { return engines->handled.size() >= 2; }));

  block_on(rt, (*phone)->shutdown());
  phone->reset();
  block_on(rt, core->stop());
  core.reset();
  engines.reset();
}

// A phone that pairs: the host and its core are up and a pairing offer is
// open before the check starts, since the check looks for the offer's
// secret; the phone's whole session, up to the core's stop, runs inside it.
class PairingRun {
 public:
  PairingRun(Runtime& rt, const std::filesystem::path& folder) : rt_(rt) {
    auto book = host_testing::make_phone_book(folder, log_.sink());
    link::HostKey host_key(*random_bytes<32>());
    auto bound = block_on(rt, host_testing::bind_link(host_key));
    EXPECT_TRUE(bound && *bound);
    address_ = (**bound).local_addresses().at(0);
    host_id_ = (**bound).endpoint_id();
    CoreConfig config;
    config.name = "Test PC";
    core_ = ServiceCore::create(
        core_link(std::move(**bound)), book, config,
        host_testing::test_engine_factory(std::make_shared<host_testing::TestEngineOptions>(), engines_), log_.sink());
    core_->set_status_listener([](StatusSnapshot) {});
    block_on(rt, host_testing::start_core(core_));
    auto offer = core_->start_pairing(std::nullopt);
    EXPECT_TRUE(offer);
    if (offer) offer_.emplace(std::move(*offer));
  }

  // The secret's first bytes, which is what the check looks for.
  std::span<const unsigned char> secret() const {
    return {reinterpret_cast<const unsigned char*>(offer_->s.data()), std::min<std::size_t>(offer_->s.size(), 16)};
  }

  void pair_and_stop() {
    auto phone = block_on(rt_, host_testing::connect_phone(host_id_, address_));
    ASSERT_TRUE(phone);
    wire::WipedBytes hello;
    hello.append(R"({"t":"hello","v":1,"app":"1.0","name":"Test iPhone","width":1280,"fps":30,"bitrate":4000000,)");
    hello.append(R"("pair":")");
    hello.append(offer_->s);
    hello.append("\"}\n");
    ASSERT_TRUE(block_on(rt_, send_bytes(*phone, hello.span())));
    EXPECT_TRUE(log_.wait_for("welcome (new pairing)"));
    EXPECT_TRUE(engines_->wait_until([&] { return !engines_->started.empty(); }));
    block_on(rt_, (*phone)->shutdown());
    phone->reset();
    block_on(rt_, core_->stop());
    core_.reset();
  }

 private:
  Runtime& rt_;
  host_testing::CoreLog log_;
  std::shared_ptr<host_testing::TestEngineLog> engines_ = std::make_shared<host_testing::TestEngineLog>();
  std::shared_ptr<ServiceCore> core_;
  asio::ip::udp::endpoint address_;
  link::EndpointId host_id_;
  std::optional<wire::OfferCopy> offer_;  // wipes its secret when dropped
};

TEST(LinkWipeTest, ThisCheckSeesAPlainCopyLeftBehind) {
  EXPECT_EQ(
      hoplark::base_testing::released_blocks_holding(kTextBytes, [] { std::string plain(secret_line("type").view()); }),
      1);
}

TEST(LinkWipeTest, UnlockAndTypeLinesOverTheLinkLeaveNoCopyBehind) {
  Runtime rt{3};
  hoplark::base_testing::TempDir folder;
  EXPECT_EQ(hoplark::base_testing::released_blocks_holding(kTextBytes, [&] { run_session(rt, folder.path()); }), 0);
}

TEST(LinkWipeTest, APairingSecretInTheHelloLeavesNoCopyBehind) {
  Runtime rt{3};
  hoplark::base_testing::TempDir folder;
  PairingRun run(rt, folder.path());
  EXPECT_EQ(hoplark::base_testing::released_blocks_holding(run.secret(), [&] { run.pair_and_stop(); }), 0);
}

}  // namespace
}  // namespace hoplark::host
