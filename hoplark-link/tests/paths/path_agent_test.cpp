// The check agent on its own, driven by hand: pacing of a round, which
// candidate lists count, and answers that it did not ask for.
#include <gtest/gtest.h>

#include "link/paths/path_agent.h"
#include "link_testing/sim_path_peer.h"

namespace hoplark::link {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;
using asio::ip::udp;
using link_testing::sim_check_key;
using TimePoint = PathAgent::TimePoint;

PathAgent::RandomSource counting() {
  return [n = std::uint8_t{0}](std::span<std::uint8_t> out) mutable {
    for (auto& b : out) b = ++n;
    return Result<void>{};
  };
}

CandidateList list_of(std::uint32_t generation, std::initializer_list<const char*> addresses) {
  CandidateList list{generation, {}};
  for (const char* a : addresses) list.candidates.push_back({CandidateKind::Local, {make_address(a), 7842}});
  return list;
}

// Polls every millisecond until `until`, collecting what the agent sends.
std::vector<std::pair<TimePoint, PathSend>> drive(PathAgent& agent, TimePoint from, TimePoint until) {
  std::vector<std::pair<TimePoint, PathSend>> sent;
  for (auto t = from; t < until; t += 1ms)
    if (agent.next_wake() <= t)
      for (auto& s : agent.poll(t)) sent.emplace_back(t, std::move(s));
  return sent;
}

TEST(PathAgent, ARoundIsPacedAndEndsThenComesAgain) {
  PathTimings timings;
  PathAgent agent(sim_check_key(1, true), timings, counting());
  TimePoint t0{};
  EXPECT_EQ(agent.next_wake(), TimePoint::max());  // nothing to check yet
  agent.set_remote_candidates(list_of(1, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}), t0);
  auto sent = drive(agent, t0, t0 + timings.new_round / 2);
  ASSERT_EQ(sent.size(), 3u * timings.tries);
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_GE(sent[i].first - sent[i - 1].first, timings.pace);
  for (const char* a : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
    auto to_a = std::ranges::count_if(sent, [&](const auto& s) { return s.second.to.address() == make_address(a); });
    EXPECT_EQ(to_a, timings.tries) << a;
  }
  EXPECT_EQ(agent.route(), PathRoute::Relay);
  // Silence until the next round, which checks every candidate again.
  auto last = sent.back().first;
  auto later = drive(agent, t0 + timings.new_round / 2, last + timings.new_round + 2s);
  ASSERT_FALSE(later.empty());
  EXPECT_GE(later.front().first - last, timings.new_round);
  EXPECT_EQ(later.size(), 3u * timings.tries);
}

TEST(PathAgent, AnOlderCandidateListChangesNothing) {
  PathAgent agent(sim_check_key(1, true), {}, counting());
  TimePoint t0{};
  agent.set_remote_candidates(list_of(5, {"10.0.0.5"}), t0);
  agent.set_remote_candidates(list_of(4, {"10.0.0.4"}), t0);
  agent.set_remote_candidates(list_of(5, {"10.0.0.6"}), t0);
  for (const auto& [when, send] : drive(agent, t0, t0 + 5s)) EXPECT_EQ(send.to.address(), make_address("10.0.0.5"));
  agent.set_remote_candidates(list_of(6, {"10.0.0.6"}), t0 + 5s);
  auto sent = drive(agent, t0 + 5s, t0 + 6s);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front().second.to.address(), make_address("10.0.0.6"));
}

TEST(PathAgent, OnlyAnswersToItsOwnRequestsFromWhereTheyWentCount) {
  auto phone_key = sim_check_key(1, true), host_key = sim_check_key(1, false);
  PathAgent phone(phone_key, {}, counting());
  PathAgent host(host_key, {}, counting());
  TimePoint t0{};
  udp::endpoint phone_at{make_address("203.0.113.10"), 40000}, host_at{make_address("198.51.100.20"), 40000};
  udp::endpoint elsewhere{make_address("192.0.2.66"), 40000};
  phone.set_remote_candidates(list_of(1, {"198.51.100.20"}), t0);
  phone.set_remote_candidates({2, {{CandidateKind::Observed, host_at}}}, t0);

  // The host heard the phone and answered; the phone hears the host's own request too.
  auto request = phone.poll(t0);
  ASSERT_EQ(request.size(), 1u);
  auto answer = host.on_check(phone_at, request[0].bytes, t0);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->to, phone_at);
  // The answer replayed from another address, and an answer to a request
  // never made, are ignored.
  EXPECT_FALSE(phone.on_check(elsewhere, answer->bytes, t0 + 1ms));
  auto unasked = write_path_check({PathCheck::Kind::Answer, {42}, phone_at}, host_key);
  EXPECT_FALSE(phone.on_check(host_at, unasked, t0 + 1ms));
  EXPECT_EQ(phone.ignored(), 2u);
  EXPECT_EQ(phone.route(), PathRoute::Relay);
  // A request of the host's makes the path pass the other way; with the
  // real answer both ways have passed.
  auto host_request = write_path_check({PathCheck::Kind::Request, {7}, std::nullopt}, host_key);
  EXPECT_TRUE(phone.on_check(host_at, host_request, t0 + 2ms));
  EXPECT_EQ(phone.route(), PathRoute::Relay);
  EXPECT_FALSE(phone.on_check(host_at, answer->bytes, t0 + 3ms));
  EXPECT_EQ(phone.route(), PathRoute::Direct);
  EXPECT_EQ(phone.direct(), host_at);
  // The same answer twice is not an answer to anything.
  EXPECT_FALSE(phone.on_check(host_at, answer->bytes, t0 + 4ms));
  EXPECT_EQ(phone.ignored(), 3u);
}

}  // namespace
}  // namespace hoplark::link
