/*
 * Reads and writes the control pipe's protocol, where each message is one compact JSON object on
 * one line, tagged by its "t" key. Both parsers share read_object, which checks the line, its
 * size, the JSON, the object, the kind and the keys in that order, and then pull the fields that
 * kind carries. The encoders write the same keys in a fixed order and end with a newline that
 * single_line strips again. LineReader cuts lines of bounded size out of a byte reader.
 * request_refusal decides which asker may make which request, and log_text renders messages for
 * logs without the pairing link.
 */
#include "control/control.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json.h"
#include "base/json_fields.h"
#include "base/text.h"
#include "base/utf8.h"

namespace hoplark::host {

namespace {

constexpr std::string_view kRequest = "a request";
constexpr std::string_view kResponse = "a response";

// The column is 1-based. Parsers that find a faulty field after read_object pass 0, since they do
// not know where the field sits.
std::unexpected<Error> not_one_we_know(std::string_view what, std::size_t column) {
  return fail(fmt::format("{} that is not one we know (column {})", what, column));
}

// Steps shared by both readers: one line, JSON, an object, a known kind, and
// only the keys that kind takes. Yields the object and its kind.
struct Line {
  Json object;
  std::string kind;
};

// Each check runs only after the previous one passed, so the message names the first failure. For
// example, {"t":"status","x":1} passes the JSON and kind checks and fails with "a request with a
// key it does not take". The limit applies after the trailing newline is stripped.
Result<Line> read_object(std::string_view bytes, std::string_view what, std::optional<std::size_t> limit,
                         std::span<const std::string_view> kinds,
                         std::span<const std::string_view> (*keys_of)(std::string_view)) {
  auto line = single_line(bytes);
  if (!line) return std::unexpected(line.error());
  if (limit && line->size() > *limit) return fail(fmt::format("{} is at most {} bytes", what, *limit));
  auto doc = parse_json(*line);
  if (!doc) {
    // Input that ends too early, such as {"t":"sta, is "cut short"; every other parse fault is
    // "not JSON".
    auto cls = doc.error().kind == JsonFaultKind::CutShort ? "cut short" : "not JSON";
    return fail(fmt::format("{} that is {} (column {})", what, cls, doc.error().column));
  }
  if (!doc->is_object()) {
    // Reading stopped at the value's first byte, where an object was wanted.
    auto first = line->find_first_not_of(" \t\r\n");
    return not_one_we_know(what, first == std::string_view::npos ? 0 : first + 1);
  }
  auto kind = string_field(*doc, "t");
  // A missing "t", a "t" that is not a string, and an unlisted kind all get the same message, with
  // no column.
  if (!kind || std::find(kinds.begin(), kinds.end(), *kind) == kinds.end()) {
    return fail(fmt::format("{} that is not one we know", what));
  }
  if (!has_only_members(*doc, keys_of(*kind))) return fail(fmt::format("{} with a key it does not take", what));
  return Line{std::move(*doc), std::move(*kind)};
}

constexpr std::string_view kRequestKinds[] = {"status", "watch",      "pair",          "cancel_pair",
                                              "remove", "disconnect", "keep_reachable"};
constexpr std::string_view kResponseKinds[] = {"status", "code", "done", "refused"};

// The keys each kind takes, "t" among them.
std::span<const std::string_view> request_keys(std::string_view kind) {
  static constexpr std::string_view kRemove[] = {"t", "id"};
  static constexpr std::string_view kKeepReachable[] = {"t", "on"};
  static constexpr std::string_view kOthers[] = {"t"};
  if (kind == "remove") return kRemove;
  if (kind == "keep_reachable") return kKeepReachable;
  return kOthers;
}

std::span<const std::string_view> response_keys(std::string_view kind) {
  static constexpr std::string_view kStatus[] = {"t", "connected", "in_session", "phones", "keep_reachable", "pairing"};
  static constexpr std::string_view kCode[] = {"t", "url", "expires_in_ms"};
  static constexpr std::string_view kRefused[] = {"t", "reason"};
  static constexpr std::string_view kOthers[] = {"t"};
  if (kind == "status") return kStatus;
  if (kind == "code") return kCode;
  if (kind == "refused") return kRefused;
  return kOthers;
}

// A key outside these three, or a missing or mistyped field, rejects the phone.
std::optional<PhoneView> phone_view_of(const Json& v) {
  static constexpr std::string_view kKeys[] = {"id", "name", "mine"};
  if (!has_only_members(v, kKeys)) return std::nullopt;
  auto id = string_field(v, "id");
  auto name = string_field(v, "name");
  auto mine = bool_field(v, "mine");
  if (!id || !name || !mine) return std::nullopt;
  return PhoneView{std::move(*id), std::move(*name), *mine};
}

// Any faulty field or phone rejects the whole status, so no partial view is returned.
std::optional<StatusView> status_of(const Json& obj) {
  StatusView view;
  // No phone connected is written null.
  auto connected = field<FieldRule::Optional>(obj, "connected", phone_view_of);
  auto in_session = bool_field(obj, "in_session");
  auto keep = bool_field(obj, "keep_reachable");
  auto pairing = bool_field(obj, "pairing");
  auto phones = array_field(obj, "phones");
  if (!connected || !in_session || !keep || !pairing || !phones) return std::nullopt;
  view.connected = std::move(*connected);
  for (const auto& p : *phones) {
    auto phone = phone_view_of(p);
    if (!phone) return std::nullopt;
    view.phones.push_back(std::move(*phone));
  }
  view.in_session = *in_session;
  view.keep_reachable = *keep;
  view.pairing = *pairing;
  return view;
}

OrderedJson phone_json(const PhoneView& p) {
  OrderedJson out = OrderedJson::object();
  out["id"] = p.id;
  out["name"] = p.name;
  out["mine"] = p.mine;
  return out;
}

// Writes the text as a compact JSON string, so quotes and control characters in ids and names show
// escaped in log lines.
std::string quote_text(std::string_view text) {
  return to_compact(Json(text));
}

}  // namespace

// At most one LF and then one CR are stripped. "a\r\n" gives "a", while "a\n\n" keeps one LF and
// fails. Empty input passes here and fails later as JSON.
Result<std::string_view> single_line(std::string_view bytes) {
  if (!bytes.empty() && bytes.back() == '\n') bytes.remove_suffix(1);
  if (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
  if (bytes.find('\n') != std::string_view::npos) return fail("more than one line");
  return bytes;
}

// OrderedJson keeps insertion order, so "t" is written first. The trailing newline is the one
// single_line strips.
std::string encode_request_line(const Request& request) {
  OrderedJson out = OrderedJson::object();
  std::visit(
      [&out](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Request::Status>) {
          out["t"] = "status";
        } else if constexpr (std::is_same_v<T, Request::Watch>) {
          out["t"] = "watch";
        } else if constexpr (std::is_same_v<T, Request::Pair>) {
          out["t"] = "pair";
        } else if constexpr (std::is_same_v<T, Request::CancelPair>) {
          out["t"] = "cancel_pair";
        } else if constexpr (std::is_same_v<T, Request::Remove>) {
          out["t"] = "remove";
          out["id"] = r.id;
        } else if constexpr (std::is_same_v<T, Request::Disconnect>) {
          out["t"] = "disconnect";
        } else if constexpr (std::is_same_v<T, Request::KeepReachable>) {
          out["t"] = "keep_reachable";
          out["on"] = r.on;
        }
      },
      request.value);
  // The key order and the trailing newline match encode_response_line below.
  return to_compact(out) + "\n";
}

std::string encode_response_line(const Response& response) {
  OrderedJson out = OrderedJson::object();
  std::visit(
      [&out](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Response::Status>) {
          out["t"] = "status";
          out["connected"] = r.view.connected ? phone_json(*r.view.connected) : OrderedJson(nullptr);
          out["in_session"] = r.view.in_session;
          OrderedJson phones = OrderedJson::array();
          for (const auto& p : r.view.phones) phones.push_back(phone_json(p));
          out["phones"] = std::move(phones);
          out["keep_reachable"] = r.view.keep_reachable;
          out["pairing"] = r.view.pairing;
        } else if constexpr (std::is_same_v<T, Response::Code>) {
          out["t"] = "code";
          out["url"] = r.url;
          out["expires_in_ms"] = r.expires_in_ms;
        } else if constexpr (std::is_same_v<T, Response::Done>) {
          out["t"] = "done";
        } else if constexpr (std::is_same_v<T, Response::Refused>) {
          out["t"] = "refused";
          out["reason"] = r.reason;
        }
      },
      response.value);
  return to_compact(out) + "\n";
}

