// Which ways of deleting an open entry are tried, on the systems the
// clean-up meets: each answers the steps it does not know with its own
// code, and a refusal of another kind ends the deletion at once.
#include "service/delete_steps.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace hoplark::host {
namespace {

// Windows system error numbers, named as the cases use them; 0 means the step succeeded.
constexpr std::uint32_t kDone = 0;
constexpr std::uint32_t kInvalidFunction = 1;
constexpr std::uint32_t kAccessDenied = 5;
constexpr std::uint32_t kSharingViolation = 32;
constexpr std::uint32_t kNotSupported = 50;
constexpr std::uint32_t kInvalidParameter = 87;
constexpr std::uint32_t kNotImplemented = 120;
constexpr std::uint32_t kDirNotEmpty = 145;

using enum DeleteStep;

// Gives the strings the cases list in calls; "?" covers a value outside the three steps.
std::string name_of(DeleteStep step) {
  switch (step) {
    case PosixIgnoringReadOnly:
      return "posix ignoring read-only";
    case Posix:
      return "posix";
    case Classic:
      return "classic";
  }
  return "?";
}

// A step answered with invalid function, invalid parameter, not supported or not implemented
// passes to the next step. Read-only is cleared once, between the first step and Posix. Any other
// answer, including a failed clear, is returned at once. For example, in the 1607 case the first
// step answers 87, clear answers 0 and Posix answers 0, so three calls are made and the result is
// 0.
TEST(DeleteStepsTest, TheStrongestWayTheSystemKnowsIsTakenAndOtherRefusalsEndIt) {
  struct Case {
    const char* system;
    // A step missing from answers succeeds.
    std::map<DeleteStep, std::uint32_t> answers;  // a step not named succeeds
    std::uint32_t clear_answer;
    std::vector<std::string> calls;  // in order; "clear" for clearing read-only
    std::uint32_t result;
  };
  const Case cases[] = {
      {"Windows 10 1809 on", {}, kDone, {"posix ignoring read-only"}, kDone},
      {"Windows 10 1607 to 1803: the flag that ignores read-only is refused",
       {{PosixIgnoringReadOnly, kInvalidParameter}},
       kDone,
       {"posix ignoring read-only", "clear", "posix"},
       kDone},
      {"a file system without POSIX deletion",
       {{PosixIgnoringReadOnly, kNotSupported}, {Posix, kNotSupported}},
       kDone,
       {"posix ignoring read-only", "clear", "posix", "classic"},
       kDone},
      {"a system without the extended class",
       {{PosixIgnoringReadOnly, kNotImplemented}, {Posix, kInvalidParameter}},
       kDone,
       {"posix ignoring read-only", "clear", "posix", "classic"},
       kDone},
      {"a redirector that answers a class it lacks as an invalid function",
       {{PosixIgnoringReadOnly, kInvalidFunction}, {Posix, kInvalidFunction}},
       kDone,
       {"posix ignoring read-only", "clear", "posix", "classic"},
       kDone},
      {"access denied ends it at the first step",
       {{PosixIgnoringReadOnly, kAccessDenied}},
       kDone,
       {"posix ignoring read-only"},
       kAccessDenied},
      {"a sharing violation of the POSIX step ends it, to be tried again",
       {{PosixIgnoringReadOnly, kInvalidParameter}, {Posix, kSharingViolation}},
       kDone,
       {"posix ignoring read-only", "clear", "posix"},
       kSharingViolation},
      {"a read-only mark that cannot be cleared ends it",
       {{PosixIgnoringReadOnly, kInvalidParameter}},
       kAccessDenied,
       {"posix ignoring read-only", "clear"},
       kAccessDenied},
      {"a folder not yet empty under the classic mark, to be tried again",
       {{PosixIgnoringReadOnly, kNotSupported}, {Posix, kNotSupported}, {Classic, kDirNotEmpty}},
       kDone,
       {"posix ignoring read-only", "clear", "posix", "classic"},
       kDirNotEmpty},
      {"no way known at all",
       {{PosixIgnoringReadOnly, kInvalidParameter}, {Posix, kInvalidParameter}, {Classic, kInvalidParameter}},
       kDone,
       {"posix ignoring read-only", "clear", "posix", "classic"},
       kInvalidParameter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.system);
    std::vector<std::string> calls;
    // The first callback answers each step and the second clears read-only, and both record their
    // calls in order, so calls shows exactly which ways were tried.
    auto result = delete_in_steps(
        [&](DeleteStep step) {
          calls.push_back(name_of(step));
          auto answer = c.answers.find(step);
          // A step missing from the map answers kDone.
          return answer == c.answers.end() ? kDone : answer->second;
        },
        [&] {
          calls.push_back("clear");
          return c.clear_answer;
        });
    EXPECT_EQ(calls, c.calls);
    // When every step refuses with a code that moves on, the last step's code is returned, as in
    // the "no way known" case.
    EXPECT_EQ(result, c.result);
  }
}

}  // namespace
}  // namespace hoplark::host
