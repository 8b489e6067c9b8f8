/*
 * Reads a text as exactly one strict JSON value through nlohmann's SAX parser and turns every
 * problem into a StoreJsonFault with a line and column. The CountingIterator pair shares one byte
 * counter, owned by read_strict_json, which Sax reads by reference, so each fault is stamped with
 * how far the lexer had read at that moment. Sax forwards each event to the format's
 * StrictJsonHandler, limits nesting, and keeps only the first fault it sees. locate then turns
 * that byte count into a line and column.
 */
#include "state/store_json.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace hoplark::host {

namespace {

// Walks the text for nlohmann's lexer and remembers how far it has read, so
// that a fault found by the format's reader has a position too.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // Only the end iterator needs the default state; equality compares p_ alone, so begin_ and read_
  // never affect where reading stops.
  CountingIterator() = default;
  CountingIterator(const char* p, const char* begin, std::size_t* read) : p_(p), begin_(begin), read_(read) {}

  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    // The counter holds the number of bytes consumed from begin_, updated on every step so a fault
    // reported at any event sees the current position.
    ++p_;
    *read_ = static_cast<std::size_t>(p_ - begin_);
    return *this;
  }
  CountingIterator operator++(int) {
    // The copy keeps the old position, but the shared counter still advances through the prefix
    // increment.
    auto old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }

 private:
  const char* p_ = nullptr;
  const char* begin_ = nullptr;
  std::size_t* read_ = nullptr;
};

using Json = nlohmann::json;

class Sax {
 public:
  // read must outlive the Sax; it is the counter the iterators update, so check and deeper always
  // see the current byte count.
  Sax(StrictJsonHandler& handler, std::size_t max_depth, const std::size_t& read)
      : handler_(handler), max_depth_(max_depth), read_(read) {}

  bool null() { return check(handler_.null()); }
  bool boolean(bool v) { return check(handler_.boolean(v)); }
  bool number_integer(Json::number_integer_t v) {
    // A non-negative value is handed on as unsigned, so the handler gets negative_number only for
    // values below zero, whichever callback the lexer used.
    return check(v < 0 ? handler_.negative_number(v) : handler_.unsigned_number(static_cast<std::uint64_t>(v)));
  }
  bool number_unsigned(Json::number_unsigned_t v) { return check(handler_.unsigned_number(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return check(handler_.float_number(v)); }
  bool string(std::string& v) { return check(handler_.string(v)); }
  // JSON text never yields binary values; refusing one records WrongShape like any other rejected
  // event.
  bool binary(Json::binary_t&) { return check(false); }
  // deeper runs first, so a container one level too deep is a NotJson fault and the handler never
  // sees its start.
  bool start_object(std::size_t) { return deeper() && check(handler_.start_object()); }
  bool key(std::string& v) { return check(handler_.key(v)); }
  bool end_object() {
    // depth_ counts the containers currently open; each end undoes the increment its start made in
    // deeper.
    --depth_;
    return check(handler_.end_object());
  }
  bool start_array(std::size_t) { return deeper() && check(handler_.start_array()); }
  bool end_array() {
    --depth_;
    return check(handler_.end_array());
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    // The lexer counts one byte past the end when the text ran out.
    bool out_of_range = ex.id >= 400 && ex.id < 500;
    // nlohmann's 4xx exception ids are its out_of_range errors, such as a number too large, and
    // stay NotJson even at the end. For "[1," (size 3) the lexer reaches the end, the position
    // becomes 4, which is greater than 3, and the fault is CutShort.
    fault(position > text_size_ && !out_of_range ? StoreJsonFault::Class::CutShort : StoreJsonFault::Class::NotJson,
          position);
    return false;
  }

  // The first fault wins.
  void fault(StoreJsonFault::Class kind, std::size_t position) {
    // A WrongShape or depth fault recorded during parsing is not overwritten by the NotJson that
    // read_strict_json reports after the parse fails.
    if (faulted_) return;
    faulted_ = true;
    fault_kind_ = kind;
    fault_position_ = position;
  }

  // Public so read_strict_json can set text_size_ before parsing and read the fault afterwards.
  bool faulted_ = false;
  StoreJsonFault::Class fault_kind_ = StoreJsonFault::Class::NotJson;
  std::size_t fault_position_ = 0;  // bytes read, the failing one included
  std::size_t text_size_ = 0;

 private:
  bool check(bool ok) {
    // The position is the byte count at the event, so a rejected value is placed at the byte where
    // the lexer stood.
    if (!ok) fault(StoreJsonFault::Class::WrongShape, read_);
    return ok;
  }
  bool deeper() {
    if (++depth_ <= max_depth_) return true;
    fault(StoreJsonFault::Class::NotJson, read_);
    return false;
  }

  StrictJsonHandler& handler_;
  std::size_t max_depth_;
  std::size_t depth_ = 0;
  const std::size_t& read_;
};

StoreJsonFault locate(std::string_view text, StoreJsonFault::Class kind, std::size_t position) {
  StoreJsonFault f;
  f.kind = kind;
  // A text that ran out stopped after its last byte; any other fault at the
  // byte it failed on, which belongs to the line that byte ends or is in.
  std::size_t before = kind == StoreJsonFault::Class::CutShort ? text.size() : (position > 0 ? position - 1 : 0);
  std::size_t line_start = 0;
  // Excluding the failing byte means a failing line feed is counted in the line it ends, not the
  // next one.
  for (std::size_t i = 0; i < before && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++f.line;
      line_start = i + 1;
    }
  }
  std::size_t at = kind == StoreJsonFault::Class::CutShort ? text.size() : std::min(position, text.size());
  f.column = at > line_start ? at - line_start : 0;
  return f;
}

}  // namespace

