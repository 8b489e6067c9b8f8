#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <utility>

#include "base/bytes.h"
#include "base/text.h"

namespace hoplark {

namespace {

// Finds the first place where arrays and objects nest deeper than the limit,
// skipping over strings. Returns the 0-based index of the opening bracket.
std::optional<std::size_t> too_deep_at(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kJsonMaxDepth) return i;
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
    }
  }
  return std::nullopt;
}

void locate(std::string_view text, JsonFault& f, std::size_t consumed) {
  f.line = 1;
  std::size_t line_start = 0;
  // Line feeds before the byte at which reading stopped start new lines; that
  // byte itself (which may be a line feed) belongs to the line it ends.
  for (std::size_t i = 0; i + 1 < consumed && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++f.line;
      line_start = i + 1;
    }
  }
  f.line_column = consumed > line_start ? consumed - line_start : 0;
}

// Reads one JSON value into a `Json`. It is our own rather than nlohmann's
// reader because the texts it reads carry secrets (unlock passwords, typed
// text, pairing secrets): every string is gathered in one scratch buffer
// reserved once for the whole text, copied out at its exact size, and the
// scratch is wiped at the end, so no growing buffer leaves pieces of a
// secret in freed memory. The caller moves a secret string out of the value.
//
// A fault's position is the count of bytes read when reading failed, the
// failing byte included; a read past the end counts one more, which is how
// a text that ended too soon is told apart.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) { scratch_.reserve(text.size()); }
  ~Reader() { secure_wipe(scratch_.data(), scratch_.capacity()); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  std::optional<Json> read() {
    Json root;
    if (!value(scan(), root, 0)) return std::nullopt;
    if (scan() != Token::End) {
      fail_here();
      return std::nullopt;
    }
    return root;
  }
  std::size_t fault_position() const { return fault_at_; }
  bool out_of_range() const { return out_of_range_; }

 private:
  enum class Token {
    BeginArray,
    EndArray,
    BeginObject,
    EndObject,
    NameSeparator,
    ValueSeparator,
    String,
    Unsigned,
    Signed,
    Float,
    True,
    False,
    Null,
    End,
    Broken,
  };
  static constexpr int kEnd = -1;

  int get() {
    int c = pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : kEnd;
    ++pos_;
    return c;
  }
  void unget() { --pos_; }
  Token broken() {
    fault_at_ = pos_;
    return Token::Broken;
  }
  bool fail_here() {
    fault_at_ = pos_;
    return false;
  }

  Token scan() {
    int c = get();
    while (c == ' ' || c == '\t' || c == '\n' || c == '\r') c = get();
    switch (c) {
      case '[':
        return Token::BeginArray;
      case ']':
        return Token::EndArray;
      case '{':
        return Token::BeginObject;
      case '}':
        return Token::EndObject;
      case ':':
        return Token::NameSeparator;
      case ',':
        return Token::ValueSeparator;
      case '"':
        return scan_string();
      case 't':
        return scan_literal("rue", Token::True);
      case 'f':
        return scan_literal("alse", Token::False);
      case 'n':
        return scan_literal("ull", Token::Null);
      case kEnd:
        return Token::End;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return scan_number(c);
        return broken();
    }
  }

  Token scan_literal(std::string_view rest, Token token) {
    for (char expected : rest) {
      if (get() != static_cast<unsigned char>(expected)) return broken();
    }
    return token;
  }

  // Reads bytes in the given inclusive ranges, one byte per range.
  bool continuation(std::initializer_list<std::pair<int, int>> ranges) {
    for (auto [lo, hi] : ranges) {
      int c = get();
      if (c < lo || c > hi) return false;
      scratch_.push_back(static_cast<char>(c));
    }
    return true;
  }

  int hex4() {
    int value = 0;
    for (int i = 0; i < 4; ++i) {
      int c = get();
      int digit = c >= 0 && c < 128 ? hex_digit_value(static_cast<char>(c)) : -1;
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    return value;
  }

  void put_code_point(std::uint32_t cp) {
    if (cp < 0x80) {
      scratch_.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      scratch_.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      scratch_.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      scratch_.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      scratch_.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      scratch_.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      scratch_.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      scratch_.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      scratch_.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      scratch_.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  bool escape() {
    int c = get();
    switch (c) {
      case '"':
      case '\\':
      case '/':
        scratch_.push_back(static_cast<char>(c));
        return true;
      case 'b':
        scratch_.push_back('\b');
        return true;
      case 'f':
        scratch_.push_back('\f');
        return true;
      case 'n':
        scratch_.push_back('\n');
        return true;
      case 'r':
        scratch_.push_back('\r');
        return true;
      case 't':
        scratch_.push_back('\t');
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    int first = hex4();
    if (first < 0) return false;
    if (first >= 0xDC00 && first <= 0xDFFF) return false;
    if (first < 0xD800 || first > 0xDBFF) {
      put_code_point(static_cast<std::uint32_t>(first));
      return true;
    }
    // A high surrogate must be followed by an escaped low one.
    if (get() != '\\' || get() != 'u') return false;
    int second = hex4();
    if (second < 0xDC00 || second > 0xDFFF) return false;
    put_code_point(0x10000 + ((static_cast<std::uint32_t>(first) - 0xD800) << 10) +
                   (static_cast<std::uint32_t>(second) - 0xDC00));
    return true;
  }

  // The string's bytes are left in the scratch buffer; only well-formed
  // UTF-8 is taken.
  Token scan_string() {
    scratch_.clear();
    for (;;) {
      int c = get();
      bool ok = true;
      if (c == '"') return Token::String;
      if (c == kEnd || c < 0x20) return broken();
      if (c == '\\') {
        ok = escape();
      } else if (c < 0x80) {
        scratch_.push_back(static_cast<char>(c));
        continue;
      } else {
        scratch_.push_back(static_cast<char>(c));
        if (c >= 0xC2 && c <= 0xDF) {
          ok = continuation({{0x80, 0xBF}});
        } else if (c == 0xE0) {
          ok = continuation({{0xA0, 0xBF}, {0x80, 0xBF}});
        } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
          ok = continuation({{0x80, 0xBF}, {0x80, 0xBF}});
        } else if (c == 0xED) {
          ok = continuation({{0x80, 0x9F}, {0x80, 0xBF}});
        } else if (c == 0xF0) {
          ok = continuation({{0x90, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}});
        } else if (c >= 0xF1 && c <= 0xF3) {
          ok = continuation({{0x80, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}});
        } else if (c == 0xF4) {
          ok = continuation({{0x80, 0x8F}, {0x80, 0xBF}, {0x80, 0xBF}});
        } else {
          ok = false;
        }
      }
      if (!ok) return broken();
    }
  }

  static bool is_digit(int c) { return c >= '0' && c <= '9'; }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? ; the byte after the
  // number is given back.
  Token scan_number(int c) {
    std::size_t begin = pos_ - 1;
    bool integral = true;
    if (c == '-') c = get();
    if (c == '0') {
      c = get();
    } else if (is_digit(c)) {
      while (is_digit(c)) c = get();
    } else {
      return broken();
    }
    if (c == '.') {
      integral = false;
      if (!is_digit(c = get())) return broken();
      while (is_digit(c)) c = get();
    }
    if (c == 'e' || c == 'E') {
      integral = false;
      c = get();
      if (c == '+' || c == '-') c = get();
      if (!is_digit(c)) return broken();
      while (is_digit(c)) c = get();
    }
    unget();
    std::string_view digits = text_.substr(begin, pos_ - begin);
    const char* first = digits.data();
    const char* last = first + digits.size();
    if (integral) {
      if (digits.front() == '-') {
        if (auto [end, ec] = std::from_chars(first, last, signed_); ec == std::errc() && end == last) {
          return Token::Signed;
        }
      } else if (auto [end, ec] = std::from_chars(first, last, unsigned_); ec == std::errc() && end == last) {
        return Token::Unsigned;
      }
    }
    auto [end, ec] = std::from_chars(first, last, float_);
    if (ec == std::errc::result_out_of_range) {
      // Too large or too small for a double: strtod tells which (infinity
      // for too large, zero or a subnormal for too small).
      std::string copy(digits);
      float_ = std::strtod(copy.c_str(), nullptr);
    } else if (ec != std::errc() || end != last) {
      return broken();
    }
    return Token::Float;
  }

  bool value(Token token, Json& out, std::size_t depth) {
    switch (token) {
      case Token::BeginArray:
        return array(out, depth + 1);
      case Token::BeginObject:
        return object(out, depth + 1);
      case Token::String:
        out = std::string(scratch_.data(), scratch_.size());
        return true;
      case Token::Unsigned:
        out = unsigned_;
        return true;
      case Token::Signed:
        out = signed_;
        return true;
      case Token::Float:
        if (!std::isfinite(float_)) {
          out_of_range_ = true;
          return fail_here();
        }
        out = float_;
        return true;
      case Token::True:
        out = true;
        return true;
      case Token::False:
        out = false;
        return true;
      case Token::Null:
        out = nullptr;
        return true;
      default:
        return fail_here();
    }
  }

  bool array(Json& out, std::size_t depth) {
    if (depth > kJsonMaxDepth) return fail_here();
    out = Json::array();
    Token token = scan();
    if (token == Token::EndArray) return true;
    for (;;) {
      Json element;
      if (!value(token, element, depth)) return false;
      out.push_back(std::move(element));
      token = scan();
      if (token == Token::EndArray) return true;
      if (token != Token::ValueSeparator) return fail_here();
      token = scan();
    }
  }

  bool object(Json& out, std::size_t depth) {
    if (depth > kJsonMaxDepth) return fail_here();
    out = Json::object();
    Token token = scan();
    if (token == Token::EndObject) return true;
    for (;;) {
      if (token != Token::String) return fail_here();
      std::string key(scratch_.data(), scratch_.size());
      token = scan();
      if (token != Token::NameSeparator) return fail_here();
      Json member;
      if (!value(scan(), member, depth)) return false;
      // A later duplicate key wins.
      out[std::move(key)] = std::move(member);
      token = scan();
      if (token == Token::EndObject) return true;
      if (token != Token::ValueSeparator) return fail_here();
      token = scan();
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t fault_at_ = 0;
  bool out_of_range_ = false;
  std::string scratch_;
  std::uint64_t unsigned_ = 0;
  std::int64_t signed_ = 0;
  double float_ = 0;
};

}  // namespace

std::expected<Json, JsonFault> parse_json(std::string_view text) {
  // No format of ours allows a leading byte-order mark.
  if (text.starts_with("\xEF\xBB\xBF")) {
    JsonFault f{JsonFaultKind::Syntax, 1};
    locate(text, f, 1);
    return std::unexpected(f);
  }
  if (auto at = too_deep_at(text)) {
    JsonFault f{JsonFaultKind::Syntax, *at + 1};
    locate(text, f, *at + 1);
    return std::unexpected(f);
  }
  Reader reader(text);
  if (auto value = reader.read()) return std::move(*value);
  JsonFault f;
  auto position = reader.fault_position();
  if (position > text.size() && !reader.out_of_range()) {
    f.kind = JsonFaultKind::CutShort;
    f.column = text.size();
  } else {
    f.kind = JsonFaultKind::Syntax;
    f.column = std::min(position == 0 ? std::size_t{1} : position, text.size() == 0 ? 0 : text.size());
  }
  locate(text, f, f.column);
  return std::unexpected(f);
}

std::string to_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}
std::string to_compact(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}
std::string to_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}
std::string to_pretty(const OrderedJson& value) {
  return value.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace hoplark
