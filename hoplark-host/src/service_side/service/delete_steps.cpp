#include "service/delete_steps.h"

#include <optional>

namespace hoplark::host {

namespace {

// NTFS answers a disposition flag it does not know with an invalid
// parameter; other file systems, redirectors and Wine answer a class they
// lack with one of the rest.
constexpr std::uint32_t kInvalidFunction = 1;    // ERROR_INVALID_FUNCTION
constexpr std::uint32_t kNotSupported = 50;      // ERROR_NOT_SUPPORTED
constexpr std::uint32_t kInvalidParameter = 87;  // ERROR_INVALID_PARAMETER
constexpr std::uint32_t kNotImplemented = 120;   // ERROR_CALL_NOT_IMPLEMENTED

bool way_unknown(std::uint32_t code) {
  return code == kInvalidParameter || code == kNotSupported || code == kInvalidFunction || code == kNotImplemented;
}

std::optional<DeleteStep> weaker(DeleteStep step) {
  switch (step) {
    case DeleteStep::PosixIgnoringReadOnly:
      return DeleteStep::Posix;
    case DeleteStep::Posix:
      return DeleteStep::Classic;
    case DeleteStep::Classic:
      break;
  }
  return std::nullopt;
}

}  // namespace

std::uint32_t delete_in_steps(const std::function<std::uint32_t(DeleteStep)>& set,
                              const std::function<std::uint32_t()>& clear_read_only) {
  DeleteStep step = DeleteStep::PosixIgnoringReadOnly;
  bool cleared = false;
  for (;;) {
    if (step != DeleteStep::PosixIgnoringReadOnly && !cleared) {
      if (std::uint32_t error = clear_read_only(); error != 0) return error;
      cleared = true;
    }
    const std::uint32_t error = set(step);
    if (error == 0 || !way_unknown(error)) return error;
    auto next = weaker(step);
    if (!next) return error;
    step = *next;
  }
}

}  // namespace hoplark::host
