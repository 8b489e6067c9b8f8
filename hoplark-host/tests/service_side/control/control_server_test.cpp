/*
 * Tests the control server: `serve_control_client` reads newline-ended request lines from one
 * connection, gives each line a time limit and a byte limit, answers each line, and streams status
 * while a watch runs; `serve_control_pipe` is the accept loop over a `PipeFactory`.
 * `FakeConnection` is a client driven from the test through a mutex and a condition variable, so
 * the server can run on its own thread. `DripConnection` sends one byte per read on a
 * `ManualClock` to drive the time limits. `FakeFactory` scripts each instance the accept loop
 * makes, and joins the client threads the loop starts.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "base_testing/condition.h"
#include "control/control_server.h"
#include "host_testing/control_fakes.h"
#include "pipes/pipe_rules.h"

namespace hoplark::host {
namespace {

using hoplark::base_testing::wait_for_condition;
using host_testing::FakeCore;
using host_testing::kUserSid;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// A client as the server's connection loop sees it: the bytes it sent, the
// answers it was written, and whether it closed its end.
class FakeConnection final : public ServerConnection {
 public:
  // By default, the kUserSid user in session 1, not elevated.
  explicit FakeConnection(PipeCaller caller = {std::string(kUserSid), 1, false, true}) : caller_(std::move(caller)) {}

  // Each call queues one chunk; a read may take a chunk in pieces but never joins two chunks.
  void send(std::string bytes) {
    {
      std::lock_guard lock(mu_);
      incoming_.push_back(std::move(bytes));
    }
    cv_.notify_all();
  }
  // Reads give the pipe's end once the queued bytes are taken; probes say the client is gone.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  // Once set, every read fails, even with bytes still queued, because `read` checks the error
  // first.
  void fail_reads(IoError e) {
    std::lock_guard lock(mu_);
    read_error_ = std::move(e);
  }
  // Takes no lock: the tests call it before the server reads the caller.
  void set_caller(Result<PipeCaller> caller) { caller_ = std::move(caller); }
  // Writes from the n-th on (0 first) wait until released.
  void hold_writes_from(std::size_t n) {
    std::lock_guard lock(mu_);
    hold_from_ = n;
  }
  void release_writes() {
    {
      std::lock_guard lock(mu_);
      hold_from_ = SIZE_MAX;
    }
    cv_.notify_all();
  }
  // How many writes had to wait; tests poll this to know that a write is blocked.
  std::size_t holding() const {
    std::lock_guard lock(mu_);
    return held_;
  }
  std::vector<std::string> answers() const {
    std::lock_guard lock(mu_);
    return written_;
  }
  std::size_t answer_count() const { return answers().size(); }

  IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
    std::unique_lock lock(mu_);
    // Blocks until there are bytes, a close or a read error, so a server thread can sit here while
    // the test acts.
    cv_.wait(lock, [&] { return !incoming_.empty() || closed_ || read_error_; });
    if (read_error_) return std::unexpected(*read_error_);
    // Closed with nothing queued: 0 bytes, the end of the pipe.
    if (incoming_.empty()) return 0;
    auto& front = incoming_.front();
    std::size_t n = std::min(front.size(), buffer.size());
    std::copy_n(front.data(), n, buffer.data());
    // What does not fit the buffer stays at the front for the next read.
    front.erase(0, n);
    if (front.empty()) incoming_.pop_front();
    return n;
  }
  IoResult<void> write_all(std::string_view bytes) override {
    std::unique_lock lock(mu_);
    // Writes are counted by answers already written, so the n-th write and every later one wait
    // here while the hold lasts.
    if (written_.size() >= hold_from_) {
      ++held_;
      cv_.wait(lock, [&] { return written_.size() < hold_from_; });
    }
    // Answers to a client that sent its lines and closed still land in the pipe.
    written_.emplace_back(bytes);
    return {};
  }
  PeekState peek() override {
    std::lock_guard lock(mu_);
    // Gone as soon as the client closes, even if bytes are still queued.
    if (closed_) return PeekState::Gone;
    return incoming_.empty() ? PeekState::Empty : PeekState::Waiting;
  }
  Result<PipeCaller> read_caller() override { return caller_; }
  std::optional<std::string> client_image_path() override { return std::string(host_testing::kOwnImage); }
  void set_read_limit(std::chrono::milliseconds) override {}
  std::optional<std::uint32_t> client_process_id() override { return std::nullopt; }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> incoming_;
  bool closed_ = false;
  std::optional<IoError> read_error_;
  std::vector<std::string> written_;
  std::size_t hold_from_ = SIZE_MAX;
  std::size_t held_ = 0;
  Result<PipeCaller> caller_;
};

std::string refused(std::string_view reason) {
  // The exact encoded line, so that answers can be compared byte for byte.
  return encode_response_line(Response{Response::Refused{std::string(reason)}});
}

std::string kind_of(const std::string& line) {
  auto r = parse_response_line(line);
  // A line that does not parse shows as "unreadable" instead of failing the test here.
  if (!r) return "unreadable";
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Response::Status>) {
          // Statuses are told apart only by `keep_reachable`, the one field these tests change.
          return v.view.keep_reachable ? "status kept" : "status not kept";
        } else if constexpr (std::is_same_v<T, Response::Refused>) {
          return "refused " + v.reason;
        } else if constexpr (std::is_same_v<T, Response::Done>) {
          return "done";
        } else {
          // The one alternative left is a code.
          return "code";
        }
      },
      r->value);
}

std::vector<std::string> kinds(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(kind_of(l));
  return out;
}

// A request line padded with spaces to exactly `size` bytes.
std::string status_line_of_size(std::size_t size) {
  std::string line = R"({"t":"status"})";
  // `size` must be at least 14, the length of the JSON; a smaller value would underflow the count
  // of spaces.
  line.append(size - line.size(), ' ');
  return line;
}

TEST(ControlServerTest, AReadWaitsForWhatIsLeftOfTheLinesTime) {
  const MonoTime began{std::chrono::seconds(100)};
  struct Case {
    std::chrono::nanoseconds elapsed;
    std::optional<std::chrono::milliseconds> limit;
  } cases[] = {
      {0s, 10'000ms},         {3s, 7'000ms},
      {9'999'999'999ns, 1ms},  // a sliver left still waits a whole millisecond
      {9'998'500'000ns, 2ms}, {10s, std::nullopt},
      {11s, std::nullopt},
  };
  for (const auto& c : cases) {
    // The limit is the time left of 10 s, rounded up to whole milliseconds. After 9.9985 s, 1.5 ms
    // are left and the limit is 2 ms. When nothing is left, there is no limit and no read.
    EXPECT_EQ(line_read_limit(began, began + c.elapsed, 10s), c.limit) << c.elapsed.count();
  }
}

TEST(ControlServerTest, EachClientProcessHoldsAtMostItsShareOfConnections) {
  // Steps on one tally of 2 per client: admit (+pid) or release the n-th hold.
  struct Step {
    bool admit;
    std::optional<std::uint32_t> pid;
    bool admitted = false;       // for admits
    bool first_refusal = false;  // for admits
    std::size_t release = 0;     // for releases: which kept hold
  };
  // At most two holds per process id; all connections with an unknown id share one count.
  ClientTally tally(2);
  std::vector<std::optional<ClientTally::Hold>> kept;
  const Step steps[] = {
      {true, 7, true},
      {true, 7, true},
      {true, 7, false, true},   // the third from 7 is refused and logged
      {true, 7, false, false},  // again refused, not logged again
      {true, 8, true},          // another process is not affected
      {true, std::nullopt, true},
      {true, std::nullopt, true},
      {true, std::nullopt, false, true},  // unknown processes share one count
      {false, 7, false, false, 0},        // 7 lets one go ...
      {true, 7, true},                    // ... and may connect again
      {true, 7, false, true},             // refused and logged anew after the release
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const auto& step = steps[i];
    if (!step.admit) {
      // Dropping a hold gives its place back to the tally.
      kept[step.release].reset();
      continue;
    }
    auto admission = tally.admit(step.pid);
    // `first_refusal` is true only for the first refusal of a process since its count last fell,
    // so a refused client is logged once.
    EXPECT_EQ(admission.hold.has_value(), step.admitted) << i;
    EXPECT_EQ(admission.first_refusal, step.first_refusal) << i;
    if (admission.hold) kept.emplace_back(std::move(*admission.hold));
  }
  // Process 7 held two, let one go and took one again, so it holds two.
  EXPECT_EQ(tally.held(7), 2u);
  EXPECT_EQ(tally.held(8), 1u);
  // Clearing the kept holds releases them all, bringing every count back to 0.
  kept.clear();
  EXPECT_EQ(tally.held(7), 0u);
  EXPECT_EQ(tally.held(std::nullopt), 0u);
}

// A client that sends one byte per read, each read taking `step` on a manual
// clock; a read asked to wait less than that times out as the pipe would.
class DripConnection final : public ServerConnection {
 public:
  DripConnection(ManualClock& clock, std::vector<std::pair<std::string, std::chrono::milliseconds>> lines)
      : clock_(clock), lines_(std::move(lines)) {}
  IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
    if (lines_.empty()) return 0;
    auto& [text, step] = lines_.front();
    // A line's step longer than the limit last set makes the read use up the whole limit and time
    // out. `limit_` starts at 0, so a read made before any limit is set always times out.
    if (step > limit_) {
      clock_.advance(limit_);
      return std::unexpected(IoError::with_message(IoErrorKind::TimedOut, "the pipe took too long"));
    }
    clock_.advance(step);
    // Writes only `buffer[0]`, so the server's buffer must not be empty.
    buffer[0] = static_cast<std::uint8_t>(text.front());
    text.erase(0, 1);
    if (text.empty()) lines_.erase(lines_.begin());
    return 1;
  }
  IoResult<void> write_all(std::string_view bytes) override {
    written_.emplace_back(bytes);
    return {};
  }
  PeekState peek() override { return PeekState::Empty; }
  Result<PipeCaller> read_caller() override { return PipeCaller{std::string(kUserSid), 1, false, true}; }
  std::optional<std::string> client_image_path() override { return std::nullopt; }
  void set_read_limit(std::chrono::milliseconds limit) override {
    limit_ = limit;
    limits_.push_back(limit);
  }
  std::optional<std::uint32_t> client_process_id() override { return 7; }

  std::vector<std::string> written_;
  std::vector<std::chrono::milliseconds> limits_;

 private:
  ManualClock& clock_;
  std::vector<std::pair<std::string, std::chrono::milliseconds>> lines_;
  std::chrono::milliseconds limit_{0};
};

TEST(ControlServerTest, EachRequestLineMustArriveWholeWithinTheLimit) {
  FakeCore core;
  ControlChanges changes;
  ManualClock clock;
  const std::string status = R"({"t":"status"})"
                             "\n";  // 15 bytes
  // 7.5 s for each of the first two lines: together longer than the limit,
  // yet each on time, since each line's time starts when it is waited for.
  // The third drips at 1 s a byte and runs out after 10 of its 15 bytes.
  DripConnection client(clock, {{status, 500ms}, {status, 500ms}, {status, 1000ms}});
  auto start = clock.mono_now();
  serve_control_client(client, core, changes, clock, 10s);
  EXPECT_THAT(kinds(client.written_), ElementsAre("status kept", "status kept"));
  // 7.5 s + 7.5 s + 10 s, the third line spending its whole limit.
  EXPECT_EQ(clock.mono_now() - start, 25s);
  // Every read waits for no more than what is left of its line's time.
  ASSERT_FALSE(client.limits_.empty());
  EXPECT_EQ(client.limits_.front(), 10s);
  // The 15th read of the first line comes after 14 × 500 ms = 7 s, which leaves 3 s.
  EXPECT_EQ(client.limits_[14], 2'500ms + 500ms);
  // The second line's first read starts again from the full 10 s.
  EXPECT_EQ(client.limits_[15], 10s);
  EXPECT_EQ(client.limits_.back(), 1s);
  // 15 + 15 + 10 reads: no read is made for the third line's 11th byte.
  EXPECT_EQ(client.limits_.size(), 40u);
}

TEST(ControlServerTest, LinesUpToTheLimitAreRead) {
  FakeCore core;
  ControlChanges changes;
  FakeConnection client;
  // 1024 bytes before the line end is accepted; the `\r` of a CRLF does not count toward the
  // limit.
  client.send(status_line_of_size(1024) + "\r\n");
  client.send(R"({"t":"keep_reachable","on":false})"
              "\n"
              R"({"t":"status"})"
              "\n");
  // One byte over the limit is refused, and the refusal is logged.
  client.send(status_line_of_size(1025) + "\n");
  serve_control_client(client, core, changes);
  EXPECT_THAT(kinds(client.answers()),
              ElementsAre("status kept", "done", "status not kept", "refused a request is at most 1024 bytes"));
  EXPECT_EQ(core.shared_log().count_containing("control: a request refused: a request is at most 1024 bytes"), 1);
}

TEST(ControlServerTest, ALineOverTheLimitEndsTheConnectionAtOnce) {
  FakeCore core;
  ControlChanges changes;
  FakeConnection client;
  // Sent in pieces, and never ended: the reader gives up at the limit plus 2.
  client.send(std::string(600, ' '));
  client.send(std::string(600, ' '));
  client.close();
  serve_control_client(client, core, changes);
  // 1200 bytes without a newline: one refusal, and nothing more is read.
  EXPECT_EQ(client.answers(), std::vector<std::string>{refused("a request is at most 1024 bytes")});
}

TEST(ControlServerTest, ThreeUnreadableLinesGiveThreeAnswersOneLogLineAndAClose) {
  FakeCore core;
  ControlChanges changes;
  FakeConnection client;
  // The fourth line is valid but gets no answer, because the third refusal ends the connection.
  client.send("nonsense\n{\"t\":\"nope\"}\r\n{\"t\":\"status\",\"x\":1}\n{\"t\":\"status\"}\n");
  client.close();
  serve_control_client(client, core, changes);
  EXPECT_THAT(kinds(client.answers()),
              ElementsAre("refused a request that is not JSON (column 2)", "refused a request that is not one we know",
                          "refused a request with a key it does not take"));
  // The three refusals share one log line, written for the first.
  EXPECT_THAT(core.shared_log().lines(),
              ElementsAre("control: a request refused: a request that is not JSON (column 2)"));
}

TEST(ControlServerTest, ACallerThatCannotBeReadIsRefused) {
  FakeCore core;
  ControlChanges changes;
  FakeConnection client;
  client.set_caller(fail("ImpersonateNamedPipeClient failed (0x80070005)"));
  // The third refusal closes the connection, so the fourth status gets no answer.
  client.send("{\"t\":\"status\"}\n{\"t\":\"pair\"}\n{\"t\":\"status\"}\n{\"t\":\"status\"}\n");
  client.close();
  serve_control_client(client, core, changes);
  EXPECT_EQ(client.answers(), std::vector<std::string>(3, refused("who asked could not be read")));
  // The status and the pair are each logged once; the second status is a kind already logged.
  EXPECT_THAT(core.shared_log().lines(),
              ElementsAre("control: status refused: who asked could not be read (ImpersonateNamedPipeClient failed "
                          "(0x80070005))",
                          "control: pair refused: who asked could not be read (ImpersonateNamedPipeClient failed "
                          "(0x80070005))"));
  // An unreadable caller never reaches the core.
  EXPECT_TRUE(core.calls().empty());
}

TEST(ControlServerTest, AFailedReadEndsTheConnectionSilently) {
  FakeCore core;
  ControlChanges changes;
  FakeConnection client;
  // The line has no newline, so it is never complete, and the failed read that follows is neither
  // answered nor logged.
  client.send(R"({"t":"status"})");
  client.fail_reads(IoError::with_message(IoErrorKind::Other, "the other end took nothing"));
  serve_control_client(client, core, changes);
  EXPECT_TRUE(client.answers().empty());
  EXPECT_TRUE(core.shared_log().lines().empty());
}

TEST(ControlServerTest, AWatchAnswersEveryChangeUntilTheClientWrites) {
  FakeCore core;
  ControlChanges changes;
  FakeConnection client;
  client.send("{\"t\":\"watch\"}\n");
  std::thread server([&] { serve_control_client(client, core, changes); });
  // The first answer comes at once, before any change.
  ASSERT_TRUE(wait_for_condition([&] { return client.answer_count() == 1; }, 20s));
  EXPECT_TRUE(core.shared_log().wait_for("control: a watch from user ...-1001 in session 1, the console's user: yes"));
  core.set_keep_reachable(false);
  // A change notified while the watch runs is answered with a new status.
  changes.notify();
  ASSERT_TRUE(wait_for_condition([&] { return client.answer_count() == 2; }, 20s));
  // Any bytes from the client end the watch, and the server returns.
  client.send("x");
  server.join();
  EXPECT_THAT(kinds(client.answers()), ElementsAre("status kept", "status not kept"));
}

TEST(ControlServerTest, WatchAnswersCoalesceUnderRapidChanges) {
  FakeCore core;
  ControlChanges changes;
  FakeConnection client({std::string(host_testing::kOtherSid), 1, false, true});
  client.send("{\"t\":\"watch\"}\n");
  // The first answer goes through; the second blocks in `write_all`, so the test can make changes
  // while it is being written.
  client.hold_writes_from(1);
  std::thread server([&] { serve_control_client(client, core, changes); });
  ASSERT_TRUE(wait_for_condition([&] { return client.answer_count() == 1; }, 20s));
  changes.notify();
  ASSERT_TRUE(wait_for_condition([&] { return client.holding() == 1; }, 20s));
  // Five more changes while the second answer is still being written.
  core.set_keep_reachable(false);
  // The switch changes and five notifies arrive while the second answer is blocked.
  for (int i = 0; i < 5; ++i) changes.notify();
  client.release_writes();
  // The six notifies give one more answer, the third.
  ASSERT_TRUE(wait_for_condition([&] { return client.answer_count() == 3; }, 20s));
  client.close();
  server.join();
  // The second answer was made before the changes; the third holds them all.
  EXPECT_THAT(kinds(client.answers()), ElementsAre("status kept", "status kept", "status not kept"));
  // This caller is not the console's user, and the watch is logged once.
  EXPECT_EQ(core.shared_log().count_containing("the console's user: no"), 1);
}

TEST(ControlServerTest, StatusChangesReachTheWatches) {
  ControlChanges changes;
  std::thread follower;
  {
    StatusWatch watch{StatusSnapshot{}};
    // The follower turns each status touch into a `ControlChanges` notify, until its subscription
    // ends.
    follower =
        std::thread([&changes, rx = watch.subscribe()]() mutable { follow_status_changes(std::move(rx), changes); });
    watch.touch();
    // `wait_past(0, …)` returns a count of changes past 0, so at least one notify came from the
    // touch.
    EXPECT_GE(changes.wait_past(0, 20s), 1u);
  }
  // The watch's sender is gone: the follower ends.
  follower.join();
}

// "Without a limit" is the pipes' longest wait, never an infinite one
// (0xFFFFFFFF would be INFINITE).
TEST(ControlServerTest, TheWaitForAClientIsTheLongestPipeWait) {
  EXPECT_EQ(pipe_wait_ms(kServerConnectWait), 4'294'967'294u);
}

TEST(ControlServerTest, CreationFailureTexts) {
  struct Case {
    IoError error;
    bool live;
    std::string text;
  };
  const Case cases[] = {
      {IoError::from_windows(5), false, "the control pipe is taken by another program"},
      {IoError::from_windows(231), false, "the control pipe is taken by another program"},
      {IoError::from_windows(5), true, "the control pipe could not be made (0x00000005)"},
      {IoError::from_windows(1450), false, "the control pipe could not be made (0x000005aa)"},
      {IoError::with_message(IoErrorKind::PermissionDenied, "no"), false,
       "the control pipe could not be made (permission denied)"},
  };
  for (const auto& c : cases) EXPECT_EQ(pipe_creation_failure_text(c.error, c.live), c.text);
}

// The platform's side of the accept loop, scripted step by step.
class FakeFactory final : public PipeFactory {
 public:
  struct Step {
    // Without an error, `create` makes an `End` that carries this step.
    std::optional<std::uint32_t> create_error;  // else an instance is made
    std::optional<std::string> connect_error;   // else a client connects
    bool thread_starts = true;
    // Keeps the client open after its one status line, so the instance stays busy.
    bool hold_client = false;  // the client stays until a later step closes it
    // Before this step's `create`, wait for the held client and close it.
    bool close_held = false;
  };
  static Step creation_fails(std::uint32_t code) {
    Step s;
    s.create_error = code;
    return s;
  }

  // Hands the loop a connection that the factory can still close.
  class Shared final : public ServerConnection {
   public:
    explicit Shared(std::shared_ptr<FakeConnection> c) : c_(std::move(c)) {}
    IoResult<std::size_t> read(std::span<std::uint8_t> b) override { return c_->read(b); }
    IoResult<void> write_all(std::string_view b) override { return c_->write_all(b); }
    PeekState peek() override { return c_->peek(); }
    Result<PipeCaller> read_caller() override { return c_->read_caller(); }
    std::optional<std::string> client_image_path() override { return c_->client_image_path(); }
    void set_read_limit(std::chrono::milliseconds limit) override { c_->set_read_limit(limit); }
    std::optional<std::uint32_t> client_process_id() override { return c_->client_process_id(); }

   private:
    std::shared_ptr<FakeConnection> c_;
  };

  class End final : public PipeEnd {
   public:
    End(FakeFactory& f, Step step) : factory_(f), step_(std::move(step)) {}
    std::expected<void, std::string> wait_for_client() override {
      if (step_.connect_error) return std::unexpected(*step_.connect_error);
      return {};
    }
    void disconnect() override {
      std::lock_guard lock(factory_.mu_);
      ++factory_.disconnects_;
    }
    std::unique_ptr<ServerConnection> open_connection() override {
      auto c = std::make_shared<FakeConnection>();
      // Each client sends one status line and then, unless held, closes, so its thread ends on its
      // own.
      c->send("{\"t\":\"status\"}\n");
      if (step_.hold_client) {
        std::lock_guard lock(factory_.mu_);
        factory_.held_ = c;
        factory_.cv_.notify_all();
      } else {
        c->close();
      }
      return std::make_unique<Shared>(c);
    }

   private:
    FakeFactory& factory_;
    Step step_;
  };

  explicit FakeFactory(std::vector<Step> steps) : steps_(std::move(steps)) {}
  ~FakeFactory() override {
    // Client threads started by the loop may still be running; they are joined here, before the
    // steps and the held client go away.
    for (auto& t : threads_) t.join();
  }

  IoResult<std::shared_ptr<PipeEnd>> create(bool first) override {
    std::unique_lock lock(mu_);
    // Records whether the loop asked for the first instance, that is, one made while no other
    // instance was open.
    firsts_.push_back(first);
    // Every call takes a step, so the loop must not call `create` once `stopping` is true.
    const Step& step = steps_[next_++];
    if (step.close_held) {
      // Waits for the held client to be stored, so the close cannot come before the client has
      // connected.
      cv_.wait(lock, [&] { return held_ != nullptr; });
      held_->close();
    }
    if (step.create_error) return std::unexpected(IoError::from_windows(*step.create_error));
    return std::make_shared<End>(*this, step);
  }
  IoResult<void> start_client_thread(std::function<void()> body) override {
    std::lock_guard lock(mu_);
    // The step used is the one whose instance just connected, the last one `create` took.
    if (!steps_[next_ - 1].thread_starts)
      return std::unexpected(IoError::with_message(IoErrorKind::Other, "no threads"));
    threads_.emplace_back(std::move(body));
    return {};
  }
  void sleep_before_retry() override {
    std::lock_guard lock(mu_);
    ++sleeps_;
  }
  bool stopping() override {
    std::lock_guard lock(mu_);
    return next_ >= steps_.size();
  }

  std::vector<bool> firsts() const {
    std::lock_guard lock(mu_);
    return firsts_;
  }
  int sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  int disconnects() const {
    std::lock_guard lock(mu_);
    return disconnects_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<FakeConnection> held_;
  std::vector<Step> steps_;
  std::size_t next_ = 0;
  std::vector<bool> firsts_;
  int sleeps_ = 0;
  int disconnects_ = 0;
  std::vector<std::thread> threads_;
};

TEST(ControlServerTest, TheAcceptLoopLogsATakenPipeOnceAndServesAfterIt) {
  auto core = std::make_shared<FakeCore>();
  auto changes = std::make_shared<ControlChanges>();
  {
    auto fails = FakeFactory::creation_fails;
    // The loop sleeps once after each failed creation: four times for four failures.
    FakeFactory factory({fails(5), fails(231), fails(5), {}, fails(1450), {}});
    serve_control_pipe(factory, core, changes);
    // The `{}` steps succeed without sleeping.
    EXPECT_EQ(factory.sleeps(), 4);
  }
  // The three failures in a row with "taken" are logged once; after "serving", a new failure is
  // logged again, and so is the recovery.
  EXPECT_THAT(core->shared_log().lines(),
              ElementsAre("control: the control pipe is taken by another program: trying again every 5 s",
                          "control: serving the control pipe",
                          "control: the control pipe could not be made (0x000005aa): trying again every 5 s",
                          "control: serving the control pipe"));
}

TEST(ControlServerTest, TheAcceptLoopReleasesInstancesItCannotServe) {
  auto core = std::make_shared<FakeCore>();
  auto changes = std::make_shared<ControlChanges>();
  FakeFactory::Step connect_fails;
  connect_fails.connect_error = "ConnectNamedPipe failed (0x800700e8)";
  FakeFactory::Step no_thread;
  no_thread.thread_starts = false;
  {
    FakeFactory factory({connect_fails, no_thread, {}});
    serve_control_pipe(factory, core, changes);
    // Each instance was released before the next was made: each is the first.
    EXPECT_THAT(factory.firsts(), ElementsAre(true, true, true));
    // The failed connect and the thread that did not start each disconnect their instance.
    EXPECT_GE(factory.disconnects(), 2);
  }
  EXPECT_THAT(core->shared_log().lines(),
              ElementsAre("control: serving the control pipe",
                          "control: a client's connect failed (ConnectNamedPipe failed (0x800700e8))",
                          "control: no thread for a client (no threads)"));
}

TEST(ControlServerTest, AllInstancesBusyWaitsForARelease) {
  auto core = std::make_shared<FakeCore>();
  auto changes = std::make_shared<ControlChanges>();
  {
    // One client is served; a second instance is refused as busy while the
    // first lives, which is waited out without a log line.
    FakeFactory::Step held;
    held.hold_client = true;
    FakeFactory::Step busy;
    // 231 is the busy case: a second instance cannot be made while the held client lives. The same
    // step closes the held client before the error is returned.
    busy.create_error = 231;
    busy.close_held = true;
    FakeFactory factory({held, busy, {}});
    serve_control_pipe(factory, core, changes);
    auto firsts = factory.firsts();
    ASSERT_EQ(firsts.size(), 3u);
    EXPECT_TRUE(firsts[0]);
    // The held client's instance is still open when the second is made, so the second is not the
    // first.
    EXPECT_FALSE(firsts[1]);
    // A busy refusal is waited out without the retry sleep.
    EXPECT_EQ(factory.sleeps(), 0);
  }
  // The busy refusal writes no log line.
  EXPECT_EQ(core->shared_log().count_containing("trying again"), 0);
}

}  // namespace
}  // namespace hoplark::host
