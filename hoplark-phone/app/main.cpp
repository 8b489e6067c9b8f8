// hoplark-phone: connects to a host as a phone would, sends lines, reads
// what the host sends and reports counts, timings and the close reason.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/json.h"
#include "base/runtime.h"
#include "link/link.h"
#include "phone/address.h"
#include "phone/h264_decoder.h"
#include "phone/host_stream.h"
#include "phone/picture_stream.h"
#include "phone/picture_watch.h"
#include "phone/png_file.h"
#include "phone/test_phone.h"
#include "wire/phone.h"

namespace {

using namespace hoplark;
using namespace std::chrono_literals;

// Printed on stderr whenever parse fails, and main then exits with 2.
constexpr std::string_view kUsage =
    "usage: hoplark-phone (--pair LINK | --host ID) [--addr ADDRESS:PORT] [options]\n"
    "  --pair LINK           the host's pairing link: its id, and a hello with the secret\n"
    "  --host ID             the host's endpoint id (64 hexadecimal digits)\n"
    "  --addr ADDRESS:PORT   where the host's endpoint listens; without it the id is\n"
    "                        looked up on the relays and reached through one\n"
    "  --relay URL           a relay to look the id up on (repeatable; the product's\n"
    "                        two relays when absent)\n"
    "  --relay-trust FILE    trust only this PEM file's certificates for relays\n"
    "  --dns-zone ZONE       also look the id up through DNS in ZONE (repeatable)\n"
    "  --dns-only            look the id up through DNS alone, not over HTTPS (the\n"
    "                        product's zones unless --dns-zone is given)\n"
    "  --dns-server ADDRESS:PORT  ask this DNS server instead of the system's resolver\n"
    "  --dns-timeout MS      how long one DNS try waits for an answer (2000 unless given)\n"
    "  --dns-tries N         how many tries each DNS server gets (2 unless given)\n"
    "  --relay-only          stay on the relay: never look for a direct path\n"
    "  --bind ADDRESS:PORT   the phone's own socket (through a relay: loopback unless given)\n"
    "  --hello               send a hello first (implied by --pair)\n"
    "  --line TEXT           send TEXT and a line feed (repeatable)\n"
    "  --type TEXT           send a \"type\" input message (repeatable)\n"
    "  --ping                send a ping each second while reading\n"
    "  --seconds N           read frames for N seconds, confirm them with \"got\", then close\n"
    "  --save FILE           write the pictures as an H.264 (Annex B) stream to FILE\n"
    "  --width N             the picture width the hello asks for (1280 unless given)\n"
    "  --key HEX             the phone's own key (64 hexadecimal digits); a fresh one unless given\n"
    "  --decode              decode the pictures; report their number, size, rate and the pointer\n"
    "  --png FILE            save the last decoded picture as PNG (implies --decode)\n"
    "  --move X,Y            once a picture is decoded, move the pointer there (picture pixels; repeatable)\n"
    "  --click               after the moves, click the left button\n"
    "  --keep-active         after the moves, nudge the pointer a pixel each second, as a hand on the\n"
    "                        phone does (a host with no input for 4 s sends 10 pictures a second)\n"
    "  --echo                end the stream after the lines and expect them back\n"
    "  --expect-close REASON fail unless the host closes with code 0 and REASON\n";

// Defaults match the usage text. A seconds value of 0 means no frames are read at all.
struct Options {
  // Set by --pair or --host. parse fails when neither is given.
  link::EndpointId host{};
  // The secret from the pairing link, passed to the hello as its pair field.
  std::optional<std::string> pair;
  bool hello = false;
  bool ping = false;
  std::vector<std::string> types;
  std::optional<std::string> save;
  std::int64_t width = 1280;
  // Passed to PhoneOptions as is. When absent, the phone makes its own key.
  std::optional<Ed25519Seed> key;
  bool decode = false;
  std::optional<std::string> png;
  std::vector<wire::Point> moves;
  bool click = false;
  bool keep_active = false;
  std::optional<asio::ip::udp::endpoint> addr;
  std::vector<std::string> relays;
  std::optional<std::string> relay_trust;
  std::vector<std::string> dns_zones;
  bool dns_only = false;
  std::optional<asio::ip::udp::endpoint> dns_server;
  std::optional<std::chrono::milliseconds> dns_timeout;
  std::optional<int> dns_tries;
  bool relay_only = false;
  std::optional<asio::ip::udp::endpoint> bind;
  std::vector<std::string> lines;
  bool echo = false;
  int seconds = 0;
  std::optional<std::string> expect_close;
};

// Flushes after every line, so output stays in order with the phone's log lines when stdout is a
// pipe.
void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Accepts only an unsigned decimal covering the whole text. "", "-1", "12x" and values above the
// uint64 range all give nullopt.
std::optional<std::uint64_t> count_of(std::string_view text) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// 32 bytes as 64 hexadecimal digits: an endpoint id or a key.
std::optional<std::array<std::uint8_t, 32>> key_of(std::string_view text) {
  auto bytes = parse_hex(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// "X,Y" in picture pixels.
std::optional<wire::Point> point_of(std::string_view text) {
  // Splits at the first comma. In "3,4,5" the y part "4,5" fails count_of, so the whole point
  // fails.
  auto comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto x = count_of(text.substr(0, comma));
  auto y = count_of(text.substr(comma + 1));
  if (!x || !y) return std::nullopt;
  return wire::Point{static_cast<double>(*x), static_cast<double>(*y)};
}

// The options that are switches, each with the member it turns on.
constexpr std::pair<std::string_view, bool Options::*> kSwitches[] = {
    {"--hello", &Options::hello},           {"--ping", &Options::ping},
    {"--decode", &Options::decode},         {"--keep-active", &Options::keep_active},
    {"--click", &Options::click},           {"--dns-only", &Options::dns_only},
    {"--relay-only", &Options::relay_only}, {"--echo", &Options::echo}};

// Which host, and how to reach it: whether `v` is a good value for option
// `a`, or nullopt when `a` is not one of these.
std::optional<bool> set_reach(Options& o, std::string_view a, std::string_view v, bool& have_host) {
  // --pair implies a hello, because the secret travels in it.
  if (a == "--pair") {
    auto link = phone::parse_pairing_link(v);
    if (!link) return false;
    o.host = link->host;
    o.pair = link->secret;
    o.hello = true;
    have_host = true;
  } else if (a == "--host") {
    auto key = key_of(v);
    if (!key) return false;
    o.host = *key;
    have_host = true;
  } else if (a == "--addr" || a == "--dns-server" || a == "--bind") {
    auto ep = phone::parse_socket_address(v);
    if (!ep) return false;
    (a == "--addr" ? o.addr : a == "--dns-server" ? o.dns_server : o.bind) = *ep;
  } else if (a == "--relay") {
    // The URL is checked here, so run's later parse_url(...).value() on user relays has a parsed
    // value.
    if (!link::parse_url(v)) return false;
    o.relays.emplace_back(v);
  } else if (a == "--relay-trust") {
    // The path is not opened here. relay_targets reads it when connecting.
    o.relay_trust = std::string(v);
  } else if (a == "--dns-zone") {
    if (v.empty()) return false;
    o.dns_zones.emplace_back(v);
  } else if (a == "--dns-timeout" || a == "--dns-tries") {
    auto n = count_of(v);
    // Zero and values above INT_MAX are rejected for both options, so the int cast below cannot
    // overflow.
    if (!n || *n == 0 || *n > std::numeric_limits<int>::max()) return false;
    if (a == "--dns-timeout") {
      o.dns_timeout = std::chrono::milliseconds(*n);
    } else {
      o.dns_tries = static_cast<int>(*n);
    }
  } else {
    return std::nullopt;
  }
  return true;
}

// What the phone sends, reads and keeps: whether `v` is a good value for
// option `a`, or nullopt when `a` is not one of these.
std::optional<bool> set_session(Options& o, std::string_view a, std::string_view v) {
  // Options that repeat append. Single-valued ones overwrite, so the last occurrence wins.
  if (a == "--type") {
    o.types.emplace_back(v);
  } else if (a == "--line") {
    o.lines.emplace_back(v);
  } else if (a == "--save") {
    o.save = std::string(v);
  } else if (a == "--png") {
    o.png = std::string(v);
    o.decode = true;
  } else if (a == "--expect-close") {
    o.expect_close = std::string(v);
  } else if (a == "--width") {
    auto n = count_of(v);
    // A width of zero is rejected.
    if (!n || *n == 0) return false;
    o.width = static_cast<std::int64_t>(*n);
  } else if (a == "--key") {
    auto seed = key_of(v);
    if (!seed) return false;
    o.key = *seed;
  } else if (a == "--move") {
    auto p = point_of(v);
    if (!p) return false;
    o.moves.push_back(*p);
  } else if (a == "--seconds") {
    // stoi throws when there are no digits or the value leaves the int range. Negatives parse and
    // are rejected just below.
    try {
      o.seconds = std::stoi(std::string(v));
    } catch (...) {
      return false;
    }
    if (o.seconds < 0) return false;
  } else {
    return std::nullopt;
  }
  return true;
}

// Each argument is tried first as a switch, and otherwise takes the next argument as its value.
// set_reach is tried before set_session. An option neither knows, or a bad value, fails the whole
// parse.
std::optional<Options> parse(int argc, char** argv) {
  Options o;
  bool have_host = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto on = std::find_if(std::begin(kSwitches), std::end(kSwitches), [&](const auto& s) { return s.first == a; });
    if (on != std::end(kSwitches)) {
      o.*(on->second) = true;
      continue;
    }
    // An option that needs a value, but comes last, fails.
    if (i + 1 >= argc) return std::nullopt;
    std::string_view v = argv[++i];
    auto taken = set_reach(o, a, v, have_host);
    if (!taken) taken = set_session(o, a, v);
    if (!taken || !*taken) return std::nullopt;
  }
  if (!have_host) return std::nullopt;
  return o;
}

// The input lines the options ask for: the moves, a click, the texts.
asio::awaitable<Result<void>> send_input(phone::TestPhone& phone, const Options& o) {
  std::vector<wire::PhoneMsg> msgs;
  for (const auto& p : o.moves) msgs.push_back({wire::PhoneMsg::MoveTo{p.x, p.y}});
  if (o.click) msgs.push_back({wire::PhoneMsg::Click{}});
  for (const auto& text : o.types) msgs.push_back({wire::PhoneMsg::Type{wire::SecretText(text)}});
  for (const auto& msg : msgs) {
    if (auto r = co_await phone.send_line(to_compact(msg.to_json())); !r) co_return r;
  }
  co_return Result<void>{};
}

// What the decoded pictures showed, and the last one saved as asked.
Result<void> report_decoded(const phone::PictureWatch& watch, const Options& o) {
  const auto& last = watch.last();
  if (!last) return fail("no picture was decoded");
  say(fmt::format("decoded {} pictures of {}x{} at {:.1f} pictures/s", watch.decoded(), last->width, last->height,
                  watch.rate()));
  if (auto first = watch.first_pointer()) {
    if (auto to = watch.moved_to()) {
      say(fmt::format("pointer moved from {},{} to {},{}", first->x, first->y, to->x, to->y));
    } else {
      say(fmt::format("pointer seen at {},{}; it did not move", first->x, first->y));
    }
  } else {
    say("pointer not seen in the pictures");
  }
  if (o.png) {
    auto rgb = phone::rgb_of(*last);
    if (auto r = phone::write_png(*o.png, rgb, last->width, last->height); !r) return r;
    say("saved the last picture as " + *o.png);
  }
  return {};
}

// What reading frames keeps from one frame to the next.
struct Reading {
  std::FILE* save = nullptr;  // where the pictures' H.264 goes, when asked
  phone::AnnexBRebuilder stream;
  // Reused for each frame's rebuilt bytes, and cleared before each rebuild.
  std::vector<std::uint8_t> annexb;
  std::optional<phone::PictureWatch> watch;  // when decoding
  // Starts true when not decoding, because run has then already sent the input.
  bool input_sent = false;
  bool moved = false;
  // The count of pictures whose header has the key flag.
  std::uint64_t keys = 0;
  std::optional<wire::VideoHeader> last;
};

// Opens the file and the decoder the options ask for; says why not.
bool open_reading(Reading& r, const Options& o) {
  if (o.save) {
    r.save = std::fopen(o.save->c_str(), "wb");
    if (!r.save) {
      say("cannot write " + *o.save);
      return false;
    }
  }
  if (o.decode) {
    auto decoder = phone::open_h264_decoder();
    if (!decoder) {
      say("decode: " + decoder.error().to_string());
      return false;
    }
    r.watch.emplace(std::move(*decoder));
  }
  r.input_sent = !o.decode;
  return true;
}

// One frame from the host: a picture's header counted or an event printed,
// the picture decoded (the input sent after the first) and saved, then
// confirmed with "got". False, having said why, when reading must stop.
asio::awaitable<bool> take_frame(phone::TestPhone& phone, const Options& o, Reading& r, const phone::HostFrame& f) {
  if (f.kind == static_cast<std::uint8_t>(wire::FrameKind::Video)) {
    r.last = wire::VideoHeader::from_be(f.payload);
    if (!r.last) {
      say("a picture without its header");
      co_return false;
    }
    if (r.last->flags & wire::VideoHeader::kFlagKey) ++r.keys;
  } else {
    say("event " + std::string(f.payload.begin(), f.payload.end()));
  }
  if (r.watch) {
    if (auto taken = r.watch->take(f, std::chrono::steady_clock::now()); !taken) {
      say("decode: " + taken.error().to_string());
      co_return false;
    }
    if (!r.moved && r.watch->moved_to()) {
      r.moved = true;
      say(fmt::format("pointer now at {},{}", r.watch->moved_to()->x, r.watch->moved_to()->y));
    }
    // The input goes only after the first decoded picture, and only once.
    if (!r.input_sent && r.watch->decoded() > 0) {
      // The input goes once the phone has seen where the pointer was.
      r.input_sent = true;
      if (auto sent = co_await send_input(phone, o); !sent) {
        say("send: " + sent.error().to_string());
        co_return false;
      }
    }
  }
  if (r.save) {
    // The pictures come without parameter sets: the codec events carry them.
    r.annexb.clear();
    if (auto rebuilt = r.stream.take(f, r.annexb); !rebuilt) {
      say("save: " + rebuilt.error().to_string());
      co_return false;
    }
    std::fwrite(r.annexb.data(), 1, r.annexb.size(), r.save);
  }
  // The acknowledgement reports cumulative bytes, so a lost "got" is covered by the next one.
  wire::PhoneMsg got{wire::PhoneMsg::Got{phone.stats().bytes_received}};
  (void)co_await phone.send_line(to_compact(got.to_json()));
  co_return true;
}

// What came in the time read: counts, rates, the last picture's header and
// what the decoded pictures showed; false when the pictures fell short.
bool report_reading(const phone::TestPhone& phone, const Options& o, const Reading& r, double took) {
  const auto& st = phone.stats();
  say(fmt::format("{} pictures ({} key) and {} events, {} bytes in {:.1f} s ({:.1f} pictures/s, {:.2f} Mbit/s)",
                  st.video_frames, r.keys, st.events, st.bytes_received, took,
                  static_cast<double>(st.video_frames) / took,
                  static_cast<double>(st.bytes_received) * 8 / took / 1e6));
  if (r.last)
    say(fmt::format("last picture: #{} at {} ms, {}x{}", r.last->seq, r.last->ms, r.last->width, r.last->height));
  if (r.watch) {
    if (auto decoded = report_decoded(*r.watch, o); !decoded) {
      say(decoded.error().to_string());
      return false;
    }
  }
  return true;
}

// Reads frames for the asked time, pinging once a second and nudging the
// pointer as asked, then reports what came.
asio::awaitable<int> read_frames(phone::TestPhone& phone, const Options& o) {
  Reading r;
  if (!open_reading(r, o)) {
    if (r.save) std::fclose(r.save);
    co_return 1;
  }
  auto started = std::chrono::steady_clock::now();
  auto deadline = started + std::chrono::seconds(o.seconds);
  // The first ping goes out at once, and the first nudge a second later.
  auto next_ping = started;
  auto next_nudge = started + 1s;
  int nudges = 0;
  int status = 0;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    if (o.ping && now >= next_ping) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count();
      wire::PhoneMsg ping{wire::PhoneMsg::Ping{Json(ms)}};
      (void)co_await phone.send_line(to_compact(ping.to_json()));
      next_ping = now + 1s;
    }
    // Nudging starts only after the input was sent, and only when there are moves to nudge from.
    bool nudging = o.keep_active && r.input_sent && !o.moves.empty();
    if (nudging && now >= next_nudge) {
      auto at = o.moves.back();
      // Odd nudges go one pixel right of the last move, and even nudges go back. The pointer
      // changes every second yet rests where asked.
      if (++nudges % 2 != 0) at.x += 1;
      wire::PhoneMsg nudge{wire::PhoneMsg::MoveTo{at.x, at.y}};
      (void)co_await phone.send_line(to_compact(nudge.to_json()));
      next_nudge = now + 1s;
    }
    // For example, with a ping due in 300 ms, a nudge in 700 ms and the deadline in 5 s, the read
    // waits 300 ms.
    auto wait = std::min({deadline, o.ping ? next_ping : deadline, nudging ? next_nudge : deadline}) - now;
    auto read = phone.read_frame();
    auto frame = co_await with_timeout(wait, std::move(read));
    // An empty result means the wait ran out. The loop goes back to send what is due.
    if (!frame) continue;
    if (!*frame) {
      say("read: " + frame->error().to_string());
      status = 1;
      break;
    }
    // A read that succeeded but holds no frame means the host ended its stream.
    if (!**frame) {
      say("the host ended the stream");
      break;
    }
    bool taken = co_await take_frame(phone, o, r, ***frame);
    if (!taken) {
      status = 1;
      break;
    }
  }
  if (r.save) std::fclose(r.save);
  // The time actually read, which may be less than asked when the stream ended early. The rates
  // are divided by it.
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!report_reading(phone, o, r, took)) status = 1;
  co_return status;
}

