// Failures as values: an error is a context text with an optional cause, and
// prints as its whole chain joined by ": ". No exception crosses our APIs.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace hoplark {

// What callers decide by when a file, store or pipe operation fails.
enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidInput,
  InvalidData,
  BrokenPipe,
  TimedOut,
  WriteZero,
  Interrupted,
  UnexpectedEof,
  Other,
  Uncategorized,
};

// The description that log lines print for a kind ("entity not found", ...).
std::string_view describe(IoErrorKind kind);

// The kind's name as one word in upper camel case ("BrokenPipe").
std::string_view kind_name(IoErrorKind kind);

// The kind of a Windows error code; codes without a kind of their own
// (sharing and lock violations among them) are Uncategorized.
IoErrorKind io_kind_of_windows_code(std::uint32_t code);

// "0x" and eight lower-case hexadecimal digits: 0x800706ba.
std::string hex_code(std::uint32_t code);

// The error of every file, store and pipe operation: a kind and either a
// Windows error code or a message text.
class IoError {
 public:
  static IoError from_windows(std::uint32_t code);
  static IoError with_message(IoErrorKind kind, std::string message);
  // POSIX stand-ins report errno through this; the kind follows errno's meaning.
  static IoError from_errno(int err);

  IoErrorKind kind() const { return kind_; }
  std::optional<std::uint32_t> windows_code() const { return code_; }
  const std::string& message() const { return message_; }

  // The system's text for a Windows code, else the message.
  std::string to_string() const;

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoErrorKind kind_ = IoErrorKind::Other;
  std::optional<std::uint32_t> code_;
  std::string message_;
};

// True exactly for Windows errors 32 (sharing violation) and 33 (lock violation).
bool is_sharing_violation(const IoError& error);

template <class T>
using IoResult = std::expected<T, IoError>;

// A context text with an optional cause: another Error, an IoError, or a
// Windows/HRESULT code.
class Error {
 public:
  explicit Error(std::string context) : context_(std::move(context)) {}
  Error(std::string context, Error cause);
  Error(std::string context, IoError cause);
  explicit Error(IoError cause);
  // "Call" and its code: "CreateFileW failed: 0x80070005".
  static Error windows(std::string_view call, std::uint32_t code);

  const std::string& context() const { return context_; }
  const Error* cause() const { return cause_.get(); }
  // The IoError at the end of the chain, when there is one.
  const IoError* io() const;
  std::optional<std::uint32_t> code() const { return code_; }

  std::string to_string() const;

 private:
  std::string context_;
  std::shared_ptr<const Error> cause_;
  std::optional<IoError> io_;
  std::optional<std::uint32_t> code_;
};

// Prints the chain (what test failures and diagnostics show).
std::ostream& operator<<(std::ostream& out, const Error& error);

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string context) {
  return std::unexpected(Error(std::move(context)));
}
inline std::unexpected<Error> fail(std::string context, Error cause) {
  return std::unexpected(Error(std::move(context), std::move(cause)));
}
inline std::unexpected<Error> fail(std::string context, IoError cause) {
  return std::unexpected(Error(std::move(context), std::move(cause)));
}

// The HRESULT of a Windows error: 0x8007xxxx for a positive code, the value
// itself when it already is one, 0 for none.
std::uint32_t hresult_from_windows_error(std::uint32_t error);

// The system's message for a Windows error code (platform code provides it).
std::string windows_error_message(std::uint32_t code);

}  // namespace hoplark
