// The control pipe's server and client over real named pipes, in one
// process: the server answers from a scripted core, and the client's check of
// the server's process is pointed at this process (or at another id).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <thread>

#include "base/win/handles.h"
#include "base_testing/condition.h"
#include "control/control_client.h"
#include "control/control_server.h"
#include "control/win/control_client.h"
#include "control/win/control_server.h"
#include "elevation/win/elevation.h"
#include "host_testing/control_fakes.h"
#include "logon/win/desktop.h"
#include "pipes/win/named_pipe.h"
#include "pipes/win/pipe_client.h"

namespace hoplark::host::win {
namespace {

using hoplark::base_testing::wait_for_condition;
using hoplark::win::OwnedHandle;
using hoplark::win::wide_of;
using host_testing::FakeCore;
using namespace std::chrono_literals;

std::string own_sid() {
  HANDLE raw = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw);
  OwnedHandle token(raw);
  return token_user_sid(raw).value_or("");
}

std::uint32_t own_session() {
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  return session;
}

std::string unique_pipe_name() {
  static std::atomic<int> counter{0};
  return fmt::format(R"(\\.\pipe\Hoplark.Control.test-{}-{})", GetCurrentProcessId(), counter++);
}

// The server on a pipe of its own, answering for this process's user as the
// console's user; it stops when the test ends. Every client of these tests
// is this one process, so tests that need more of its connections than a
// client may hold raise `per_client`.
class ServedPipe {
 public:
  explicit ServedPipe(std::chrono::nanoseconds connect_wait = kServerConnectWait,
                      std::chrono::nanoseconds line_limit = kServerReadLimit,
                      std::uint32_t per_client = kConnectionsPerClient)
      : name(unique_pipe_name()),
        core(std::make_shared<FakeCore>()),
        connect_wait_(connect_wait),
        line_limit_(line_limit),
        per_client_(per_client) {
    core->set_console(ConsoleSession{ConsoleUser::signed_in(own_sid()), own_session(), 1});
    core->set_phones({Phone{"phone-one-id", "One", 1, own_sid()}});
  }
  ~ServedPipe() {
    SetEvent(stop_.get());
    if (server_.joinable()) server_.join();
  }

  void start() {
    auto changes = std::make_shared<ControlChanges>();
    std::thread([changes, rx = core->subscribe_status()]() mutable {
      follow_status_changes(std::move(rx), *changes);
    }).detach();
    server_ = std::thread([this, changes] {
      serve_control_pipe(name, std::string(kControlPipeSddl), core, changes, stop_.get(), connect_wait_, line_limit_,
                         per_client_);
    });
  }

  // Starts the server and waits until its first instance is there.
  bool start_serving() {
    start();
    return wait_for_condition([&] { return core->shared_log().count_containing("serving") > 0; }, 30s);
  }

  std::expected<ControlClient, ClientError> connect(std::optional<std::uint32_t> service_pid = GetCurrentProcessId()) {
    WindowsClientSystem system([service_pid] { return service_pid; });
    return ControlClient::connect(system, name);
  }

  std::string name;
  std::shared_ptr<FakeCore> core;

 private:
  std::chrono::nanoseconds connect_wait_;
  std::chrono::nanoseconds line_limit_;
  std::uint32_t per_client_;
  OwnedHandle stop_{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  std::thread server_;
};

// A server end made by the pipe kit as the control server makes its instances.
std::shared_ptr<NamedPipe> control_server_end(const std::string& name) {
  auto pipe = create_pipe_server(name, kControlPipeSddl, true, kControlPipeInstances, kControlPipeBuffer);
  EXPECT_TRUE(pipe) << pipe.error().to_string();
  return pipe ? *pipe : nullptr;
}

// A client end opened by hand, read and written synchronously.
class RawClient {
 public:
  explicit RawClient(const std::string& name)
      : handle_(CreateFileW(wide_of(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr)),
        error_(handle_.valid() ? 0 : GetLastError()) {}
  bool valid() const { return handle_.valid(); }
  DWORD error() const { return error_; }
  bool write(std::string_view bytes) {
    DWORD put = 0;
    return WriteFile(handle_.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr) &&
           put == bytes.size();
  }
  // One line, or none once the server closed the pipe.
  std::optional<std::string> read_line() {
    for (;;) {
      auto lf = buffer_.find('\n');
      if (lf != std::string::npos) {
        auto line = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 1);
        return line;
      }
      char block[512];
      DWORD got = 0;
      if (!ReadFile(handle_.get(), block, sizeof block, &got, nullptr) || got == 0) return std::nullopt;
      buffer_.append(block, got);
    }
  }
  void close() { handle_.reset(); }

