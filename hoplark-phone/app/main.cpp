// hoplark-phone: connects to a host as a phone would, sends lines, reads
// what the host sends and reports counts, timings and the close reason.
#include <algorithm>
#include <charconv>
#include <cstdio>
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

struct Options {
  link::EndpointId host{};
  std::optional<std::string> pair;
  bool hello = false;
  bool ping = false;
  std::vector<std::string> types;
  std::optional<std::string> save;
  std::int64_t width = 1280;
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
  bool relay_only = false;
  std::optional<asio::ip::udp::endpoint> bind;
  std::vector<std::string> lines;
  bool echo = false;
  int seconds = 0;
  std::optional<std::string> expect_close;
};

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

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
  auto comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto x = count_of(text.substr(0, comma));
  auto y = count_of(text.substr(comma + 1));
  if (!x || !y) return std::nullopt;
  return wire::Point{static_cast<double>(*x), static_cast<double>(*y)};
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  bool have_host = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string_view(argv[++i]);
    };
    if (a == "--pair") {
      auto v = value();
      auto link = v ? phone::parse_pairing_link(*v) : Result<phone::PairingLink>(fail("no link"));
      if (!link) return std::nullopt;
      o.host = link->host;
      o.pair = link->secret;
      o.hello = true;
      have_host = true;
    } else if (a == "--hello") {
      o.hello = true;
    } else if (a == "--ping") {
      o.ping = true;
    } else if (a == "--type") {
      auto v = value();
      if (!v) return std::nullopt;
      o.types.emplace_back(*v);
    } else if (a == "--save") {
      auto v = value();
      if (!v) return std::nullopt;
      o.save = std::string(*v);
    } else if (a == "--width") {
      auto v = value();
      auto n = v ? count_of(*v) : std::nullopt;
      if (!n || *n == 0) return std::nullopt;
      o.width = static_cast<std::int64_t>(*n);
    } else if (a == "--key") {
      auto v = value();
      auto seed = v ? key_of(*v) : std::nullopt;
      if (!seed) return std::nullopt;
      o.key = *seed;
    } else if (a == "--decode") {
      o.decode = true;
    } else if (a == "--png") {
      auto v = value();
      if (!v) return std::nullopt;
      o.png = std::string(*v);
      o.decode = true;
    } else if (a == "--move") {
      auto v = value();
      auto p = v ? point_of(*v) : std::nullopt;
      if (!p) return std::nullopt;
      o.moves.push_back(*p);
    } else if (a == "--keep-active") {
      o.keep_active = true;
    } else if (a == "--click") {
      o.click = true;
    } else if (a == "--host") {
      auto v = value();
      auto key = v ? key_of(*v) : std::nullopt;
      if (!key) return std::nullopt;
      o.host = *key;
      have_host = true;
    } else if (a == "--addr") {
      auto v = value();
      auto ep = v ? phone::parse_socket_address(*v) : std::nullopt;
      if (!ep) return std::nullopt;
      o.addr = *ep;
    } else if (a == "--relay") {
      auto v = value();
      if (!v || !link::parse_url(*v)) return std::nullopt;
      o.relays.emplace_back(*v);
    } else if (a == "--dns-zone") {
      auto v = value();
      if (!v || v->empty()) return std::nullopt;
      o.dns_zones.emplace_back(*v);
    } else if (a == "--dns-only") {
      o.dns_only = true;
    } else if (a == "--dns-server") {
      auto v = value();
      auto ep = v ? phone::parse_socket_address(*v) : std::nullopt;
      if (!ep) return std::nullopt;
      o.dns_server = *ep;
    } else if (a == "--relay-only") {
      o.relay_only = true;
    } else if (a == "--bind") {
      auto v = value();
      auto ep = v ? phone::parse_socket_address(*v) : std::nullopt;
      if (!ep) return std::nullopt;
      o.bind = *ep;
    } else if (a == "--relay-trust") {
      auto v = value();
      if (!v) return std::nullopt;
      o.relay_trust = std::string(*v);
    } else if (a == "--line") {
      auto v = value();
      if (!v) return std::nullopt;
      o.lines.emplace_back(*v);
    } else if (a == "--echo") {
      o.echo = true;
    } else if (a == "--seconds") {
      auto v = value();
      if (!v) return std::nullopt;
      try {
        o.seconds = std::stoi(std::string(*v));
      } catch (...) {
        return std::nullopt;
      }
      if (o.seconds < 0) return std::nullopt;
    } else if (a == "--expect-close") {
      auto v = value();
      if (!v) return std::nullopt;
      o.expect_close = std::string(*v);
    } else {
      return std::nullopt;
    }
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

