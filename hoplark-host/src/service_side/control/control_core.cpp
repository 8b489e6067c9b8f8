/*
 * Decides and carries out one control request for one asker. Each call builds a Handler. It
 * answers status and watch through status_answer without a permission check and passes every other
 * kind through request_refusal before acting on RunningCore. Refusals go through counted_refusal,
 * which uses RefusalRecord to log each kind once per connection and to mark the third refusal as
 * the last answer. Failures on the service's side are answered as refusals without being counted.
 * The pairing code's s is wiped from each copy once the link is built.
 */
#include "control/control_core.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "files/folders.h"
#include "wire/lines.h"

namespace hoplark::host {

namespace {

constexpr std::string_view kRemoveFailed = "Hoplark couldn't remove that phone. Try again.";
constexpr std::string_view kPhoneConnected = "Disconnect your phone first, then pair a new one.";

bool is_signed_in(const ConsoleUser& user) {
  return user.kind == ConsoleUser::Kind::Sid && !user.sid.empty();
}

void wipe(std::string& text) {
  secure_wipe(text.data(), text.size());
  text.clear();
}

// Whole milliseconds; nothing left reads as 0.
std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return 0;
  // Truncates: 1'999'999 ns gives 1 ms.
  return static_cast<std::uint64_t>(d.count()) / 1'000'000;
}

// Equal only when all three of k, s and n match; pair uses this to tell whether start_pairing
// handed back the offer already running.
bool same_offer(const wire::OfferCopy& a, const wire::OfferCopy& b) {
  return a.k == b.k && a.s == b.s && a.n == b.n;
}

class Handler {
 public:
  Handler(RunningCore& core, const Asker& asker, RefusalRecord& record)
      : core_(core), asker_(asker), record_(record), log_(core.log()) {}

  ControlAnswer handle(const Request& request) {
    // Set first so that every refusal, including the one just below, is logged and counted under
    // this request's kind.
    kind_ = request_kind_name(request);
    if (acting_as_pipe_client()) {
      log_("control: a request reached the core while acting as the client: refused");
      return refuse(std::string(kWhoAskedUnreadable));
    }
    // Status and watch need no permission check, because status_answer itself trims what an asker
    // away from the console sees.
    if (std::holds_alternative<Request::Status>(request.value) ||
        std::holds_alternative<Request::Watch>(request.value)) {
      return {status_answer(core_, asker_), false};
    }
    // Read once per request, so every check and log line for it sees the same console session.
    console_ = core_.console();
    who_ = short_user_sid(asker_.sid);
    return std::visit(
        [&](const auto& r) -> ControlAnswer {
          using T = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<T, Request::Pair>) {
            return pair(request);
          } else if constexpr (std::is_same_v<T, Request::CancelPair>) {
            return cancel_pair(request);
          } else if constexpr (std::is_same_v<T, Request::Remove>) {
            return remove(request, r.id);
          } else if constexpr (std::is_same_v<T, Request::Disconnect>) {
            return disconnect(request);
          } else if constexpr (std::is_same_v<T, Request::KeepReachable>) {
            return keep_reachable(request, r.on);
          } else {
            // Status and Watch already returned above; this branch only makes the visit cover
            // every alternative.
            return {status_answer(core_, asker_), false};
          }
        },
        request.value);
  }

 private:
  // The log line is built only when this kind is refused for the first time on the connection.
  ControlAnswer refuse(std::string reason) {
    return counted_refusal(
        record_, kind_, log_,
        [&] {
          return fmt::format("control: {} refused for {} in session {}: {}", kind_, short_user_sid(asker_.sid),
                             asker_.session_id, reason);
        },
        reason);
  }

  std::optional<std::string> check(const Request& request, std::optional<std::string_view> owner = std::nullopt) {
    return request_refusal(request, asker_, console_, core_.own_image_path(), owner);
  }

  static ControlAnswer done() { return {Response{Response::Done{}}, false}; }