// By reference: g++ 12 cannot copy a struct holding an array into a coroutine frame.
asio::awaitable<int> run(const Options& o) {
  auto host_id = o.host;
  phone::PhoneOptions options;
  options.key = o.key;
  options.relay_only = o.relay_only;
  options.bind = o.bind;
  // The lookup settings change only when DNS is asked for. --dns-only also turns off the HTTPS
  // lookup.
  if (o.dns_only || !o.dns_zones.empty()) {
    options.lookup.https = !o.dns_only;
    options.lookup.dns = true;
    options.lookup.dns_zones = o.dns_zones;
    if (o.dns_zones.empty()) options.lookup.dns_zones = link::AddressLookupSettings::standard().dns_zones;
    if (o.dns_server) options.lookup.dns_query.servers = {*o.dns_server};
    if (o.dns_timeout) options.lookup.dns_query.timeout = *o.dns_timeout;
    if (o.dns_tries) options.lookup.dns_query.tries = *o.dns_tries;
  }
  options.log = [](const std::string& line) { say(line); };
  // Starts as a failure so that either branch below replaces it.
  Result<std::shared_ptr<phone::TestPhone>> connected = fail("not connected");
  if (o.addr) {
    connected = co_await phone::TestPhone::connect(host_id, *o.addr, options);
  } else {
    std::vector<link::RelayServer> relays;
    if (o.relays.empty()) {
      for (auto u : link::kProductRelayUrls)
        relays.push_back({link::parse_url(u).value(), link::kProductRelayQuicPort});
    } else {
      for (const auto& u : o.relays) relays.push_back({link::parse_url(u).value(), link::kProductRelayQuicPort});
    }
    // Fails when the trust file cannot be used. The error is printed and run returns 1.
    auto targets = link::relay_targets(relays, o.relay_trust);
    if (!targets) {
      say("connect: " + targets.error().to_string());
      co_return 1;
    }
    connected = co_await phone::TestPhone::connect_by_id(host_id, *targets, options);
  }
  if (!connected) {
    say("connect: " + connected.error().to_string());
    co_return 1;
  }
  auto phone = *connected;
  say(fmt::format("connected as {} in {:.1f} ms", phone->id_text(),
                  std::chrono::duration<double, std::milli>(phone->stats().connect_time).count()));
  if (o.hello) {
    phone::HelloSettings hello;
    hello.pair = o.pair;
    hello.width = o.width;
    if (auto r = co_await phone->send_line(phone::hello_line(hello)); !r) {
      say("send: " + r.error().to_string());
      co_return 1;
    }
  }
  // Without decoding there is no picture to wait for, so the input goes right after the hello.
  if (!o.decode) {
    if (auto r = co_await send_input(*phone, o); !r) {
      say("send: " + r.error().to_string());
      co_return 1;
    }
  }
  // Collects each line with its line feed, as it should come back when echoed.
  std::string sent;
  for (auto& line : o.lines) {
    if (auto r = co_await phone->send_line(line); !r) {
      say("send: " + r.error().to_string());
      co_return 1;
    }
    sent += line + "\n";
  }
  int status = 0;
  // finish ends the phone's side of the stream, so read_to_end can complete once the host ends its
  // side too.
  if (o.echo) {
    (void)phone->finish();
    auto back = co_await phone->read_to_end();
    if (!back) {
      say("read: " + back.error().to_string());
      co_return 1;
    }
    bool same = std::string(back->begin(), back->end()) == sent;
    say(fmt::format("read {} bytes back, {}", back->size(), same ? "the same" : "different"));
    if (!same) status = 1;
  }
  if (o.seconds > 0) {
    if (auto r = co_await read_frames(*phone, o); r != 0) co_return r;
    // A phone that expects the host's close waits for it instead of racing it.
    if (!phone->close_reason() && !o.expect_close) phone->close(0, "");
  }
  if (o.expect_close || o.echo) {
    auto reason = co_await phone->closed();
    say("closed: " + reason.text());
    // Only a close from the host's application, with code 0 and exactly the expected reason, keeps
    // the status at 0.
    if (o.expect_close && !(reason.kind == link::QuicCloseReason::Kind::PeerApplication && reason.code == 0 &&
                            reason.reason == *o.expect_close))
      status = 1;
  }
  say(fmt::format("sent {} lines ({} bytes), received {} bytes", phone->stats().lines_sent, phone->stats().bytes_sent,
                  phone->stats().bytes_received));
  co_await phone->shutdown();
  co_return status;
}

}  // namespace

// Exits with 2 on bad arguments, and otherwise with run's status: 0 when everything matched, 1 on
// any failure.
int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) {
    std::fputs(std::string(kUsage).c_str(), stderr);
    return 2;
  }
  Runtime rt;
  return block_on(rt, run(*options));
}
