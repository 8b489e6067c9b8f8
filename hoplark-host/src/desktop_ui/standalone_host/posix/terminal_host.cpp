/*
 * Runs the standalone host in a terminal. The main thread blocks the host's signals, opens the log
 * and settings, then starts the signal watch and a thread that brings the core up. After that it
 * loops on the event queue, and TerminalHost turns each event into printed status lines or pairing
 * codes. A code is printed as a QR drawing plus the link, and its expiry deadline also bounds each
 * wait. The link's bound addresses are noted by the binding coroutine under a mutex and read by
 * the loop when it first takes phones. Quitting stops the core, then the runtime, then joins the
 * start thread.
 */
#include "standalone_host/posix/terminal_host.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/runtime.h"
#include "files/folders.h"
#include "standalone_host/posix/qr_text.h"
#include "standalone_host/posix/terminal_events.h"
#include "standalone_host/standalone_host.h"
#include "state/display_text.h"
#include "wire/pairing.h"

namespace hoplark::host {

namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

std::string computer_name() {
  char name[256] = {};
  // One byte is held back so the name stays terminated even when it is truncated. An error or an
  // empty name gives "Linux".
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "Linux";
  return sanitize_display_text(name);
}

// Where a phone can reach the endpoint: each socket's own address, or for a
// socket bound on every address, each of this machine's addresses of its
// family.
std::vector<udp::endpoint> reachable_addresses(const std::vector<udp::endpoint>& bound) {
  std::vector<udp::endpoint> out;
  ifaddrs* list = nullptr;
  // Without the interface list, wildcard sockets are reported as bound.
  if (::getifaddrs(&list) != 0) list = nullptr;
  for (const auto& ep : bound) {
    if (!ep.address().is_unspecified() || list == nullptr) {
      out.push_back(ep);
      continue;
    }
    for (auto* a = list; a != nullptr; a = a->ifa_next) {
      if (a->ifa_addr == nullptr) continue;
      if (ep.address().is_v4() && a->ifa_addr->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        // The IPv4 address is in network order; ntohl gives the host-order value that asio's
        // constructor takes.
        out.emplace_back(asio::ip::address_v4(ntohl(in->sin_addr.s_addr)), ep.port());
      } else if (ep.address().is_v6() && a->ifa_addr->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
        asio::ip::address_v6::bytes_type bytes;
        std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr), bytes.begin());
        asio::ip::address_v6 v6(bytes, in6->sin6_scope_id);
        if (v6.is_link_local()) continue;  // a phone would need the interface named
        out.emplace_back(v6, ep.port());
      }
    }
  }
  if (list != nullptr) ::freeifaddrs(list);
  return out;
}