 private:
  OwnedHandle handle_;
  DWORD error_;
  std::string buffer_;
};

bool is_status(const std::optional<std::string>& line) {
  return line && parse_response_line(*line) &&
         std::holds_alternative<Response::Status>(parse_response_line(*line)->value);
}

TEST(ControlPipeTest, AClientGetsTheStatusAndFollowsAWatch) {
  ServedPipe served;
  ASSERT_TRUE(served.start_serving());
  auto client = served.connect();
  ASSERT_TRUE(client) << client.error().to_string();
  auto status = client->request(Request{Request::Status{}});
  ASSERT_TRUE(status) << status.error().to_string();
  // The caller was read from its token: this process's user in its session.
  StatusView want{std::nullopt, false, {PhoneView{"phone-one-id", "One", true}}, true, false};
  EXPECT_EQ(*status, Response{Response::Status{want}});
  auto done = client->request(Request{Request::Disconnect{}});
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(*done, Response{Response::Done{}});

  // The watch runs until the process ends: only the service ends a watch.
  auto watcher = served.connect();
  ASSERT_TRUE(watcher) << watcher.error().to_string();
  auto slot = std::make_shared<StatusSlot>();
  auto told = std::make_shared<std::atomic<int>>(0);
  std::thread([w = std::move(*watcher), slot, told]() mutable {
    ControlClient::watch(std::move(w), *slot, [told] { ++*told; });
  }).detach();
  ASSERT_TRUE(wait_for_condition([&] { return *told >= 1; }, 30s));
  served.core->set_keep_reachable(false);
  served.core->publish();
  ASSERT_TRUE(wait_for_condition(
      [&] {
        std::lock_guard lock(slot->mu);
        return slot->view && !slot->view->keep_reachable;
      },
      30s));
  EXPECT_TRUE(served.core->shared_log().wait_for("control: a watch from "));
}

TEST(ControlPipeTest, AnIdleClientIsDisconnected) {
  ServedPipe served;
  ASSERT_TRUE(served.start_serving());
  RawClient idle(served.name);
  ASSERT_TRUE(idle.valid()) << idle.error();
  // Nothing is sent: the server's read limit ends the connection.
  EXPECT_FALSE(idle.read_line());
}

// Opens a client end, waiting for a listening instance when all are busy.
std::unique_ptr<RawClient> open_raw(const std::string& name) {
  std::unique_ptr<RawClient> c;
  wait_for_condition(
      [&] {
        c = std::make_unique<RawClient>(name);
        if (!c->valid()) WaitNamedPipeW(wide_of(name).c_str(), 200);
        return c->valid();
      },
      30s);
  return c;
}

TEST(ControlPipeTest, OneProcessHoldsAtMostItsShareAndTheTrayStillGetsIn) {
  ServedPipe served;
  ASSERT_TRUE(served.start_serving());
  std::vector<std::unique_ptr<RawClient>> watches;
  for (std::uint32_t i = 0; i < kConnectionsPerClient; ++i) {
    auto c = open_raw(served.name);
    ASSERT_TRUE(c->valid()) << c->error();
    ASSERT_TRUE(c->write("{\"t\":\"watch\"}\n"));
    ASSERT_TRUE(is_status(c->read_line()));
    watches.push_back(std::move(c));
  }
  // One more from the same process is closed without an answer, however
  // often it tries; the pipe keeps instances for other programs.
  for (int i = 0; i < 3; ++i) {
    auto extra = open_raw(served.name);
    ASSERT_TRUE(extra->valid()) << extra->error();
    extra->write("{\"t\":\"status\"}\n");
    EXPECT_FALSE(extra->read_line());
  }
  EXPECT_EQ(served.core->shared_log().count_containing("connections already"), 1);
  // Once one of its connections ends, the process is served again.
  watches.front()->close();
  ASSERT_TRUE(wait_for_condition(
      [&] {
        auto again = open_raw(served.name);
        return again->valid() && again->write("{\"t\":\"status\"}\n") && is_status(again->read_line());
      },
      30s));
}

TEST(ControlPipeTest, AClientThatDripsALineIsCutOffAtTheLinesLimit) {
  ServedPipe served(kServerConnectWait, 1s);
  ASSERT_TRUE(served.start_serving());
  auto drip = open_raw(served.name);
  ASSERT_TRUE(drip->valid()) << drip->error();
  // A byte every 100 ms never lets a single read wait long, yet the line as
  // a whole runs out: the server closes long before the 300 bytes are sent.
  std::string line = R"({"t":"status"})";
  line.append(300, ' ');
  int sent = 0;
  for (char byte : line) {
    if (!drip->write(std::string_view(&byte, 1))) break;
    ++sent;
    Sleep(100);
  }
  EXPECT_LT(sent, static_cast<int>(line.size()));
  EXPECT_FALSE(drip->read_line());
}

TEST(ControlPipeTest, ANinthClientGetsThroughOnceAnotherLeaves) {
  ServedPipe served(kServerConnectWait, kServerReadLimit, kControlPipeInstances);
  ASSERT_TRUE(served.start_serving());
  std::vector<std::unique_ptr<RawClient>> watches;
  for (int i = 0; i < 8; ++i) {
    std::unique_ptr<RawClient> c;
    // An instance may not be listening yet right after the last one connected.
    ASSERT_TRUE(wait_for_condition(
        [&] {
          c = std::make_unique<RawClient>(served.name);
          if (!c->valid()) WaitNamedPipeW(wide_of(served.name).c_str(), 200);
          return c->valid();
        },
        30s));
    ASSERT_TRUE(c->write("{\"t\":\"watch\"}\n"));
    ASSERT_TRUE(is_status(c->read_line()));
    watches.push_back(std::move(c));
  }
  RawClient ninth(served.name);
  EXPECT_FALSE(ninth.valid());
  EXPECT_EQ(ninth.error(), DWORD{ERROR_PIPE_BUSY});
  watches.front()->close();
  auto client = served.connect();
  ASSERT_TRUE(client) << client.error().to_string();
  EXPECT_TRUE(client->request(Request{Request::Status{}}));
  // A watching client that writes anything ends its watch.
  ASSERT_TRUE(watches.back()->write("x"));
  EXPECT_FALSE(watches.back()->read_line());
}

TEST(ControlPipeTest, WithoutTheServiceTheClientSaysWhy) {
  ServedPipe served;
  // Nobody serves the pipe yet.
  auto absent = served.connect();
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().to_string(), "the Hoplark service is not running");
  ASSERT_TRUE(served.start_serving());
  auto stopped = served.connect(0);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().to_string(), "the Hoplark service is not running");
}

