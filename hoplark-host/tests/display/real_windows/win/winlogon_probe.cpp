/*
 * Runs a capture helper in the console session and, on a second thread, reads its messages into a
 * shared record, keeping the video only once the helper reports the Winlogon desktop. The main
 * thread sends Start, asks once for a key picture when Winlogon is reported, and waits until a
 * second has passed since the first kept picture, the stream ends, or a minute runs out. It then
 * sends Stop, stops the helper, joins the reader, and writes a line report plus a file of
 * length-prefixed access units. The two threads touch the record only under its mutex and signal
 * changes through its condition variable.
 */
#include "real_windows/win/winlogon_probe.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/bytes.h"
#include "pipes/byte_stream.h"
#include "real_windows/win/kit_helper.h"
#include "real_windows/win/real_windows.h"
#include "wire/frame.h"
#include "wire/helper.h"

namespace hoplark::host::real {
namespace {

using namespace std::chrono_literals;

// The match is case-insensitive and exact, so "WINLOGON" matches but "Winlogon2" does not.
bool is_winlogon(const std::string& name) {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "winlogon";
}

// What the reading thread has seen, under its lock.
struct Seen {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> desktops;
  std::vector<std::string> logs;
  std::vector<wire::Bytes> units;  // on Winlogon, from its first key picture
  // Set by the first kept unit; the main loop measures its one second from here.
  std::optional<std::chrono::steady_clock::time_point> first_at;
  // Follows the latest Desktop message, so leaving Winlogon stops the collecting again.
  bool on_winlogon = false;
  bool ended = false;
  std::string end;
};

// Called with the lock held. Video is kept only while on Winlogon, only when the payload is longer
// than its header, and only once a key picture has started the list. The header bytes are
// stripped, and a payload of exactly kSize bytes is dropped.
void take(Seen& seen, wire::FromHelper& message) {
  if (auto* desktop = std::get_if<wire::FromHelper::Desktop>(&message.value)) {
    seen.desktops.push_back(desktop->name);
    seen.on_winlogon = is_winlogon(desktop->name);
  } else if (auto* log = std::get_if<wire::FromHelper::Log>(&message.value)) {
    seen.logs.push_back(log->s);
  } else if (auto* fatal = std::get_if<wire::FromHelper::Fatal>(&message.value)) {
    seen.logs.push_back("fatal: " + fatal->reason);
  } else if (auto* video = std::get_if<wire::FromHelper::Video>(&message.value)) {
    if (!seen.on_winlogon || video->payload.size() <= wire::VideoHeader::kSize) return;
    if (seen.units.empty() && !video->key) return;
    if (!seen.first_at) seen.first_at = std::chrono::steady_clock::now();
    seen.units.emplace_back(video->payload.begin() + wire::VideoHeader::kSize, video->payload.end());
  }
}

// Reads up to 64 KiB per call. A zero-byte read ends the loop as a closed pipe, and a read or
// framing error ends it with its reason. `ended` is always set at the end, which the main loop
// relies on to stop waiting.
void read_helper(ByteReader& reader, Seen& seen) {
  wire::FromHelperReader frames;
  std::vector<std::uint8_t> block(65'536);
  std::string end = "the helper's pipe closed";
  for (;;) {
    auto got = reader.read(block);
    if (!got) {
      end = "reading the helper failed: " + io_error_text(got.error());
      break;
    }
    if (*got == 0) break;
    auto messages = frames.push(std::span(block.data(), *got));
    if (!messages) {
      end = "the helper's stream is unreadable: " + messages.error().to_string();
      break;
    }
    // The lock covers only applying the messages, not the blocking read, so the main thread can
    // keep waiting on the record meanwhile.
    std::lock_guard lock(seen.mu);
    for (auto& message : *messages) take(seen, message);
    seen.changed.notify_all();
  }
  std::lock_guard lock(seen.mu);
  seen.ended = true;
  seen.end = end;
  seen.changed.notify_all();
}

}  // namespace

std::vector<std::string> stream_the_sign_in_screen(const std::filesystem::path& stream_file) {
  std::vector<std::string> out;
  const DWORD console = WTSGetActiveConsoleSessionId();
  out.push_back(fmt::format("console session: {}", console));
  // The launch log is shared with the forwarding sink, so lines logged during the launch are kept
  // and reported at the end.
  auto launch_log = std::make_shared<std::vector<std::string>>();
  auto log = LogSink::forwarding([launch_log](std::string_view text) { launch_log->emplace_back(text); });
  auto helper = launch_kit_helper(console, log);
  if (!helper) {
    out.push_back("launch failed: " + helper.error());
    return out;
  }
  auto reader = (*helper)->take_reader();
  Seen seen;
  // The thread holds `reader` and `seen` by reference; it is joined before `seen` is read without
  // the lock and before both go out of scope.
  std::thread reading([&] { read_helper(*reader, seen); });
  auto started = (*helper)->send(wire::ToHelper{wire::ToHelper::Start{1280, 30, 4'000'000}});
  // A failed Start is only reported; the wait below then lasts until the stream ends or the minute
  // passes.
  out.push_back(started ? "start sent: yes" : "start sent: " + io_error_text(started.error()));
  bool asked_key = false;
  std::chrono::nanoseconds covered{0};
  {
    // A second of pictures on Winlogon, or a minute at most.
    std::unique_lock lock(seen.mu);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!seen.ended && std::chrono::steady_clock::now() < deadline) {
      // The lock is released while sending so the reader can keep taking messages. `asked_key`
      // limits the request to one per run.
      if (seen.on_winlogon && !asked_key) {
        // The stream can be decoded from the first key picture on the new desktop.
        lock.unlock();
        (void)(*helper)->send(wire::ToHelper{wire::ToHelper::Keyframe{}});
        lock.lock();
        asked_key = true;
      }
      // For example, with the first unit at 5.2 s the loop breaks at its first wake at or after
      // 6.2 s, up to 100 ms late.
      if (seen.first_at && std::chrono::steady_clock::now() - *seen.first_at >= 1s) break;
      seen.changed.wait_for(lock, 100ms);
    }
    // Stays zero when no unit was ever kept.
    if (seen.first_at) covered = std::chrono::steady_clock::now() - *seen.first_at;
  }
  (void)(*helper)->send(wire::ToHelper{wire::ToHelper::Stop{}});
  (*helper)->stop(std::chrono::seconds(10));
  // Joined after the helper is stopped, which ends the reader's loop.
  reading.join();
  auto code = (*helper)->exit_code();
  out.push_back(code ? fmt::format("helper exit: {}", *code) : std::string("helper exit: unknown"));
  std::string desktops;
  for (const auto& name : seen.desktops) desktops += (desktops.empty() ? "" : ", ") + name;
  out.push_back("desktops: " + desktops);
  out.push_back(fmt::format("winlogon pictures: {}", seen.units.size()));
  out.push_back(
      fmt::format("winlogon milliseconds: {}", std::chrono::duration_cast<std::chrono::milliseconds>(covered).count()));
  out.push_back("end: " + seen.end);
  // The file is truncated even when no unit was kept, so it is then left empty.
  std::ofstream stream(stream_file, std::ios::binary | std::ios::trunc);
  for (const auto& unit : seen.units) {
    std::uint8_t length[4];
    // Big-endian length: a 300-byte unit is preceded by 00 00 01 2C.
    store_be32(length, static_cast<std::uint32_t>(unit.size()));
    stream.write(reinterpret_cast<const char*>(length), 4);
    stream.write(reinterpret_cast<const char*>(unit.data()), unit.size());
  }
  for (const auto& line : *launch_log) out.push_back("log: " + line);
  for (const auto& line : seen.logs) out.push_back("helper: " + line);
  return out;
}

}  // namespace hoplark::host::real