// Only remove and keep_reachable carry a field. The other five kinds map directly because
// read_object has already vetted the kind and the keys.
Result<Request> parse_request_line(std::string_view bytes) {
  auto line = read_object(bytes, kRequest, kRequestLineLimit, kRequestKinds, request_keys);
  if (!line) return std::unexpected(line.error());
  const auto& kind = line->kind;
  const Json& obj = line->object;
  if (kind == "status") return Request{Request::Status{}};
  if (kind == "watch") return Request{Request::Watch{}};
  if (kind == "pair") return Request{Request::Pair{}};
  if (kind == "cancel_pair") return Request{Request::CancelPair{}};
  if (kind == "disconnect") return Request{Request::Disconnect{}};
  if (kind == "remove") {
    auto id = string_field(obj, "id");
    if (!id) return not_one_we_know(kRequest, 0);
    return Request{Request::Remove{std::move(*id)}};
  }
  // Only keep_reachable reaches this point: it is the last of the seven kinds, and all the others
  // returned above.
  auto on = bool_field(obj, "on");
  if (!on) return not_one_we_know(kRequest, 0);
  return Request{Request::KeepReachable{*on}};
}

Result<Response> parse_response_line(std::string_view bytes) {
  auto line = read_object(bytes, kResponse, std::nullopt, kResponseKinds, response_keys);
  if (!line) return std::unexpected(line.error());
  const auto& kind = line->kind;
  const Json& obj = line->object;
  // Only done needs no field. refused, code and status each check their fields below and answer
  // column 0 when one is missing or mistyped.
  if (kind == "done") return Response{Response::Done{}};
  if (kind == "refused") {
    auto reason = string_field(obj, "reason");
    if (!reason) return not_one_we_know(kResponse, 0);
    return Response{Response::Refused{std::move(*reason)}};
  }
  if (kind == "code") {
    auto url = string_field(obj, "url");
    auto ms = integer_field<std::uint64_t>(obj, "expires_in_ms", IntegerForm::Integer);
    if (!url || !ms) return not_one_we_know(kResponse, 0);
    return Response{Response::Code{std::move(*url), *ms}};
  }
  // Only "status" reaches here, because read_object admits four kinds and the other three returned
  // above.
  auto view = status_of(obj);
  if (!view) return not_one_we_know(kResponse, 0);
  return Response{Response::Status{std::move(*view)}};
}

