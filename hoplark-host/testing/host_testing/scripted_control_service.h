// The service's end of the control pipe as a client's tests script it: every
// connection answers each request with the next answer scripted for the
// request's kind, and records what was asked. A watch gets all its scripted
// statuses, then the pipe closes.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "control/control_client.h"
#include "control/control_core.h"
#include "pairing/pair_steps.h"

namespace hoplark::host::host_testing {

class ScriptedControlService {
 public:
  // An answer, a failed read, or the pipe closing without an answer.
  struct Closed {};
  using Answer = std::variant<Response, IoError, Closed>;

  void answer(std::string kind, Answer a) {
    std::lock_guard lock(s_->mu);
    s_->answers[std::move(kind)].push_back(std::move(a));
  }
  // The next connection fails to open with this Windows error (2: no service).
  void fail_next_open(std::uint32_t code) {
    std::lock_guard lock(s_->mu);
    s_->open_failures.push_back(code);
  }
  // Every request's kind, in order, over all connections.
  std::vector<std::string> asked() const {
    std::lock_guard lock(s_->mu);
    return s_->asked;
  }
  int connections() const {
    std::lock_guard lock(s_->mu);
    return s_->connections;
  }

  ControlConnector connector() const {
    auto s = s_;
    return [s] {
      System system(s);
      return ControlClient::connect(system, "pipe");
    };
  }

  static Response status(StatusView view) { return Response{Response::Status{std::move(view)}}; }
  static Response code(std::string url, std::uint64_t ms) { return Response{Response::Code{std::move(url), ms}}; }
  static Response done() { return Response{Response::Done{}}; }
  static Response refused(std::string reason) { return Response{Response::Refused{std::move(reason)}}; }

 private:
  struct State {
    std::mutex mu;
    std::map<std::string, std::deque<Answer>> answers;
    std::deque<std::uint32_t> open_failures;
    std::vector<std::string> asked;
    int connections = 0;
  };

  class Pipe final : public ClientPipe {
   public:
    explicit Pipe(std::shared_ptr<State> s) : s_(std::move(s)) {}
    IoResult<std::uint32_t> server_process_id() override { return 40; }
    IoResult<void> make_reader_and_writer() override { return {}; }
    IoResult<void> drop_read_limit() override { return {}; }
    IoResult<void> write_all(std::string_view bytes) override {
      auto line = single_line(bytes);
      auto request = parse_request_line(line ? *line : bytes);
      if (!request) return std::unexpected(IoError::with_message(IoErrorKind::InvalidData, "not a request"));
      std::string kind(request_kind_name(*request));
      std::lock_guard lock(s_->mu);
      s_->asked.push_back(kind);
      auto& queue = s_->answers[kind];
      // A watch takes every status scripted for it; the pipe then closes.
      do {
        if (queue.empty()) {
          ending_ = Closed{};
          break;
        }
        Answer a = std::move(queue.front());
        queue.pop_front();
        if (auto* r = std::get_if<Response>(&a)) {
          pending_ += encode_response_line(*r);
        } else {
          ending_ = std::move(a);
          break;
        }
      } while (kind == "watch");
      return {};
    }
    IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
      if (!pending_.empty()) {
        std::size_t n = std::min(buffer.size(), pending_.size());
        std::copy_n(pending_.data(), n, buffer.data());
        pending_.erase(0, n);
        return n;
      }
      if (ending_) {
        if (auto* e = std::get_if<IoError>(&*ending_)) return std::unexpected(*e);
      }
      return 0;
    }

   private:
    std::shared_ptr<State> s_;
    std::string pending_;
    std::optional<Answer> ending_;
  };

  class System final : public ClientSystem {
   public:
    explicit System(std::shared_ptr<State> s) : s_(std::move(s)) {}
    bool running_as_system() override { return false; }
    IoResult<std::unique_ptr<ClientPipe>> open(std::string_view) override {
      std::lock_guard lock(s_->mu);
      if (!s_->open_failures.empty()) {
        auto code = s_->open_failures.front();
        s_->open_failures.pop_front();
        return std::unexpected(IoError::from_windows(code));
      }
      ++s_->connections;
      return std::make_unique<Pipe>(s_);
    }
    void wait_for_free_instance(std::string_view, std::chrono::milliseconds) override {}
    std::optional<std::uint32_t> service_process_id() override { return 40; }

   private:
    std::shared_ptr<State> s_;
  };

  std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace hoplark::host::host_testing