std::optional<StoreJsonFault> read_strict_json(std::string_view text, StrictJsonHandler& handler,
                                               std::size_t max_depth) {
  // nlohmann skips a byte-order mark; the store formats do not allow one.
  if (text.starts_with("\xEF\xBB\xBF")) return locate(text, StoreJsonFault::Class::NotJson, 1);

  // Declared before sax and the iterators because both hold references or pointers to it.
  std::size_t read = 0;
  Sax sax(handler, max_depth, read);
  sax.text_size_ = text.size();
  CountingIterator first(text.data(), text.data(), &read);
  CountingIterator last(text.data() + text.size(), text.data(), &read);
  bool ok = false;
  try {
    // The final true makes the parse strict, so any content after the single value fails the
    // parse.
    ok = Json::sax_parse(first, last, &sax, nlohmann::detail::input_format_t::json, true);
  } catch (...) {
    // An exception from the parser or from a handler counts as a failed parse; it becomes NotJson
    // unless a fault was already recorded.
    ok = false;
  }
  // A parse that succeeded but recorded a fault still fails; the handler's rejection is kept.
  if (ok && !sax.faulted_) return std::nullopt;
  // Covers failures that reached no callback, such as an exception; ignored when an earlier fault
  // exists.
  sax.fault(StoreJsonFault::Class::NotJson, read);
  return locate(text, sax.fault_kind_, sax.fault_position_);
}

std::string store_json_fault_text(const StoreJsonFault& fault, std::string_view wrong_shape_word) {
  std::string_view word;
  switch (fault.kind) {
    case StoreJsonFault::Class::WrongShape:
      word = wrong_shape_word;
      break;
    case StoreJsonFault::Class::Unreadable:
      word = "unreadable";
      break;
    case StoreJsonFault::Class::CutShort:
      word = "cut short";
      break;
    case StoreJsonFault::Class::NotJson:
      word = "not JSON";
      break;
  }
  return fmt::format("{} at line {} column {}", word, fault.line, fault.column);
}

}  // namespace hoplark::host