std::string endpoint_text(const udp::endpoint& ep) {
  // IPv6 addresses are bracketed so that the port after the last colon is not read as part of the
  // address.
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// The link's addresses, kept by the binder for the terminal to print.
struct BoundAddresses {
  std::mutex mu;
  std::vector<udp::endpoint> addresses;
};

asio::awaitable<Result<link::Link>> bind_and_note(link::HostKey key, std::shared_ptr<BoundAddresses> slot,
                                                  link::RelayMode mode, link::LinkSettings settings) {
  auto link = co_await link::Link::bind(key, std::nullopt, mode, std::move(settings));
  if (link) {
    // The list is written under the mutex because the terminal's loop reads it from another
    // thread.
    std::lock_guard lock(slot->mu);
    slot->addresses = link->local_addresses();
  }
  co_return link;
}

// The host's user-facing side: the terminal's loop acts on the events as the
// tray's loop would on its window messages.
class TerminalHost {
 public:
  TerminalHost(TerminalHostOptions& options, LogSink log, Records records, Settings settings,
               std::shared_ptr<AppShared> shared, std::shared_ptr<BoundAddresses> bound)
      : out_(options.out),
        log_(std::move(log)),
        records_(std::move(records)),
        settings_(settings),
        shared_(std::move(shared)),
        bound_(std::move(bound)) {}

  void say(std::string_view line) { out_(fmt::format("{}\n", line)); }

  void on_state_changed() {
    auto view = shared_->view();
    const auto& phone = view.status.phone;
    // A change of phone id is what counts; the same phone reported again changes nothing.
    if (phone && phone->id != last_connected_) {
      // A phone that connects ends a pairing: its code is of no more use.
      if (code_until_) close_pairing();
      last_connected_ = phone->id;
    } else if (!phone) {
      last_connected_.reset();
    }
    // This is true on the first event that finds the core taking phones. The addresses are printed
    // before the status line, and the first-start code after it.
    bool first = view.start_state == kStartTakingPhones && !taking_phones_seen_;
    if (first) {
      taking_phones_seen_ = true;
      show_where_to_reach();
    }
    std::string line;
    switch (view.start_state) {
      case kStartTakingPhones:
        line = phone ? "Connected: " + shorten_display_text(phone->name) : "Waiting for your phone";
        break;
      case kStartFailed:
        line = "Hoplark could not start. Quit and open it again.";
        break;
      case kStartPhonesUnreadable:
        line = "Hoplark can't read its paired phones right now";
        break;
      default:
        break;
    }
    // A status line equal to the last one printed is skipped, and other start states print
    // nothing.
    if (!line.empty() && line != last_line_) {
      say(line);
      last_line_ = line;
    }
    if (first) first_start();
  }

  void open_pairing() {
    if (shared_->view().start_state != kStartTakingPhones) {
      log_("the pairing window waits until Hoplark takes phones");
      say("Pairing waits until Hoplark takes phones.");
      return;
    }
    auto core = shared_->core();
    if (!core) return;
    auto now = std::chrono::steady_clock::now();
    auto status = core->status();
    // The offer's expiry is compared with a steady_clock now, so an unexpired offer is shown again
    // for just its time left.
    if (status.offer && status.offer->expires > now) {
      log_("showing the pairing code already on offer");
      show_code(*status.offer, status.offer->expires - now);
      // The status copy's secret is wiped once the code has been printed.
      secure_wipe(status.offer->s);
      return;
    }
    if (auto code = new_pairing_code()) {
      show_code(*code, code->expires - now);
      secure_wipe(code->s);
    }
  }

  // The code's time is up: as the pairing window shows an expired code.
  void check_expiry(std::chrono::steady_clock::time_point now) {
    // Only a code that has a deadline and has reached it is reported, and only once, since the
    // deadline is then cleared.
    if (!code_until_ || now < *code_until_) return;
    code_until_.reset();
    say("The pairing code expired. Press Enter (or send SIGUSR1) for a new one.");
  }
  std::chrono::steady_clock::time_point next_deadline() const {
    // Without a code, the loop still wakes at least once an hour.
    return code_until_.value_or(std::chrono::steady_clock::now() + 1h);
  }

  void quit(Runtime& rt) {
    log_("quitting");
    say("quitting");
    code_until_.reset();
    if (auto core = shared_->core()) stop_core_with_deadline(rt, std::move(core), log_);
  }

 private:
  std::optional<wire::OfferCopy> new_pairing_code() { return new_standalone_offer(*shared_, log_); }

  void close_pairing() {
    code_until_.reset();
    if (auto core = shared_->core()) core->cancel_pairing();
  }

  // The link and its QR code go to the terminal only, never to the log.
  void show_code(const wire::OfferCopy& offer, std::chrono::steady_clock::duration lifetime) {
    wire::PairingOffer full{offer.k, offer.s, offer.n, offer.expires};
    std::string link = wire::pairing_link(full);
    secure_wipe(full.s);
    // The lifetime is rounded to whole seconds for the text: 299.6 s prints as 300.
    auto seconds = std::chrono::round<std::chrono::seconds>(lifetime).count();
    std::string text = fmt::format(
        "Pair a phone: scan this code with the phone, or give it the link below (valid for {} s).\n", seconds);
    auto qr = qr_text(link);
    // Sized once, so that growing never frees a copy of the link unwiped.
    text.reserve(text.size() + (qr ? qr->size() : 256) + link.size() + 32);
    if (qr) {
      text += *qr;
      secure_wipe(*qr);
    } else {
      // When the link does not fit a QR code, the reason is printed and the link still follows it.
      text += qr.error().to_string() + "\n";
    }
    text += "pairing link ";
    text += link;
    text += "\n";
    out_(text);
    secure_wipe(text);
    secure_wipe(link);
    // The deadline is counted from after printing, so it ends no earlier than the offer's expiry.
    code_until_ = std::chrono::steady_clock::now() + lifetime;
  }

  void show_where_to_reach() {
    auto core = shared_->core();
    if (core) say("endpoint id " + core->endpoint_id());
    std::vector<udp::endpoint> bound;
    {
      std::lock_guard lock(bound_->mu);
      // The list is copied under the lock so the interface lookup runs without holding it.
      bound = bound_->addresses;
    }
    for (const auto& ep : reachable_addresses(bound)) say("listening on " + endpoint_text(ep));
    say(fmt::format("Press Enter (or send SIGUSR1 to process {}) for a pairing code; Ctrl-C quits.", ::getpid()));
  }

  // The first start with no phone paired shows a code by itself, once per
  // user folder.
  void first_start() {
    auto core = shared_->core();
    // A core that is not there yet counts as no phone paired.
    if ((core && !core->phones().list().empty()) || settings_.first_pairing_shown) return;
    settings_.first_pairing_shown = true;
    // The flag is saved before the code is shown.
    save_settings(&records_, settings_, log_);
    open_pairing();
  }

  std::function<void(std::string_view)> out_;
  LogSink log_;
  Records records_;
  Settings settings_;
  std::shared_ptr<AppShared> shared_;
  std::shared_ptr<BoundAddresses> bound_;
  std::optional<std::string> last_connected_;
  std::string last_line_;
  bool taking_phones_seen_ = false;
  std::optional<std::chrono::steady_clock::time_point> code_until_;
};

}  // namespace

