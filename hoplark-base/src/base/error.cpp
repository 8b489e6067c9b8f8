/*
 * Gives I/O error kinds their text and names, maps Windows codes and errno values to kinds, and
 * builds the chain of context that Error keeps. Each Error link holds its context, optionally an
 * IoError or a Windows code, and a shared cause; io() and to_string() both walk that chain from
 * the outermost link inward.
 */
#include "base/error.h"

#include <ostream>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace hoplark {

std::string_view describe(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound:
      return "entity not found";
    case IoErrorKind::PermissionDenied:
      return "permission denied";
    case IoErrorKind::AlreadyExists:
      return "entity already exists";
    case IoErrorKind::InvalidInput:
      return "invalid input parameter";
    case IoErrorKind::InvalidData:
      return "invalid data";
    case IoErrorKind::BrokenPipe:
      return "broken pipe";
    case IoErrorKind::TimedOut:
      return "timed out";
    case IoErrorKind::WriteZero:
      return "write zero";
    case IoErrorKind::Interrupted:
      return "operation interrupted";
    case IoErrorKind::UnexpectedEof:
      return "unexpected end of file";
    case IoErrorKind::Other:
      return "other error";
    case IoErrorKind::Uncategorized:
      return "uncategorized error";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer; it gets
  // the Other text.
  return "other error";
}

std::string_view kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound:
      return "NotFound";
    case IoErrorKind::PermissionDenied:
      return "PermissionDenied";
    case IoErrorKind::AlreadyExists:
      return "AlreadyExists";
    case IoErrorKind::InvalidInput:
      return "InvalidInput";
    case IoErrorKind::InvalidData:
      return "InvalidData";
    case IoErrorKind::BrokenPipe:
      return "BrokenPipe";
    case IoErrorKind::TimedOut:
      return "TimedOut";
    case IoErrorKind::WriteZero:
      return "WriteZero";
    case IoErrorKind::Interrupted:
      return "Interrupted";
    case IoErrorKind::UnexpectedEof:
      return "UnexpectedEof";
    case IoErrorKind::Other:
      return "Other";
    case IoErrorKind::Uncategorized:
      return "Uncategorized";
  }
  // The same fallback as describe for a value outside the enumerators.
  return "Other";
}

IoErrorKind io_kind_of_windows_code(std::uint32_t code) {
  switch (code) {
    case 2:
    case 3:
    case 15:
    case 53:
    case 67:
      return IoErrorKind::NotFound;
    case 5:
      return IoErrorKind::PermissionDenied;
    case 80:
    case 183:
      return IoErrorKind::AlreadyExists;
    // Any code not listed here is Uncategorized, not Other.
    default:
      return IoErrorKind::Uncategorized;
  }
}

std::string hex_code(std::uint32_t code) {
  return fmt::format("0x{:08x}", code);
}

IoError IoError::from_windows(std::uint32_t code) {
  IoError e;
  e.kind_ = io_kind_of_windows_code(code);
  e.code_ = code;
  return e;
}

IoError IoError::with_message(IoErrorKind kind, std::string message) {
  IoError e;
  e.kind_ = kind;
  e.message_ = std::move(message);
  return e;
}

IoError IoError::from_errno(int err) {
  IoErrorKind kind = IoErrorKind::Uncategorized;
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      kind = IoErrorKind::NotFound;
      break;
    case EACCES:
    case EPERM:
      kind = IoErrorKind::PermissionDenied;
      break;
    case EEXIST:
      kind = IoErrorKind::AlreadyExists;
      break;
    case EINVAL:
      kind = IoErrorKind::InvalidInput;
      break;
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
      kind = IoErrorKind::BrokenPipe;
      break;
    case ETIMEDOUT:
    // A would-block result is grouped with a timeout.
    case EAGAIN:
      kind = IoErrorKind::TimedOut;
      break;
    case EINTR:
      kind = IoErrorKind::Interrupted;
      break;
    default:
      break;
  }
  // The errno text becomes the message, and with no Windows code set, to_string returns exactly
  // this message.
  return with_message(kind, fmt::format("{} (os error {})", std::strerror(err), err));
}

std::string IoError::to_string() const {
  // A Windows code takes precedence: the system's message for it plus the decimal code form the
  // text, and any message is ignored.
  if (code_) return fmt::format("{} (os error {})", windows_error_message(*code_), *code_);
  return message_;
}

bool is_sharing_violation(const IoError& error) {
  auto code = error.windows_code();
  return code && (*code == 32 || *code == 33);
}

Error::Error(std::string context, Error cause)
    : context_(std::move(context)), cause_(std::make_shared<const Error>(std::move(cause))) {}

Error::Error(std::string context, IoError cause) : context_(std::move(context)), io_(std::move(cause)) {}

Error::Error(IoError cause) : io_(std::move(cause)) {}

Error Error::windows(std::string_view call, std::uint32_t code) {
  Error e(fmt::format("{} failed", call));
  e.code_ = code;
  return e;
}

const IoError* Error::io() const {
  // Returns the first IoError met from this link down through its causes, so an outer one hides
  // any deeper one.
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->io_) return &*e->io_;
  }
  return nullptr;
}

std::string Error::to_string() const {
  std::string out;
  auto add = [&out](std::string_view part) {
    // Empty parts are skipped so no stray separators appear; context "open config" over an IoError
    // reading "access denied" gives "open config: access denied".
    if (part.empty()) return;
    if (!out.empty()) out += ": ";
    out += part;
  };
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    add(e->context_);
    if (e->io_) add(e->io_->to_string());
    // A code from Error::windows follows its context as eight hexadecimal digits, as in "ReadFile
    // failed: 0x00000005".
    if (e->code_) add(hex_code(*e->code_));
  }
  return out;
}

std::ostream& operator<<(std::ostream& out, const Error& error) {
  return out << error.to_string();
}

std::uint32_t hresult_from_windows_error(std::uint32_t error) {
  if (error == 0) return 0;
  // A value with the top bit set is treated as already an HRESULT and passes through unchanged.
  if (static_cast<std::int32_t>(error) < 0) return error;
  // Otherwise the low 16 bits go under 0x80070000: code 5 becomes 0x80070005.
  return 0x80070000u | (error & 0xFFFFu);
}

}  // namespace hoplark