// Reads frames for the asked time: counts pictures and events, prints each
// event, answers with "got" for the bytes taken, pings once a second and
// saves the pictures' H.264.
asio::awaitable<int> read_frames(phone::TestPhone& phone, const Options& o) {
  std::FILE* save = nullptr;
  if (o.save) {
    save = std::fopen(o.save->c_str(), "wb");
    if (!save) {
      say("cannot write " + *o.save);
      co_return 1;
    }
  }
  auto started = std::chrono::steady_clock::now();
  auto deadline = started + std::chrono::seconds(o.seconds);
  auto next_ping = started;
  auto next_nudge = started + 1s;
  int nudges = 0;
  std::uint64_t keys = 0;
  std::optional<wire::VideoHeader> last;
  std::optional<phone::PictureWatch> watch;
  if (o.decode) {
    auto decoder = phone::open_h264_decoder();
    if (!decoder) {
      say("decode: " + decoder.error().to_string());
      co_return 1;
    }
    watch.emplace(std::move(*decoder));
  }
  bool input_sent = !o.decode;
  bool moved = false;
  phone::AnnexBRebuilder stream;
  std::vector<std::uint8_t> annexb;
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
    bool nudging = o.keep_active && input_sent && !o.moves.empty();
    if (nudging && now >= next_nudge) {
      auto at = o.moves.back();
      if (++nudges % 2 != 0) at.x += 1;
      wire::PhoneMsg nudge{wire::PhoneMsg::MoveTo{at.x, at.y}};
      (void)co_await phone.send_line(to_compact(nudge.to_json()));
      next_nudge = now + 1s;
    }
    auto wait = std::min({deadline, o.ping ? next_ping : deadline, nudging ? next_nudge : deadline}) - now;
    auto read = phone.read_frame();
    auto frame = co_await with_timeout(wait, std::move(read));
    if (!frame) continue;
    if (!*frame) {
      say("read: " + frame->error().to_string());
      status = 1;
      break;
    }
    if (!**frame) {
      say("the host ended the stream");
      break;
    }
    auto& f = ***frame;
    if (f.kind == static_cast<std::uint8_t>(wire::FrameKind::Video)) {
      last = wire::VideoHeader::from_be(f.payload);
      if (!last) {
        say("a picture without its header");
        status = 1;
        break;
      }
      if (last->flags & wire::VideoHeader::kFlagKey) ++keys;
    } else {
      say("event " + std::string(f.payload.begin(), f.payload.end()));
    }
    if (watch) {
      if (auto r = watch->take(f, std::chrono::steady_clock::now()); !r) {
        say("decode: " + r.error().to_string());
        status = 1;
        break;
      }
      if (!moved && watch->moved_to()) {
        moved = true;
        say(fmt::format("pointer now at {},{}", watch->moved_to()->x, watch->moved_to()->y));
      }
      if (!input_sent && watch->decoded() > 0) {
        // The input goes once the phone has seen where the pointer was.
        input_sent = true;
        if (auto r = co_await send_input(phone, o); !r) {
          say("send: " + r.error().to_string());
          status = 1;
          break;
        }
      }
    }
    if (save) {
      // The pictures come without parameter sets: the codec events carry them.
      annexb.clear();
      if (auto r = stream.take(f, annexb); !r) {
        say("save: " + r.error().to_string());
        status = 1;
        break;
      }
      std::fwrite(annexb.data(), 1, annexb.size(), save);
    }
    wire::PhoneMsg got{wire::PhoneMsg::Got{phone.stats().bytes_received}};
    (void)co_await phone.send_line(to_compact(got.to_json()));
  }
  if (save) std::fclose(save);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  auto& st = phone.stats();
  say(fmt::format("{} pictures ({} key) and {} events, {} bytes in {:.1f} s ({:.1f} pictures/s, {:.2f} Mbit/s)",
                  st.video_frames, keys, st.events, st.bytes_received, took,
                  static_cast<double>(st.video_frames) / took,
                  static_cast<double>(st.bytes_received) * 8 / took / 1e6));
  if (last) say(fmt::format("last picture: #{} at {} ms, {}x{}", last->seq, last->ms, last->width, last->height));
  if (watch) {
    if (auto r = report_decoded(*watch, o); !r) {
      say(r.error().to_string());
      status = 1;
    }
  }
  co_return status;
}

// By reference: g++ 12 cannot copy a struct holding an array into a coroutine frame.
asio::awaitable<int> run(const Options& o) {
  auto host_id = o.host;
  phone::PhoneOptions options;
  options.key = o.key;
  options.relay_only = o.relay_only;
  options.bind = o.bind;
  if (o.dns_only || !o.dns_zones.empty()) {
    options.lookup.https = !o.dns_only;
    options.lookup.dns = true;
    options.lookup.dns_zones = o.dns_zones;
    if (o.dns_zones.empty()) options.lookup.dns_zones = link::AddressLookupSettings::standard().dns_zones;
    if (o.dns_server) options.lookup.dns_query.servers = {*o.dns_server};
  }
  options.log = [](const std::string& line) { say(line); };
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
  if (!o.decode) {
    if (auto r = co_await send_input(*phone, o); !r) {
      say("send: " + r.error().to_string());
      co_return 1;
    }
  }
  std::string sent;
  for (auto& line : o.lines) {
    if (auto r = co_await phone->send_line(line); !r) {
      say("send: " + r.error().to_string());
      co_return 1;
    }
    sent += line + "\n";
  }
  int status = 0;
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

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) {
    std::fputs(std::string(kUsage).c_str(), stderr);
    return 2;
  }
  Runtime rt;
  return block_on(rt, run(*options));
}