bool is_interrupted(const IoError& error) {
  return error.windows_code() == kInterruptedCode;
}

// A line is returned without its LF and without one trailing CR. Bytes after the newline stay in
// buffer_ for the next call. The buffer is capped at limit_ + 2 so that a line of exactly limit_
// bytes still fits with its CR LF: with limit 4, "abcd\r\n" (6 bytes) yields "abcd", and "abcde\n"
// yields TooLong.
LineReader::Outcome LineReader::read_line() {
  for (;;) {
    auto lf = buffer_.find('\n');
    if (lf != std::string::npos) {
      std::string line = buffer_.substr(0, lf);
      buffer_.erase(0, lf + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > limit_) return TooLong{};
      return line;
    }
    // At this point the buffer holds no newline, so limit_ + 2 bytes can no longer end in a line
    // that fits. Checking here also keeps want at 1 or more.
    if (buffer_.size() >= limit_ + 2) return TooLong{};
    std::uint8_t block[kBlock];
    std::size_t want = std::min(kBlock, limit_ + 2 - buffer_.size());
    auto got = reader_.read(std::span(block, want));
    if (!got) {
      // An interrupted read is retried without losing the bytes already buffered.
      if (is_interrupted(got.error())) continue;
      return got.error();
    }
    // End of input reports Closed even if a partial line without a newline is still buffered.
    if (*got == 0) return Closed{};
    // The min guards against a reader that reports more bytes than were asked for.
    buffer_.append(reinterpret_cast<const char*>(block), std::min(*got, want));
  }
}

