// The service's side of a helper pipe for tests (Linux): writes helper lines
// into its end of the socket and gathers the helper's frames on a thread of
// its own, so a test waits for a frame or a log line without sleeping.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pipes/posix/socket_pipe.h"
#include "process_engine/helper_process.h"
#include "wire/helper.h"

namespace hoplark::host::host_testing {

class HelperServiceEnd {
 public:
  // The service's end of an in-process socket pair: `fd` is taken.
  explicit HelperServiceEnd(int fd)
      : pipe_(std::make_shared<SocketPipe>(fd)),
        send_([fd](const wire::ToHelper& msg) { return send_all(fd, msg.to_line().view()); }),
        send_raw_([fd](std::string_view bytes) { return send_all(fd, bytes); }),
        close_writing_([fd] { ::shutdown(fd, SHUT_WR); }) {
    start(std::make_unique<SocketReader>(pipe_));
  }
  // The service's end of a started helper process.
  explicit HelperServiceEnd(HelperProcess& helper)
      : helper_(&helper), send_([&helper](const wire::ToHelper& msg) { return helper.send(msg).has_value(); }) {
    start(helper.take_reader());
  }
  ~HelperServiceEnd() {
    if (pipe_) disconnect_pipe(*pipe_);
    // A helper still running is ended, which ends its pipe and the reading.
    if (helper_) helper_->stop(std::chrono::seconds(0));
    if (thread_.joinable()) thread_.join();
  }
  HelperServiceEnd(const HelperServiceEnd&) = delete;
  HelperServiceEnd& operator=(const HelperServiceEnd&) = delete;

  bool send(const wire::ToHelper& msg) { return send_(msg); }
  // Raw bytes, to an in-process helper only.
  bool send_raw(std::string_view bytes) { return send_raw_ && send_raw_(bytes); }
  // The service's lines end here (in-process only).
  void close_writing() {
    if (close_writing_) close_writing_();
  }

  // Waits until `pred` holds over the messages so far (checked under the
  // lock after every change); false when the limit passed or the stream
  // ended first without it.
  bool wait_until(const std::function<bool(const std::vector<wire::FromHelper>&)>& pred,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(messages_) || ended_; }) && pred(messages_);
  }
  bool wait_for_log(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return wait_until([&](const auto& m) { return has_log(m, text); }, limit);
  }
  bool wait_ended(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return ended_; });
  }
  std::vector<wire::FromHelper> messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  std::string read_error() {
    std::lock_guard lock(mu_);
    return error_;
  }

  static bool has_log(const std::vector<wire::FromHelper>& m, const std::string& text) {
    for (const auto& x : m) {
      if (auto* log = std::get_if<wire::FromHelper::Log>(&x.value); log && log->s == text) return true;
    }
    return false;
  }
  template <class T>
  static std::size_t count(const std::vector<wire::FromHelper>& m) {
    std::size_t n = 0;
    for (const auto& x : m) n += std::holds_alternative<T>(x.value) ? 1 : 0;
    return n;
  }
  static std::vector<std::string> logs(const std::vector<wire::FromHelper>& m) {
    std::vector<std::string> out;
    for (const auto& x : m) {
      if (auto* log = std::get_if<wire::FromHelper::Log>(&x.value)) out.push_back(log->s);
    }
    return out;
  }

 private:
  static bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void start(std::unique_ptr<ByteReader> reader) {
    thread_ = std::thread([this, reader = std::move(reader)] { run(*reader); });
  }

  void run(ByteReader& in) {
    wire::FromHelperReader reader;
    std::vector<std::uint8_t> buf(65'536);
    for (;;) {
      auto n = in.read(buf);
      std::lock_guard lock(mu_);
      if (!n || *n == 0) break;
      auto got = reader.push(std::span(buf.data(), *n));
      if (!got) {
        error_ = got.error().to_string();
        break;
      }
      for (auto& m : *got) messages_.push_back(std::move(m));
      cv_.notify_all();
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  std::shared_ptr<SocketPipe> pipe_;
  HelperProcess* helper_ = nullptr;
  std::function<bool(const wire::ToHelper&)> send_;
  std::function<bool(std::string_view)> send_raw_;
  std::function<void()> close_writing_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<wire::FromHelper> messages_;
  std::string error_;
  bool ended_ = false;
};

}  // namespace hoplark::host::host_testing
