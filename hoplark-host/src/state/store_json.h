// The strict reading that the store formats (the phone list, the settings)
// share: one JSON value, events handed to a format's reader as they come, and
// every fault reported as one of four classes with the line and column where
// reading stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hoplark::host {

struct StoreJsonFault {
  enum class Class {
    WrongShape,  // well-formed JSON that is not what the format holds
    Unreadable,  // the bytes could not be read (never from memory)
    CutShort,    // the text ended inside a value (an empty text included)
    NotJson,     // every other fault, nesting too deep among them
  };
  Class kind = Class::NotJson;
  std::size_t line = 1;    // from 1
  std::size_t column = 0;  // bytes within the line; 0 before its first byte
  friend bool operator==(const StoreJsonFault&, const StoreJsonFault&) = default;
};

// A format's reader. Each event returns false when the text has the wrong
// shape for the format, which ends reading with a WrongShape fault.
class StrictJsonHandler {
 public:
  virtual ~StrictJsonHandler() = default;
  virtual bool null() = 0;
  virtual bool boolean(bool value) = 0;
  virtual bool unsigned_number(std::uint64_t value) = 0;
  virtual bool negative_number(std::int64_t value) = 0;
  virtual bool float_number(double value) = 0;
  virtual bool string(std::string& value) = 0;
  virtual bool start_object() = 0;
  virtual bool key(std::string& key) = 0;
  virtual bool end_object() = 0;
  virtual bool start_array() = 0;
  virtual bool end_array() = 0;
};

// Reads `text` as exactly one JSON value with white space (space, tab, CR,
// LF) around it; a byte-order mark is not white space. Arrays and objects may
// nest `max_depth` levels; one more is a NotJson fault.
std::optional<StoreJsonFault> read_strict_json(std::string_view text, StrictJsonHandler& handler,
                                               std::size_t max_depth);

// "{class} at line {} column {}" with the format's word for a wrong shape.
std::string store_json_fault_text(const StoreJsonFault& fault, std::string_view wrong_shape_word);

}  // namespace hoplark::host