int run_terminal_host(TerminalHostOptions options) {
  auto say = [&](std::string_view line) { options.out(fmt::format("{}\n", line)); };
  // Before any thread exists, so that only the terminal's own thread takes them.
  if (auto blocked = block_host_signals(); !blocked) {
    say(fmt::format("Hoplark could not start: {}", blocked.error().to_string()));
    return 1;
  }
  auto folder = local_app_data_dir();
  LogSink log;
  if (folder) {
    if (auto opened = open_log_sink(*folder / "hoplark.log", kLogLimit)) log = std::move(*opened);
  }
  log("Hoplark 0.1.0 starting: Per-Monitor v2 OFF, pairing file none");
  if (!folder) {
    auto reason = fmt::format("no folder for Hoplark ({})", folder.error().message());
    log(fmt::format("Hoplark could not start: {}", reason));
    say(fmt::format("Hoplark could not start: {}", reason));
    return 1;
  }
  say("Hoplark on Linux: the standalone host in this terminal, with stand-ins for the screen (a synthetic "
      "desktop) and for input (applied to that desktop)");
  say("log: " + (*folder / "hoplark.log").string());

  Records records(*folder, options.sealer);
  auto settings = load_settings(records, log);
  Runtime rt(2);
  rt.set_end_report([log](std::string_view line) { log(line); });
  TerminalEventQueue events;
  // Every change that the core's side reports becomes a StateChanged event on the loop's queue.
  auto shared = std::make_shared<AppShared>([&events] { events.push(TerminalEvent::StateChanged); });
  auto bound = std::make_shared<BoundAddresses>();
  TerminalHost host(options, log, records, settings, shared, bound);

  // The link logs into the host's log unless the options brought their own sink.
  if (!options.link.log) options.link.log = [log](std::string_view line) { log(line); };
  // The queue is declared before the watch, so it outlives the watch thread that pushes into it.
  auto watch = TerminalWatch::start(events, options.read_stdin);
  if (!watch) {
    say(fmt::format("Hoplark could not start: {}", watch.error().to_string()));
    return 1;
  }
  StandaloneStart start{*folder,
                        options.sealer,
                        shared,
                        log,
                        &rt,
                        [bound, mode = options.relay_mode, link = options.link](link::HostKey key) {
                          return bind_and_note(key, bound, mode, link);
                        },
                        options.engine_factory(log),
                        computer_name()};
  // The core is started on its own thread, so the loop can take signals and lines in the meantime.
  std::thread start_thread([start = std::move(start)]() mutable {
    set_thread_name("hoplark-start");
    start_standalone_host(std::move(start));
  });

  for (;;) {
    // Waking at the code's deadline lets an expired code be reported even when no event comes.
    auto event = events.wait_until(host.next_deadline());
    host.check_expiry(std::chrono::steady_clock::now());
    if (!event) continue;
    if (*event == TerminalEvent::Quit) break;
    if (*event == TerminalEvent::StateChanged) host.on_state_changed();
    if (*event == TerminalEvent::PairingAsked) host.open_pairing();
  }
  // The core is stopped first, then the runtime is given one second, and only then is the start
  // thread joined.
  host.quit(rt);
  rt.shutdown(1s);
  start_thread.join();
  return 0;
}

}  // namespace hoplark::host