TEST(ControlPipeTest, APipeMadeFirstByAnotherProgramIsRefusedAndWaitedOut) {
  ServedPipe served;
  OwnedHandle rogue(CreateNamedPipeW(wide_of(served.name).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                     PIPE_TYPE_BYTE, 1, 512, 512, 0, nullptr));
  ASSERT_TRUE(rogue.valid());
  served.start();
  auto& log = served.core->shared_log();
  ASSERT_TRUE(log.wait_for("control: the control pipe is taken by another program: trying again every 5 s", 1, 30s))
      << log.all();
  // The service is another process than the one serving the pipe.
  auto refused = served.connect(GetCurrentProcessId() + 4);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "the control pipe is served by a process that is not the Hoplark service");
  rogue.reset();
  ASSERT_TRUE(log.wait_for("control: serving the control pipe", 1, 30s)) << log.all();
  EXPECT_EQ(log.count_containing("taken by another program"), 1);
  auto client = served.connect();
  ASSERT_TRUE(client) << client.error().to_string();
}

TEST(ControlPipeTest, AConnectionTimesOutAndReadsAClosedPipeAsTheEnd) {
  auto name = unique_pipe_name();
  auto server = control_server_end(name);
  ASSERT_TRUE(server);
  RawClient client(name);
  ASSERT_TRUE(client.valid()) << client.error();
  ASSERT_TRUE(wait_for_pipe_client(*server, 30s, std::nullopt));
  auto connection = open_control_connection(server, 200ms, 200ms);
  ASSERT_TRUE(connection);

  std::uint8_t buffer[64];
  auto idle = connection->read(buffer);
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().kind(), IoErrorKind::TimedOut);
  EXPECT_EQ(idle.error().message(), "the other end took nothing");
  // A time-out leaves the pipe usable.
  ASSERT_TRUE(client.write("{\"t\":\"status\"}\n"));
  auto got = connection->read(buffer);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_GT(*got, 0u);

  // Once the server let the client go, a read is the end of the stream and
  // a write fails for good.
  disconnect_pipe(*server);
  auto end = connection->read(buffer);
  ASSERT_TRUE(end) << end.error().to_string();
  EXPECT_EQ(*end, 0u);
  EXPECT_EQ(connection->peek(), PeekState::Gone);
  auto written = connection->write_all("{}\n");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), IoErrorKind::BrokenPipe);
  EXPECT_EQ(written.error().message(), "the pipe was closed");
  auto again = connection->write_all("{}\n");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "an earlier write to the pipe failed");
}

