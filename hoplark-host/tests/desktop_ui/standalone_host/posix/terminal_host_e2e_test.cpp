// The Linux hoplark as a standalone host in its terminal, driven by the test
// phone program over loopback QUIC: pairing through the printed link,
// decoded pictures of the hello's width, a move that shows in the pictures,
// a takeover by a second phone, Ctrl-C telling the phone goodbye, and the
// pairing link kept out of the log file.
#include <gtest/gtest.h>

#include "base_testing/build_paths.h"
#include "base_testing/posix/child_process.h"
#include "base_testing/posix/host_program.h"
#include "host_testing/store_fakes.h"

namespace hoplark::host {
namespace {

using namespace std::chrono_literals;
using hoplark::base_testing::ChildProcess;

constexpr auto kLimit = 60s;

class TerminalHostTest : public ::testing::Test {
 protected:
  void start_host() {
    // The phone comes directly: no relays on the internet.
    host_.emplace(std::vector<std::string>{hoplark::base_testing::from_own_folder(HOPLARK_BIN)},
                  home_.env({{"HOPLARK_RELAYS", "off"}}));
    auto port = host_->wait_for(R"(listening on 127\.0\.0\.1:(\d+))", kLimit);
    ASSERT_TRUE(port) << host_->output();
    address_ = "127.0.0.1:" + *port;
    auto link = host_->wait_for(R"(pairing link (hoplark://\S+))", kLimit);
    ASSERT_TRUE(link) << host_->output();
    links_.push_back(*link);
  }

  std::vector<std::string> phone_args(const std::string& link, std::vector<std::string> more) {
    return base_testing::command_line(hoplark::base_testing::from_own_folder(HOPLARK_PHONE_BIN),
                                      {{"--pair", link, "--addr", address_}, more});
  }

  // Every pairing link shown holds its secret; none may reach the log.
  void expect_no_secret_in_log() {
    auto log = home_.log_text();
    EXPECT_NE(log.find("new pairing code"), std::string::npos) << log;
    for (const auto& link : links_) {
      auto s = link.find("&s=");
      ASSERT_NE(s, std::string::npos);
      auto secret = link.substr(s + 3, 32);
      EXPECT_EQ(log.find(secret), std::string::npos) << log;
      EXPECT_EQ(log.find("hoplark://"), std::string::npos) << log;
    }
  }

  hoplark::base_testing::TempDir dir_;
  base_testing::HostHome home_{dir_.path()};
  std::optional<ChildProcess> host_;
  std::string address_;
  std::vector<std::string> links_;
};

TEST_F(TerminalHostTest, PairsStreamsShowsAMoveAndSaysGoodbyeOnCtrlC) {
  start_host();
  auto png = (dir_.path() / "last.png").string();
  ChildProcess phone(phone_args(links_[0], {"--width", "640", "--png", png, "--move", "100,100", "--seconds", "60",
                                            "--expect-close", "disconnected"}));
  auto size = phone.wait_for(R"("h":(\d+),"t":"stream","w":640\})", kLimit);
  ASSERT_TRUE(size) << phone.output() << host_->output();
  ASSERT_TRUE(host_->wait_for("Connected: test phone", kLimit)) << host_->output();
  // The phone sends its move once it has decoded a picture; wait for the
  // pointer to show there in a later one.
  ASSERT_TRUE(phone.wait_for(R"(pointer now at)", kLimit)) << phone.output();

  // The goodbye is the close with the reason "disconnected", which the phone
  // checks (it ends with 0 only then); the bye line before it may be cut off
  // by the host's limit for finishing the stream on a busy machine.
  host_->signal(SIGINT);
  EXPECT_EQ(host_->wait_exit(kLimit), 0) << host_->output();
  ASSERT_EQ(phone.wait_exit(kLimit), 0) << phone.output();
  auto out = phone.output();
  auto decoded = phone.wait_for(R"(decoded (\d+) pictures of 640x)", 1s);
  ASSERT_TRUE(decoded) << out;
  EXPECT_GT(std::stoi(*decoded), 0);
  // The move's point, where the arrow's white inside begins: a pixel right of
  // it and a pixel below, give or take the scaling and the coding.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(pointer moved from \d+,\d+ to (\d+),(\d+))"))) << out;
  EXPECT_NEAR(std::stoi(m[1]), 100, 3) << out;
  EXPECT_NEAR(std::stoi(m[2]), 101, 3) << out;
  EXPECT_TRUE(std::filesystem::file_size(png) > 1000) << out;
  EXPECT_NE(host_->output().find("quitting"), std::string::npos);
  expect_no_secret_in_log();
}

TEST_F(TerminalHostTest, ASecondPhoneTakesTheScreenOver) {
  start_host();
  ChildProcess first(phone_args(
      links_[0], {"--width", "640", "--decode", "--move", "100,100", "--seconds", "60", "--expect-close", "takeover"}));
  ASSERT_TRUE(first.wait_for(R"("t":"stream")", kLimit)) << first.output();
  ASSERT_TRUE(host_->wait_for("Connected: test phone", kLimit)) << host_->output();
  // The first phone must have decoded pictures before it is taken over. Its
  // move goes after its first decoded picture and shows in a later one.
  ASSERT_TRUE(first.wait_for("pointer now at", kLimit)) << first.output();

  // Asked for a code while the first phone is connected, the host shows a new one.
  auto mark = host_->output_size();
  host_->signal(SIGUSR1);
  auto link = host_->wait_for(R"(pairing link (hoplark://\S+))", kLimit, mark);
  ASSERT_TRUE(link) << host_->output();
  links_.push_back(*link);
  ChildProcess second(phone_args(
      *link, {"--width", "800", "--decode", "--move", "400,200", "--seconds", "60", "--expect-close", "disconnected"}));
  // Each phone ends with 0 only when the host closed it with code 0 and the
  // reason it expects. The bye line that goes before the close is not waited
  // for: on a busy machine the host's limit for finishing the stream may run
  // out first, and then the close alone carries the reason.
  EXPECT_EQ(first.wait_exit(kLimit), 0) << first.output();
  ASSERT_TRUE(second.wait_for(R"("t":"stream","w":800\})", kLimit)) << second.output();
  // The screen is the second phone's now: its move shows in its pictures.
  ASSERT_TRUE(second.wait_for("pointer now at", kLimit)) << second.output();

  host_->signal(SIGINT);
  EXPECT_EQ(second.wait_exit(kLimit), 0) << second.output();
  EXPECT_TRUE(second.wait_for(R"(decoded [1-9]\d* pictures of 800x)", 1s)) << second.output();
  EXPECT_EQ(host_->wait_exit(kLimit), 0) << host_->output();
  expect_no_secret_in_log();
}

}  // namespace
}  // namespace hoplark::host
