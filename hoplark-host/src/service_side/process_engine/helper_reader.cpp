/*
 * Runs one helper's reading loop: bytes from the pipe are cut into messages, each routed by kind.
 * Pictures go through the frame gate's hold and key-frame rules; events and fatal texts go
 * straight to the outbound queue; desktop reports feed the gate's Winlogon tracking. Every gate
 * access happens under gate.mu and first checks that the gate's generation equals this reader's,
 * so a reader of a replaced helper changes nothing. Logging and posts to the supervisor happen
 * after the lock is released.
 */
#include "process_engine/helper_reader.h"

#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "wire/frame.h"
#include "wire/helper.h"

namespace hoplark::host {

namespace {

void post(HelperReaderContext& c, SupervisorMsg msg) {
  // A supervisor that has ended takes nothing; there is no one to tell.
  (void)c.supervisor->post(std::move(msg));
}

bool is_default_name(std::string_view name) {
  return name.size() == 7 && equals_ignoring_ascii_case(name, "default");
}

void pass_event(HelperReaderContext& c, const Json& value) {
  std::lock_guard lock(c.gate->mu);
  if (c.gate->generation != c.generation) return;
  // Events and fatal texts pass even during a hold; only pictures are held.
  c.out.push(OutItem::Frame{wire::Frame::event(value)});
}

void pass_fatal(HelperReaderContext& c, std::string reason) {
  std::lock_guard lock(c.gate->mu);
  if (c.gate->generation != c.generation) return;
  c.out.push(OutItem::Fatal{std::move(reason)});
}

}  // namespace

void pass_helper_picture(HelperReaderContext& c, wire::Bytes payload, bool key, MonoTime now) {
  FrameGate& gate = *c.gate;
  std::unique_lock lock(gate.mu);
  if (gate.generation != c.generation) return;
  // The watch's latest value, not a fresh query: one per picture is cheap.
  auto reading = c.console.borrow();
  // A logon count above the one the gate last saw starts a hold and wants a key frame for when it
  // lifts.
  if (reading.logons > gate.logons_seen) {
    gate.logons_seen = reading.logons;
    ++gate.hold_events;
    gate.want_key = true;
    if (!gate.hold_since) {
      // begin_hold with 1 counts this very picture as the first held.
      gate.begin_hold(now, 1);
      lock.unlock();
      c.log(kLogonHoldText);
      post(c, {SupervisorMsg::Recheck{}});
      return;
    }
  }
  // sign_in_check may start a hold itself; then this picture counts as held too.
  bool began = gate.sign_in_check(reading, now);
  if (gate.hold_since) {
    ++gate.held;
    lock.unlock();
    if (began) {
      c.log(kSignInHoldText);
      post(c, {SupervisorMsg::Recheck{}});
    }
    return;
  }
  if (key) {
    gate.want_key = false;
  } else if (gate.want_key) {
    gate.stalled = true;
    bool ask = gate.key_request_due(now);
    lock.unlock();
    if (ask) post(c, {SupervisorMsg::KeyframeWanted{c.generation}});
    return;
  }
  if (c.out.push_video(std::move(payload), key)) {
    // A picture that got through clears stalled; want_key is cleared above only by a key frame.
    gate.stalled = false;
    return;
  }
  // Refused (too big, closed or too many waiting): the stream has a gap now.
  gate.want_key = true;
  gate.stalled = true;
  bool ask = gate.key_request_due(now);
  lock.unlock();
  if (ask) post(c, {SupervisorMsg::KeyframeWanted{c.generation}});
}

void note_helper_desktop(HelperReaderContext& c, const std::string& name, MonoTime now) {
  auto reading = c.console.borrow();
  FrameGate& gate = *c.gate;
  std::unique_lock lock(gate.mu);
  if (gate.generation != c.generation) return;
  bool was_winlogon = gate.helper_on_winlogon();
  bool is_winlogon = is_winlogon_name(name);
  gate.helper_desktop = name;
  // Leaving Winlogon counts as a hold event even when no hold starts.
  if (was_winlogon && !is_winlogon) ++gate.hold_events;
  if (is_winlogon) {
    gate.left_winlogon = true;
  } else if (gate.left_winlogon) {
    std::string_view text = kToOtherHoldText;
    if (is_default_name(name)) {
      gate.left_winlogon = false;
      text = kToDefaultHoldText;
    }
    ++gate.hold_events;
    gate.want_key = true;
    if (!gate.hold_since) {
      gate.begin_hold(now);
      lock.unlock();
      c.log(text);
      post(c, {SupervisorMsg::Recheck{}});
      return;
    }
  }
  bool began = gate.sign_in_check(reading, now);
  bool held = gate.hold_since.has_value();
  lock.unlock();
  if (began) c.log(kSignInHoldText);
  // Recheck is posted whenever a hold is on, new or not, so the supervisor looks again after every
  // desktop report.
  if (held) post(c, {SupervisorMsg::Recheck{}});
}

void read_helper_frames(HelperReaderContext c) {
  wire::FromHelperReader frames;
  std::vector<std::uint8_t> buffer(65'536);
  bool said_gone = false;
  for (;;) {
    auto n = c.reader->read(buffer);
    // Interrupted reads are retried; any other error or a zero-length read ends the loop.
    if (!n && n.error().kind() == IoErrorKind::Interrupted) continue;
    if (!n || *n == 0) break;
    auto got = frames.push(std::span<const std::uint8_t>(buffer.data(), *n));
    if (!got) {
      c.log(fmt::format("helper {}: a message that cannot be read: {}", c.pid, got.error().to_string()));
      break;
    }
    for (auto& message : *got) {
      auto now = std::chrono::steady_clock::now();
      std::visit(
          [&](auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, wire::FromHelper::Video>) {
              pass_helper_picture(c, std::move(m.payload), m.key, now);
            } else if constexpr (std::is_same_v<T, wire::FromHelper::Event>) {
              pass_event(c, m.value);
            } else if constexpr (std::is_same_v<T, wire::FromHelper::Fatal>) {
              pass_fatal(c, std::move(m.reason));
            } else if constexpr (std::is_same_v<T, wire::FromHelper::Log>) {
              c.log(fmt::format("helper {}: {}", c.pid, m.s));
            } else if constexpr (std::is_same_v<T, wire::FromHelper::Desktop>) {
              note_helper_desktop(c, m.name, now);
            } else {
              // The remaining kind is the helper saying it is going; HelperEnded carries that.
              said_gone = true;
            }
          },
          message.value);
    }
  }
  post(c, {SupervisorMsg::HelperEnded{c.generation, said_gone}});
}

}  // namespace hoplark::host
