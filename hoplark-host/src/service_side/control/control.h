// The control pipe's lines between the tray app or pairing window (clients)
// and the service (server): strict readers and writers of requests and
// answers, the line reader over a pipe, the checks of who may ask for what,
// and the log form of an answer, which never shows a pairing link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "logon/sessions.h"

namespace hoplark::host {

// A request line holds at most this many bytes without its line ending.
constexpr std::size_t kRequestLineLimit = 1024;
// An answer line holds at most this many bytes without its line ending.
constexpr std::size_t kAnswerLineLimit = 262'144;

struct Request {
  struct Status {
    friend bool operator==(const Status&, const Status&) = default;
  };
  struct Watch {
    friend bool operator==(const Watch&, const Watch&) = default;
  };
  struct Pair {
    friend bool operator==(const Pair&, const Pair&) = default;
  };
  struct CancelPair {
    friend bool operator==(const CancelPair&, const CancelPair&) = default;
  };
  struct Remove {
    std::string id;  // the phone's endpoint id text
    friend bool operator==(const Remove&, const Remove&) = default;
  };
  struct Disconnect {
    friend bool operator==(const Disconnect&, const Disconnect&) = default;
  };
  struct KeepReachable {
    bool on = false;
    friend bool operator==(const KeepReachable&, const KeepReachable&) = default;
  };

  std::variant<Status, Watch, Pair, CancelPair, Remove, Disconnect, KeepReachable> value;

  friend bool operator==(const Request&, const Request&) = default;
};

// One phone as a client sees it.
struct PhoneView {
  std::string id;
  std::string name;
  bool mine = false;  // paired by the user who asks
  friend bool operator==(const PhoneView&, const PhoneView&) = default;
};

struct StatusView {
  std::optional<PhoneView> connected;
  bool in_session = false;
  std::vector<PhoneView> phones;
  bool keep_reachable = false;
  bool pairing = false;
  friend bool operator==(const StatusView&, const StatusView&) = default;
};

// The service's last status as a client's UI thread and its watch thread
// share it: empty while the client has none. The lock is held only while the
// value is replaced or copied.
struct StatusSlot {
  std::mutex mu;
  std::optional<StatusView> view;
};

struct Response {
  struct Status {
    StatusView view;
    friend bool operator==(const Status&, const Status&) = default;
  };
  struct Code {
    std::string url;  // the pairing link: it holds the secret
    std::uint64_t expires_in_ms = 0;
    friend bool operator==(const Code&, const Code&) = default;
    // Every holder of the answer wipes the link when it lets go.
    ~Code() { secure_wipe(url); }
  };
  struct Done {
    friend bool operator==(const Done&, const Done&) = default;
  };
  struct Refused {
    std::string reason;
    friend bool operator==(const Refused&, const Refused&) = default;
  };

  std::variant<Status, Code, Done, Refused> value;

  friend bool operator==(const Response&, const Response&) = default;
};

// Lines are compact JSON with "t" first, then one line feed.
std::string encode_request_line(const Request& request);
std::string encode_response_line(const Response& response);
// Strict readers: the error is the refusal text, which never quotes the line.
Result<Request> parse_request_line(std::string_view bytes);
Result<Response> parse_response_line(std::string_view bytes);
// The bytes without one trailing LF and then one trailing CR; "more than one
// line" when an LF is left.
Result<std::string_view> single_line(std::string_view bytes);

// How an interrupted read is reported by a PipeReader (WSAEINTR); the line
// reader simply reads again.
constexpr std::uint32_t kInterruptedCode = 10004;
bool is_interrupted(const IoError& error);

// One connected pipe end, read in pieces.
class PipeReader {
 public:
  virtual ~PipeReader() = default;
  // Reads into `buffer`: the number of bytes read, 0 when the other end is
  // gone, or the pipe's error.
  virtual IoResult<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
};

// Takes one line at a time off a pipe, holding at most the limit plus 2
// bytes. One reader serves one connection for its whole life: bytes after a
// line feed wait for the next call.
class LineReader {
 public:
  struct TooLong {
    friend bool operator==(const TooLong&, const TooLong&) = default;
  };
  struct Closed {
    friend bool operator==(const Closed&, const Closed&) = default;
  };
  // A line without its line feed and carriage return, or why there is none.
  using Outcome = std::variant<std::string, TooLong, Closed, IoError>;

  LineReader(PipeReader& reader, std::size_t limit) : reader_(reader), limit_(limit) {}

  Outcome read_line();

 private:
  static constexpr std::size_t kBlock = 512;
  PipeReader& reader_;
  std::size_t limit_;
  std::string buffer_;
};

// What the control pipe's server knows of whoever sent a request.
struct Asker {
  std::string sid;
  std::uint32_t session_id = 0;
  bool approved = false;      // elevated and a member of Administrators
  bool local_system = false;  // the SID is S-1-5-18
  // The asking process's image in the native device form; read only for a
  // "pair" request from an approved asker.
  std::optional<std::string> image_path;
};

// Nothing when the asker sits at the PC as its signed-in user (or is
// LocalSystem in the console session); else the reason.
std::optional<std::string> console_refusal(const Asker& asker, const ConsoleSession& console);

// Nothing when the request is allowed; else the reason. `own_image_path` is
// this program's image in the native device form; `owner` is the owner of the
// phone a "remove" names, when that phone has one.
std::optional<std::string> request_refusal(const Request& request, const Asker& asker, const ConsoleSession& console,
                                           std::string_view own_image_path,
                                           std::optional<std::string_view> owner = std::nullopt);

// The phone list as the asker sees it: a phone is "mine" only when its owner
// is set, not empty, and the asker's SID exactly. `Phones` is any list of
// records with `id`, `name` and an optional `owner`.
template <class Phones>
std::vector<PhoneView> phone_views(const Phones& phones, std::string_view asker_sid) {
  std::vector<PhoneView> out;
  for (const auto& phone : phones) {
    bool mine = phone.owner && !phone.owner->empty() && *phone.owner == asker_sid;
    out.push_back(PhoneView{phone.id, phone.name, mine});
  }
  return out;
}

// Why a client could not talk to the service.
struct ClientError {
  enum class Kind { NotRunning, NotTheService, Failed };
  Kind kind = Kind::NotRunning;
  std::optional<IoError> error;  // for Kind::Failed

  static ClientError not_running() { return {Kind::NotRunning, std::nullopt}; }
  static ClientError not_the_service() { return {Kind::NotTheService, std::nullopt}; }
  static ClientError failed(IoError e) { return {Kind::Failed, std::move(e)}; }

  // The text shown to the user.
  std::string to_string() const;
};

// The forms written into log lines. A Code answer shows "<pairing link>" in
// place of its link.
std::string log_text(const PhoneView& phone);
std::string log_text(const StatusView& status);
std::string log_text(const Response& response);

}  // namespace hoplark::host