  ControlAnswer pair(const Request& request) {
    // Checks run in order: request_refusal, a signed-in console user, then no phone connected. The
    // offer is made for the console user's SID, not the asker's.
    if (auto no = check(request)) return refuse(std::move(*no));
    // Only a LocalSystem asker gets this far with nobody signed in.
    if (!is_signed_in(console_.user)) return refuse("not the signed-in user");
    if (core_.status().phone) return refuse(std::string(kPhoneConnected));
    const std::string& user = console_.user.sid;
    auto offer = core_.start_pairing(user);
    if (!offer) {
      log_(fmt::format("control: no pairing code for {} ({})", short_user_sid(user), offer.error().to_string()));
      // The service could not make a code, which is not the asker's doing: it is refused but not
      // counted.
      return {Response{Response::Refused{"a pairing code could not be made"}}, false};
    }
    auto now = core_.now();
    auto status = core_.status();
    std::uint64_t lifetime = whole_ms(wire::kPairingLifetime);
    // When the running offer came back, the answer gives the time it has left (42.5 s left gives
    // 42500 ms). A new offer gets the full lifetime.
    if (status.offer && same_offer(*status.offer, *offer)) lifetime = whole_ms(status.offer->expires - now);
    // Each copy of s is wiped once it is no longer needed: the snapshot's here, the offer's after
    // copying it into shown, and shown's after the link is made.
    if (status.offer) wipe(status.offer->s);
    log_(fmt::format("control: a pairing code for {}", short_user_sid(user)));
    wire::PairingOffer shown{offer->k, offer->s, offer->n, offer->expires, false};
    wipe(offer->s);
    Response answer{Response::Code{wire::pairing_link(shown), lifetime}};
    wipe(shown.s);
    return {std::move(answer), false};
  }

  ControlAnswer cancel_pair(const Request& request) {
    if (auto no = check(request)) return refuse(std::move(*no));
    core_.cancel_pairing();
    log_(fmt::format("control: the pairing code cancelled for {}", who_));
    return done();
  }

  ControlAnswer remove(const Request& request, const std::string& id) {
    auto phones = core_.phones();
    auto phone = std::find_if(phones.begin(), phones.end(), [&](const Phone& p) { return p.id == id; });
    if (phone == phones.end()) {
      // For an unknown id the console check still comes first, so an asker away from the console
      // gets that reason and cannot tell whether the id exists.
      if (auto no = console_refusal(asker_, console_)) return refuse(std::move(*no));
      return refuse("no such phone");
    }
    std::optional<std::string_view> owner;
    if (phone->owner) owner = *phone->owner;
    if (auto no = check(request, owner)) return refuse(std::move(*no));
    auto removed = core_.remove_phone(id);
    // Touched whatever the outcome, since the phone's session may have ended even when the book
    // failed.
    core_.touch_status();
    if (!removed) {
      // Not the asker's fault: not counted, and never the last answer.
      log_(fmt::format("control: could not remove the phone {} ({})", short_id(id), describe(removed.error().kind())));
      return {Response{Response::Refused{std::string(kRemoveFailed)}}, false};
    }
    log_(fmt::format("control: removed the phone {} for {}", short_id(id), who_));
    return done();
  }

  ControlAnswer disconnect(const Request& request) {
    if (auto no = check(request)) return refuse(std::move(*no));
    core_.disconnect();
    log_(fmt::format("control: disconnect for {}", who_));
    return done();
  }

  ControlAnswer keep_reachable(const Request& request, bool on) {
    if (auto no = check(request)) return refuse(std::move(*no));
    // A failed write is only logged: the new value is in force anyway, so the asker still gets
    // done.
    if (auto written = core_.set_keep_reachable(on); !written) {
      log_(fmt::format("the settings could not be saved ({})", describe(written.error().kind())));
    }
    log_(fmt::format("control: keep this PC reachable {} for {}", on ? "on" : "off", who_));
    core_.touch_status();
    return done();
  }

  // These references are held only for one handle call; console_ and who_ are filled only for
  // kinds other than status and watch.
  RunningCore& core_;
  const Asker& asker_;
  RefusalRecord& record_;
  LogSink log_;
  std::string_view kind_;
  ConsoleSession console_;
  std::string who_;
};

}  // namespace