TEST(ControlPipeTest, AnUnansweredRequestTimesOutAndAServerThatLeavesEndsTheWatch) {
  auto own_pid = [] { return std::optional<std::uint32_t>(GetCurrentProcessId()); };
  {
    auto name = unique_pipe_name();
    auto silent = control_server_end(name);
    ASSERT_TRUE(silent);
    WindowsClientSystem system(own_pid, 200ms);
    auto client = ControlClient::connect(system, name);
    ASSERT_TRUE(client) << client.error().to_string();
    auto unanswered = client->request(Request{Request::Status{}});
    ASSERT_FALSE(unanswered);
    EXPECT_EQ(unanswered.error().kind(), IoErrorKind::TimedOut);
    EXPECT_EQ(unanswered.error().message(), "the other end took nothing");
    // What the service's tray writes after "the service's pipe ended".
    EXPECT_EQ(describe(unanswered.error().kind()), "timed out");
  }

  auto name = unique_pipe_name();
  auto server = control_server_end(name);
  ASSERT_TRUE(server);
  WindowsClientSystem system(own_pid);
  auto client = ControlClient::connect(system, name);
  ASSERT_TRUE(client) << client.error().to_string();
  // The server takes the watch request, then lets the client go.
  std::thread leaving([server] {
    if (!wait_for_pipe_client(*server, 30s, std::nullopt)) return;
    auto reader = win::PipeReader::make(server);
    if (!reader) return;
    std::string seen;
    std::uint8_t block[256];
    while (seen.find('\n') == std::string::npos) {
      auto n = (*reader)->read(block);
      if (!n || *n == 0) break;
      seen.append(reinterpret_cast<const char*>(block), *n);
    }
    disconnect_pipe(*server);
  });
  StatusSlot slot;
  auto ended = ControlClient::watch(std::move(*client), slot, [] {});
  leaving.join();
  EXPECT_EQ(ended.kind(), IoErrorKind::UnexpectedEof) << ended.to_string();
  EXPECT_EQ(ended.message(), "the service closed the pipe");
}

// The accept loop's wait for a client ends (the service's after the kit's
// longest wait); a wait that ran out is logged and the loop serves on.
TEST(ControlPipeTest, AConnectWaitThatRunsOutIsLoggedAndTheLoopServesOn) {
  ServedPipe served(300ms);
  ASSERT_TRUE(served.start_serving());
  auto& log = served.core->shared_log();
  ASSERT_TRUE(log.wait_for("control: a client's connect failed (it did not open its pipe within 300 ms)", 1, 30s))
      << log.all();
  // A client may meet the moment between two instances: it tries again.
  ASSERT_TRUE(wait_for_condition(
      [&] {
        auto client = served.connect();
        return client && client->request(Request{Request::Status{}}).has_value();
      },
      30s));
  EXPECT_EQ(log.count_containing("control: serving the control pipe"), 1);
}

TEST(ControlPipeTest, TheCallerIsReadFromItsToken) {
  auto name = wide_of(unique_pipe_name());
  OwnedHandle server(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 512, 512, 0, nullptr));
  ASSERT_TRUE(server.valid());
  OwnedHandle client(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
  ASSERT_TRUE(client.valid());
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(client.get(), "x", 1, &n, nullptr));
  char byte = 0;
  ASSERT_TRUE(ReadFile(server.get(), &byte, 1, &n, nullptr));
  auto caller = as_pipe_client(server.get());
  ASSERT_TRUE(caller) << caller.error();
  EXPECT_FALSE(acting_as_pipe_client());
  EXPECT_EQ(caller->user_sid, own_sid());
  EXPECT_EQ(caller->session_id, own_session());
  auto elevated = token_is_elevated(GetCurrentProcess());
  ASSERT_TRUE(elevated);
  EXPECT_EQ(caller->elevated, *elevated);
}

}  // namespace
}  // namespace hoplark::host::win