// The asker must sit in the console session before anything else is checked. LocalSystem then
// skips the user check, and anyone else needs a SID equal to a non-empty console SID.
std::optional<std::string> console_refusal(const Asker& asker, const ConsoleSession& console) {
  if (!console.session || *console.session != asker.session_id) return "not at the PC";
  if (asker.local_system) return std::nullopt;
  if (console.user.kind != ConsoleUser::Kind::Sid || console.user.sid.empty() || console.user.sid != asker.sid) {
    return "not the signed-in user";
  }
  return std::nullopt;
}

// Status and Watch are answered for anyone. Pair needs the console check, an image path that
// matches this program's own (ASCII case ignored, both valid UTF-8), and approval. Remove needs
// the console check and then either ownership or approval. Every other request needs only the
// console check.
std::optional<std::string> request_refusal(const Request& request, const Asker& asker, const ConsoleSession& console,
                                           std::string_view own_image_path, std::optional<std::string_view> owner) {
  return std::visit(
      [&](const auto& r) -> std::optional<std::string> {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Request::Status> || std::is_same_v<T, Request::Watch>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, Request::Pair>) {
          if (auto no = console_refusal(asker, console)) return no;
          // A path that is not valid text matches nothing, not even itself.
          if (!asker.image_path || own_image_path.empty() || !is_valid_utf8(*asker.image_path) ||
              !is_valid_utf8(own_image_path) || !equals_ignoring_ascii_case(*asker.image_path, own_image_path)) {
            return "not Hoplark";
          }
          if (!asker.approved) return "needs administrator approval";
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, Request::Remove>) {
          if (auto no = console_refusal(asker, console)) return no;
          // An owner that is absent or empty matches no one, so removing such a phone needs
          // approval.
          if (owner && !owner->empty() && *owner == asker.sid) return std::nullopt;
          if (asker.approved) return std::nullopt;
          return "not your phone";
        } else {
          return console_refusal(asker, console);
        }
      },
      request.value);
}

// A Failed error with no inner error ends in an empty cause.
std::string ClientError::to_string() const {
  switch (kind) {
    case Kind::NotRunning:
      return "the Hoplark service is not running";
    case Kind::NotTheService:
      return "the control pipe is served by a process that is not the Hoplark service";
    case Kind::Failed:
      return fmt::format("the control pipe failed: {}", error ? error->to_string() : "");
  }
  // Reached only for a kind value outside the three cases.
  return "the Hoplark service is not running";
}

// Ids and names are quoted as JSON strings, so an empty or odd name stays visible in the line.
std::string log_text(const PhoneView& phone) {
  return fmt::format("PhoneView {{ id: {}, name: {}, mine: {} }}", quote_text(phone.id), quote_text(phone.name),
                     phone.mine);
}

std::string log_text(const StatusView& status) {
  std::string phones;
  for (const auto& p : status.phones) {
    if (!phones.empty()) phones += ", ";
    phones += log_text(p);
  }
  return fmt::format("connected: {}, in_session: {}, phones: [{}], keep_reachable: {}, pairing: {}",
                     status.connected ? log_text(*status.connected) : "absent", status.in_session, phones,
                     status.keep_reachable, status.pairing);
}

// Every kind of response becomes one line. Text fields are JSON-quoted, and the Code link never
// reaches the log.
std::string log_text(const Response& response) {
  return std::visit(
      [](const auto& r) -> std::string {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Response::Status>) {
          return fmt::format("Status {{ {} }}", log_text(r.view));
        } else if constexpr (std::is_same_v<T, Response::Code>) {
          // The link holds the pairing secret.
          return fmt::format("Code {{ url: <pairing link>, expires_in_ms: {} }}", r.expires_in_ms);
        } else if constexpr (std::is_same_v<T, Response::Done>) {
          return "Done";
        } else {
          return fmt::format("Refused {{ reason: {} }}", quote_text(r.reason));
        }
      },
      response.value);
}

}  // namespace hoplark::host