bool RefusalRecord::count_and_note(std::string_view key) {
  // Stops at the uint32 maximum instead of wrapping back, so a long run of refusals keeps counting
  // as last.
  if (count != std::numeric_limits<std::uint32_t>::max()) ++count;
  // Keys compare exactly: a repeated kind is counted but not logged again.
  if (std::find(logged.begin(), logged.end(), key) != logged.end()) return false;
  logged.emplace_back(key);
  return true;
}

std::string_view request_kind_name(const Request& request) {
  constexpr std::string_view kNames[] = {"status", "watch",      "pair",          "cancel_pair",
                                         "remove", "disconnect", "keep_reachable"};
  // Indexed by the variant's alternative order, so this list must follow Request::value's order:
  // index 4 is remove.
  return kNames[request.value.index()];
}

Asker asker_for(const PipeCaller& caller, const Request& request,
                const std::function<std::optional<std::string>()>& image_path) {
  Asker asker;
  asker.sid = caller.user_sid;
  asker.session_id = caller.session_id;
  // Both elevation and Administrators membership are needed; either one alone leaves the asker
  // unapproved.
  asker.approved = caller.elevated && caller.administrator;
  asker.local_system = caller.user_sid == kSystemSid;
  // The image path is read only for a pair from an approved asker, and only when a reader was
  // given.
  if (std::holds_alternative<Request::Pair>(request.value) && asker.approved && image_path) {
    asker.image_path = image_path();
  }
  return asker;
}

std::string image_path_text(std::u16string_view path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    char32_t unit = path[i];
    bool high = unit >= 0xD800 && unit <= 0xDBFF;
    // A high surrogate joins the next unit only when that unit is a low surrogate: D83D DE00 gives
    // 0x1F600, written as F0 9F 98 80. Otherwise each unit is encoded on its own.
    if (high && i + 1 < path.size() && path[i + 1] >= 0xDC00 && path[i + 1] <= 0xDFFF) {
      unit = 0x10000 + ((unit - 0xD800) << 10) + (path[i + 1] - 0xDC00);
      ++i;
    }
    if (unit < 0x80) {
      out += static_cast<char>(unit);
    } else if (unit < 0x800) {
      out += static_cast<char>(0xC0 | (unit >> 6));
      out += static_cast<char>(0x80 | (unit & 0x3F));
    } else if (unit < 0x10000) {
      out += static_cast<char>(0xE0 | (unit >> 12));
      out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (unit & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (unit >> 18));
      out += static_cast<char>(0x80 | ((unit >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (unit & 0x3F));
    }
  }
  return out;
}

ControlAnswer counted_refusal(RefusalRecord& record, std::string_view key, const LogSink& log,
                              const std::function<std::string()>& log_line, std::string reason) {
  if (record.count_and_note(key)) log(log_line());
  // count already includes this refusal: the first and second give last false, the third and every
  // later one give last true.
  bool last = record.count >= kLastRefusal;
  return {Response{Response::Refused{std::move(reason)}}, last};
}

ControlAnswer handle_control_request(RunningCore& core, const Request& request, const Asker& asker,
                                     RefusalRecord& record) {
  // A fresh Handler per request, so only the RefusalRecord carries over between requests on a
  // connection.
  return Handler(core, asker, record).handle(request);
}

Response status_answer(RunningCore& core, const Asker& asker) {
  auto snapshot = core.status();
  bool keep = core.keep_reachable();
  auto console = core.console();
  StatusView view;
  view.in_session = snapshot.phone.has_value();
  view.keep_reachable = keep;
  // The snapshot's s is wiped before either return; the answer shows only whether an offer exists.
  if (snapshot.offer) wipe(snapshot.offer->s);
  // An asker who fails the console check sees only in_session and keep_reachable: no connected
  // phone, no phone list and no pairing flag.
  if (console_refusal(asker, console)) return Response{Response::Status{std::move(view)}};
  if (snapshot.phone) {
    const Phone& p = *snapshot.phone;
    // The same rule as phone_views: a missing or empty owner is never the asker's.
    bool mine = p.owner && !p.owner->empty() && *p.owner == asker.sid;
    view.connected = PhoneView{p.id, p.name, mine};
  }
  view.phones = phone_views(core.phones(), asker.sid);
  view.pairing = snapshot.offer.has_value();
  return Response{Response::Status{std::move(view)}};
}

}  // namespace hoplark::host
