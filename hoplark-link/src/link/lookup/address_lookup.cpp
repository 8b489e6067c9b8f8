/*
 * Looks up an endpoint's address record by asking every relay over HTTPS and every DNS zone at the
 * same moment, then keeps the newest record that verifies. Each way runs as a detached task
 * wrapping ask_relay or ask_zone, and each task sends its vector of answers into one channel. The
 * receive loop ends once every task has finished and dropped its sender. choose_address_record
 * then verifies every answer against the id and the wall time, and logs why each refused one was
 * dropped.
 */
#include "link/lookup/address_lookup.h"

#include <memory>

#include <fmt/format.h>
#include <asio/this_coro.hpp>

#include "base/channel.h"
#include "base/clock.h"
#include "base/runtime.h"
#include "link/lookup/dns_query.h"
#include "link/lookup/dns_record.h"

namespace hoplark::link {

namespace {

// A relay that finds no record adds nothing. Only a failure or a record becomes an answer,
// labelled with the relay's URL.
asio::awaitable<std::vector<LookupAnswer>> ask_relay(RelayTarget target, EndpointId id) {
  std::vector<LookupAnswer> out;
  // The URL text is taken before the target is moved into the fetch.
  auto from = target.url.text();
  auto r = co_await fetch_address_record(std::move(target), id);
  if (!r) {
    out.push_back({from, std::unexpected(r.error())});
  } else if (*r) {
    out.push_back({from, std::move(**r)});
  }
  co_return out;
}

asio::awaitable<std::vector<LookupAnswer>> ask_zone(std::string zone, EndpointId id, DnsQueryOptions options) {
  std::vector<LookupAnswer> out;
  auto name = dns_record_name(id, zone);
  auto from = "dns " + name;
  auto r = co_await query_txt(name, std::move(options));
  if (!r) {
    // A failed query gives a single answer carrying its error.
    out.push_back({from, std::unexpected(r.error())});
    co_return out;
  }
  // Each TXT record becomes an answer of its own, so a zone holding several records gives several
  // candidates.
  for (const auto& strings : *r) out.push_back({from, record_from_txt(strings)});
  co_return out;
}

}  // namespace

std::optional<FoundRecord> choose_address_record(const std::vector<LookupAnswer>& answers, const EndpointId& id,
                                                 std::uint64_t now_ms, const LookupLog& log) {
  auto say = [&](const std::string& line) {
    if (log) log(line);
  };
  std::optional<FoundRecord> best;
  std::vector<FoundRecord> valid;
  for (const auto& a : answers) {
    if (!a.bytes) {
      say(fmt::format("lookup: {} refused: {}", a.from, a.bytes.error().to_string()));
      continue;
    }
    auto rec = verify_address_record(*a.bytes, id, now_ms);
    if (!rec) {
      say(fmt::format("lookup: {} refused: {}", a.from, rec.error().to_string()));
      continue;
    }
    valid.push_back(FoundRecord{*a.bytes, std::move(*rec), a.from});
    // A record with the same stamp does not replace the kept one, so among equal stamps the
    // earliest answer in the list wins.
    if (!best || valid.back().record.stamp_ms > best->record.stamp_ms) best = valid.back();
  }
  // Only records strictly older than the kept one are logged as refused. One with an equal stamp
  // passes silently.
  for (const auto& v : valid) {
    if (v.record.stamp_ms < best->record.stamp_ms)
      say(fmt::format("lookup: {} refused: its record is older than the one from {}", v.from, best->from));
  }
  return best;
}

asio::awaitable<std::optional<FoundRecord>> look_up_address_record(EndpointId id, AddressLookupSettings settings,
                                                                   std::vector<RelayTarget> relays, LookupLog log) {
  auto ex = co_await asio::this_coro::executor;
  // Every way is asked at once, each in a task of its own that sends its
  // answers back by value; the lookup takes as long as the slowest.
  auto [tx, rx] = make_channel<std::vector<LookupAnswer>>();
  // Each task owns a copy of the sender, so the channel stays open until the last task has sent.
  auto send_from = [](asio::awaitable<std::vector<LookupAnswer>> ask,
                      Sender<std::vector<LookupAnswer>> out) -> asio::awaitable<void> {
    out.send(co_await std::move(ask));
  };
  if (settings.https) {
    for (auto& t : relays) spawn_detached(ex, send_from(ask_relay(t, id), tx));
  }
  if (settings.dns) {
    for (auto& z : settings.dns_zones) spawn_detached(ex, send_from(ask_zone(z, id, settings.dns_query), tx));
  }
  // Without dropping this copy, recv would never report the channel closed and the loop below
  // would wait forever.
  tx.reset();
  std::vector<LookupAnswer> answers;
  for (;;) {
    auto some = co_await rx.recv();
    if (!some) break;
    for (auto& a : *some) answers.push_back(std::move(a));
  }
  // The stamps are judged by the system wall clock here, not by an injected one.
  co_return choose_address_record(answers, id, system_clock()->unix_millis(), log);
}

}  // namespace hoplark::link
