// The phone connection handler: reads the hello, refuses or welcomes, pairs
// a new phone, registers the session and runs it.
#include <fmt/format.h>

#include "base/runtime.h"
#include "files/folders.h"
#include "service_core/phone_session.h"
#include "service_core/service_core.h"
#include "wire/frame.h"
#include "wire/lines.h"

namespace hoplark::host {

namespace {

constexpr std::size_t kHelloLimit = 65'536;

// Both halves may hold secrets: the hello a pairing secret, the bytes after
// it the phone's next lines (an unlock password, typed text).
struct FirstLine {
  wire::WipedBytes line;
  WipingBytes after_hello;
};

// The first line of the phone's stream and the bytes behind it, or nothing
// when the stream ends, fails or the line is over the limit.
asio::awaitable<std::optional<FirstLine>> read_line(std::shared_ptr<CoreConnection> conn) {
  WipingBytes buffer;
  for (;;) {
    auto chunk = co_await conn->read(kHelloLimit);
    if (!chunk || chunk->empty()) co_return std::nullopt;
    std::size_t start = buffer.size();
    buffer.insert(buffer.end(), chunk->begin(), chunk->end());
    for (std::size_t i = start; i < buffer.size(); ++i) {
      if (buffer[i] != '\n') continue;
      if (i > kHelloLimit) co_return std::nullopt;
      FirstLine out;
      out.line.append(std::string_view(reinterpret_cast<const char*>(buffer.data()), i));
      out.after_hello.assign(buffer.begin() + static_cast<std::ptrdiff_t>(i) + 1, buffer.end());
      co_return out;
    }
    if (buffer.size() > kHelloLimit) co_return std::nullopt;
  }
}

asio::awaitable<void> close_no_hello(ServiceCore& core, std::shared_ptr<CoreConnection> conn, std::string text) {
  core.log()(text);
  co_await conn->close("no hello");
}

asio::awaitable<void> send_bye_and_close(std::shared_ptr<CoreConnection> conn, wire::EndKind kind,
                                         std::optional<std::string_view> need) {
  auto frame = wire::Frame::event(wire::event_bye(kind, need));
  (void)co_await conn->write_all(frame);
  auto word = std::string(wire::end_word(kind));
  co_await conn->close(word);
}

std::string kind_phrase(const IoError& e) {
  return std::string(describe(e.kind()));
}

// Runs fn off the runtime's workers, on its blocking pool: phone-book reads
// and writes unseal and seal, and wait between retries of a busy file.
template <class F>
asio::awaitable<std::invoke_result_t<F>> off_the_workers(F fn) {
  if (Runtime* rt = Runtime::current()) co_return co_await rt->spawn_blocking(std::move(fn));
  co_return fn();
}

// A session after its welcome, as a task of its own that owns all it uses:
// it runs, then leaves the core's books and says it has finished. A handler
// cancelled meanwhile does not cut it short.
asio::awaitable<void> run_registered(std::shared_ptr<ServiceCore> core, std::shared_ptr<SessionContext> ctx,
                                     WipingBytes after_hello, wire::Hello hello, WatchSender<bool> done) {
  auto session = ctx->session;
  try {
    (void)co_await run_session(std::move(after_hello), std::move(ctx), std::move(hello));
  } catch (...) {
    report_panic(current_exception_text());
  }
  core->unregister_session(session->number());
  session->set_finished();
  done.send(true);
}

// The hello phase, bounded by the hello wait as a whole.
asio::awaitable<std::optional<FirstLine>> read_hello_in_time(std::shared_ptr<CoreConnection> conn,
                                                             std::chrono::milliseconds limit, bool& timed_out) {
  auto read = read_line(conn);
  auto result = co_await with_timeout(limit, std::move(read));
  if (!result) {
    timed_out = true;
    co_return std::nullopt;
  }
  co_return std::move(*result);
}

// The hello read and checked, with the bytes that came behind it.
struct Greeting {
  FirstLine first;
  wire::Hello hello;
};

// Reads the hello within the hello wait; nothing when there was none or it
// was of another version (the phone has then been answered and closed).
asio::awaitable<std::optional<Greeting>> read_greeting(std::shared_ptr<ServiceCore> core,
                                                       std::shared_ptr<CoreConnection> conn, std::string label) {
  bool timed_out = false;
  auto first = co_await read_hello_in_time(conn, core->config().hello_wait, timed_out);
  if (!first) {
    auto text = timed_out ? fmt::format("no hello in time from {}", label) : fmt::format("no hello from {}", label);
    co_await close_no_hello(*core, conn, std::move(text));
    co_return std::nullopt;
  }

  auto outcome = wire::parse_hello(first->line.view());
  if (std::holds_alternative<wire::HelloOutcome::NotHello>(outcome.value)) {
    auto text = fmt::format("no hello from {}", label);
    co_await close_no_hello(*core, conn, std::move(text));
    co_return std::nullopt;
  }
  if (auto* other = std::get_if<wire::HelloOutcome::OtherVersion>(&outcome.value)) {
    // A matching secret is used up all the same; no phone is stored.
    std::optional<std::string_view> secret;
    if (other->pair) secret = other->pair->view();
    (void)core->take_pairing_offer(secret);
    core->log()(fmt::format("hello from {}: refused {}", label, "version"));
    std::string_view need = other->v < 1 ? "phone" : "mac";
    co_await send_bye_and_close(conn, wire::EndKind::Version, need);
    co_return std::nullopt;
  }
  co_return Greeting{std::move(*first), std::get<wire::Hello>(std::move(outcome.value))};
}

// The phone list's entry for the phone: an empty inner value when it is not
// there; nothing when the list cannot be read (the connection is then closed
// without a bye, so that the phone tries again).
asio::awaitable<std::optional<std::optional<Phone>>> find_known_phone(std::shared_ptr<ServiceCore> core,
                                                                      std::shared_ptr<CoreConnection> conn,
                                                                      std::string id, std::string label) {
  // Lambdas are named, not temporaries: g++ 12 destroys temporaries in a co_await twice.
  auto find = [core, id] { return core->phones().find(id); };
  auto found = co_await off_the_workers(std::move(find));
  if (!found) {
    if (!core->phone_list_unreadable_said().exchange(true)) {
      core->log()(
          fmt::format("hello from {}: the phone list could not be read ({}): closed with no bye, so the phone tries "
                      "again; said once until it can be read",
                      label, kind_phrase(found.error())));
    }
    co_await conn->close("lost");
    co_return std::nullopt;
  }
  if (core->phone_list_unreadable_said().exchange(false)) {
    core->log()("the phone list can be read again: hellos are answered");
  }
  co_return std::optional<std::optional<Phone>>(std::move(*found));
}

// A phone let in, and whether it was just paired but could not be saved.
struct Admitted {
  Phone phone;
  bool unsaved = false;
};

// Lets in a known phone or one that presents the offered pairing secret, which
// is then added to the list; nothing when refused (the bye has been sent).
asio::awaitable<std::optional<Admitted>> admit_phone(std::shared_ptr<ServiceCore> core,
                                                     std::shared_ptr<CoreConnection> conn, const wire::Hello& hello,
                                                     std::optional<Phone> known, std::string id, std::string label) {
  const auto& log = core->log();
  std::optional<std::string_view> secret;
  if (hello.pair) secret = hello.pair->view();
  auto take = core->take_pairing_offer(secret);
  bool new_pairing = hello.pair.has_value() && take.taken;

  if (!known && !new_pairing) {
    auto kind = hello.pair ? wire::EndKind::BadSecret : wire::EndKind::Unpaired;
    log(fmt::format("hello from {}: refused {}", label, wire::end_word(kind)));
    co_await send_bye_and_close(conn, kind, std::nullopt);
    co_return std::nullopt;
  }
  log(fmt::format("hello from {}: {}", label, new_pairing ? "welcome (new pairing)" : "welcome"));
  if (!new_pairing) co_return Admitted{std::move(*known), false};

  if (take.asker) {
    log(fmt::format("new phone {} paired for {}", label, short_user_sid(*take.asker)));
  } else {
    log(fmt::format("new phone {} paired with no owner", label));
  }
  Admitted out;
  out.phone.id = id;
  out.phone.name = limit_phone_name(hello.name);
  out.phone.owner = take.asker;
  out.phone.added = unix_now(core->clock());
  auto save = [core, phone = out.phone] { return core->phones().add_or_update(phone); };
  if (auto saved = co_await off_the_workers(std::move(save)); !saved) {
    log(fmt::format("could not save the phone {}: {}", label, kind_phrase(saved.error())));
    out.unsaved = true;
  }
  co_return out;
}

// Welcomes the phone, registers its session (ending the one it takes over)
// and waits while the session runs as a task of its own.
asio::awaitable<void> start_session(std::shared_ptr<ServiceCore> core, std::shared_ptr<CoreConnection> conn,
                                    Admitted admitted, Greeting greeting, std::string label) {
  auto ex = co_await asio::this_coro::executor;
  const auto& config = core->config();
  const auto& log = core->log();
  const Phone& phone = admitted.phone;

  auto welcome = wire::Frame::event(wire::event_welcome(config.name));
  if (auto w = co_await conn->write_all(welcome); !w) {
    log(fmt::format("could not welcome {}: {}", label, w.error().to_string()));
    co_await conn->close("lost");
    co_return;
  }

  auto registration = core->register_session(phone);
  if (!registration) {
    co_await send_bye_and_close(conn, wire::EndKind::Disconnected, std::nullopt);
    co_return;
  }
  auto session = registration->session;
  if (registration->previous) registration->previous->end_with(wire::EndKind::Takeover);

  // A removal that raced with this hello ends the new session at once. A
  // phone that has just paired but could not be saved keeps its session: it
  // is asked to pair again on its next connection.
  auto find_again = [core, id = phone.id] { return core->phones().find(id); };
  auto again = co_await off_the_workers(std::move(find_again));
  if (again && !*again && !admitted.unsaved) session->end_with(wire::EndKind::Removed);

  // Outside a runtime (no blocking pool) the handler's own strand keeps the calls in order.
  Runtime* rt = Runtime::current();
  auto engine_calls = rt ? rt->new_blocking_strand() : ex;
  auto ctx = std::make_shared<SessionContext>();
  ctx->engine = std::make_shared<SessionEngine>(core->engine_factory()(phone), std::move(engine_calls));
  ctx->log = log;
  ctx->number = session->number();
  ctx->previous = registration->previous;
  ctx->session = session;
  ctx->conn = conn;
  ctx->wait_limit = config.session_wait;
  ctx->finish_limit = config.finish_wait.value_or(config.session_wait);
  ctx->stats_period = config.stats_every;
  ctx->clock = core->shared_clock();
  registration.reset();

  auto [done_tx, done_rx] = make_watch<bool>(false);
  spawn_detached(ex, run_registered(core, std::move(ctx), std::move(greeting.first.after_hello),
                                    std::move(greeting.hello), std::move(done_tx)));
  try {
    co_await done_rx.wait_for([](bool done) { return done; });
  } catch (...) {
    // Cancelled: the session ends as lost and finishes on its own.
    session->end_with(wire::EndKind::Lost);
    throw;
  }
}

}  // namespace

asio::awaitable<void> accept_phones(std::shared_ptr<ServiceCore> core) {
  auto ex = co_await asio::this_coro::executor;
  TaskSet handlers(ex);
  for (;;) {
    auto conn = co_await core->link().next_connection();
    if (!conn) break;
    // Finished handlers are reaped as new ones start; their outcomes are dropped.
    handlers.spawn(handle_phone(core, std::move(conn)));
  }
  co_await handlers.join();
}

asio::awaitable<void> handle_phone(std::shared_ptr<ServiceCore> core, std::shared_ptr<CoreConnection> conn) {
  const auto id = conn->remote_id();
  const auto label = short_id(id);

  auto greeting = co_await read_greeting(core, conn, label);
  if (!greeting) co_return;
  auto known = co_await find_known_phone(core, conn, id, label);
  if (!known) co_return;
  auto admitted = co_await admit_phone(core, conn, greeting->hello, std::move(*known), id, label);
  if (!admitted) co_return;
  co_await start_session(core, conn, std::move(*admitted), std::move(*greeting), label);
}

}  // namespace hoplark::host
