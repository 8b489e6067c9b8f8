// The search for a direct path of one relayed connection, without I/O: it
// is told the peer's candidates, the checks that arrive and the time, and
// says which checks and answers to send, and whether packets go over the
// relay, the direct path or both. The caller owns the socket and the timer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include <asio/ip/udp.hpp>

#include "base/error.h"
#include "link/paths/path_check.h"
#include "link/paths/path_messages.h"

namespace hoplark::link {

struct PathTimings {
  std::chrono::milliseconds pace{20};          // at most one check of a round this often
  int tries = 6;                               // checks to one candidate in a round
  std::chrono::milliseconds retry{250};        // between two checks to one candidate
  std::chrono::milliseconds keep_alive{2000};  // on the direct path
  std::chrono::milliseconds doubt{3000};       // no answer this long: send on both paths
  std::chrono::milliseconds give_up{6000};     // no answer this long: back to the relay
  std::chrono::milliseconds new_round{30000};  // while relayed
};

// Where the connection's packets go.
enum class PathRoute { Relay, Direct, Both };

// A datagram for the caller to send from the connection's UDP socket.
struct PathSend {
  asio::ip::udp::endpoint to;
  std::vector<std::uint8_t> bytes;
};

class PathAgent {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using RandomSource = std::function<Result<void>(std::span<std::uint8_t>)>;

  // `random` makes the transaction ids (the system's source when empty).
  PathAgent(const PathCheckKey& key, PathTimings timings, RandomSource random = {});
  ~PathAgent();
  PathAgent(const PathAgent&) = delete;
  PathAgent& operator=(const PathAgent&) = delete;

  const PathCheckKey& key() const { return key_; }
  // The peer's candidates: a newer generation replaces the old ones and
  // starts a new round; an older or equal one is ignored.
  void set_remote_candidates(const CandidateList& list, TimePoint now);
  // Our own candidates changed: a new round at once.
  void start_round(TimePoint now);

  // A datagram with this connection's tag from `from`. A valid request is
  // answered (the answer is returned for sending); an answer completes our
  // check; anything without this connection's integrity is ignored.
  std::optional<PathSend> on_check(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> datagram,
                                   TimePoint now);
  // The checks due at `now`.
  std::vector<PathSend> poll(TimePoint now);
  // When poll has work next.
  TimePoint next_wake() const;

  PathRoute route() const { return route_; }
  // The direct path while route() is Direct or Both.
  std::optional<asio::ip::udp::endpoint> direct() const;
  // True when packets from `address` are the peer's: a check of this
  // connection came from there, or one of ours was answered from there.
  bool knows(const asio::ip::udp::endpoint& address) const;
  // How many checks were ignored for want of integrity or a matching request.
  std::uint64_t ignored() const { return ignored_; }

 private:
  struct Target {
    asio::ip::udp::endpoint address;
    int sent = 0;
    TimePoint next{};
    bool answered = false;  // our check to it came back: our packets reach it
    bool heard = false;     // its check reached us: its packets reach us
    std::vector<TransactionId> pending;
  };

  static Target new_target(const asio::ip::udp::endpoint& address);
  Target& target_for(const asio::ip::udp::endpoint& address);
  std::optional<PathSend> request_to(Target& t, TimePoint now);
  void select(const Target& t, TimePoint now);
  void fall_back(TimePoint now);

  PathCheckKey key_;
  PathTimings timings_;
  RandomSource random_;
  std::uint32_t remote_generation_ = 0;
  bool have_remote_ = false;
  std::vector<Target> targets_;
  bool round_open_ = false;
  TimePoint next_check_{};
  TimePoint next_round_ = TimePoint::max();
  PathRoute route_ = PathRoute::Relay;
  std::optional<asio::ip::udp::endpoint> selected_;
  TimePoint last_answer_{};
  TimePoint next_keep_alive_{};
  std::uint64_t ignored_ = 0;
};

}  // namespace hoplark::link
