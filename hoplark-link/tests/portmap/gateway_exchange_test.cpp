// An exchange with the gateway's PCP and NAT-PMP port over a scripted port:
// the ICMP refusal reads as nothing listening whether the send or the
// receive reports it, in the form each system gives it; other failures of a
// send are told as they are, and strays are passed over.
#include "link/portmap/gateway_exchange.h"

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <vector>

namespace hoplark::link {
namespace {

using namespace std::chrono_literals;

class ScriptedPort final : public GatewayPort {
 public:
  std::deque<std::error_code> sends;  // what each send gives; none left: sent
  std::deque<std::pair<std::error_code, std::vector<std::uint8_t>>> receives;
  int sent = 0;

  std::error_code send(std::span<const std::uint8_t>) override {
    ++sent;
    if (sends.empty()) return {};
    auto ec = sends.front();
    sends.pop_front();
    return ec;
  }
  std::optional<Received> receive(std::span<std::uint8_t> into, Clock::time_point) override {
    if (receives.empty()) return std::nullopt;
    auto [ec, bytes] = receives.front();
    receives.pop_front();
    std::copy(bytes.begin(), bytes.end(), into.begin());
    return Received{ec, bytes.size()};
  }
};

// An answer is the single byte 7; anything else is refused.
Result<int> read_seven(std::span<const std::uint8_t> in) {
  if (in.size() == 1 && in[0] == 7) return 7;
  return fail("not an answer");
}

TEST(GatewayExchange, ARefusedPortReadsAsNothingListening) {
  // The codes a socket gives on this system.
  const std::error_code refused = asio::error::connection_refused;
  const std::error_code reset = asio::error::connection_reset;
  const std::error_code unreachable = asio::error::network_unreachable;
  struct Case {
    const char* name;
    std::deque<std::error_code> sends;
    std::deque<std::pair<std::error_code, std::vector<std::uint8_t>>> receives;
    std::string result;
    int sent;
  };
  const std::string nothing = "the gateway refuses NAT-PMP (nothing listens)";
  const Case cases[] = {
      {"a send refused (Linux)", {refused}, {}, nothing, 1},
      {"a send reset (Windows)", {reset}, {}, nothing, 1},
      {"a receive refused", {}, {{refused, {}}}, nothing, 1},
      {"a receive reset", {}, {{reset, {}}}, nothing, 1},
      {"a refusal on the resend", {{}, refused}, {}, nothing, 2},
      {"a send that fails otherwise", {unreachable}, {}, "NAT-PMP to 192.168.1.1: " + unreachable.message(), 1},
      {"a stray, then the answer", {}, {{{}, {1, 2}}, {{}, {7}}}, "7", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPort port;
    port.sends = c.sends;
    port.receives = c.receives;
    std::array<std::uint8_t, 16> buffer{};
    const std::array<std::uint8_t, 2> request{0, 0};
    auto got = exchange_with_gateway(port, buffer, "192.168.1.1", 2000ms, "NAT-PMP", request,
                                     GatewayPort::Clock::now() + 1h, read_seven, 2, "speaks PCP");
    EXPECT_EQ(got ? std::to_string(*got) : got.error().to_string(), c.result);
    EXPECT_EQ(port.sent, c.sent);
  }
}

}  // namespace
}  // namespace hoplark::link
