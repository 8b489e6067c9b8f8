#include "link/lookup/dns_query.h"

#include <ares.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "base/runtime.h"

namespace hoplark::link {

namespace {

// c-ares wants its library state made once per process (on Windows it
// starts the socket library).
Result<void> library_ready() {
  static std::once_flag once;
  static int status = ARES_SUCCESS;
  std::call_once(once, [] { status = ares_library_init(ARES_LIB_INIT_ALL); });
  if (status != ARES_SUCCESS) return fail(fmt::format("dns: c-ares cannot start: {}", ares_strerror(status)));
  return {};
}

struct Outcome {
  bool done = false;
  int status = ARES_SUCCESS;
  TxtRecords records;
};

void on_answer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* out = static_cast<Outcome*>(arg);
  out->done = true;
  out->status = status;
  if (status != ARES_SUCCESS) return;
  ares_txt_ext* txt = nullptr;
  out->status = ares_parse_txt_reply_ext(abuf, alen, &txt);
  if (out->status != ARES_SUCCESS) return;
  // Strings that start a record begin a new entry; the rest belong to it.
  for (auto* t = txt; t != nullptr; t = t->next) {
    if (t->record_start || out->records.empty()) out->records.emplace_back();
    out->records.back().emplace_back(reinterpret_cast<const char*>(t->txt), t->length);
  }
  ares_free_data(txt);
}

// The channel, destroyed on every way out.
struct Channel {
  ares_channel c = nullptr;
  ~Channel() {
    if (c) ares_destroy(c);
  }
};

std::string server_list(const std::vector<asio::ip::udp::endpoint>& servers) {
  std::string out;
  for (const auto& s : servers) {
    if (!out.empty()) out.push_back(',');
    if (s.address().is_v6()) {
      out += fmt::format("[{}]:{}", s.address().to_string(), s.port());
    } else {
      out += fmt::format("{}:{}", s.address().to_string(), s.port());
    }
  }
  return out;
}

}  // namespace

Result<TxtRecords> query_txt_blocking(const std::string& name, const DnsQueryOptions& options) {
  if (auto ok = library_ready(); !ok) return std::unexpected(ok.error());
  ares_options opts{};
  int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_FLAGS | ARES_OPT_EDNSPSZ;
  opts.timeout = static_cast<int>(std::max<std::int64_t>(options.timeout.count(), 1));
  opts.tries = std::max(options.tries, 1);
  // EDNS lets a whole record come over UDP; a resolver that cannot take it
  // answers truncated and c-ares asks again over TCP.
  opts.flags = ARES_FLAG_EDNS | ARES_FLAG_NOCHECKRESP;
  opts.ednspsz = kMaxUdpPayload;
  Channel channel;
  if (int st = ares_init_options(&channel.c, &opts, mask); st != ARES_SUCCESS)
    return fail(fmt::format("dns: the resolver cannot start: {}", ares_strerror(st)));
  if (!options.servers.empty()) {
    auto list = server_list(options.servers);
    if (int st = ares_set_servers_ports_csv(channel.c, list.c_str()); st != ARES_SUCCESS)
      return fail(fmt::format("dns: the servers {} cannot be used: {}", list, ares_strerror(st)));
  }
  Outcome outcome;
  ares_query(channel.c, name.c_str(), 1 /* IN */, 16 /* TXT */, on_answer, &outcome);
  while (!outcome.done) {
    fd_set readers;
    fd_set writers;
    FD_ZERO(&readers);
    FD_ZERO(&writers);
    int nfds = ares_fds(channel.c, &readers, &writers);
    if (nfds == 0) break;
    timeval wait{};
    timeval* tv = ares_timeout(channel.c, nullptr, &wait);
    select(nfds, &readers, &writers, nullptr, tv);
    ares_process(channel.c, &readers, &writers);
  }
  if (!outcome.done) return fail(fmt::format("dns: no answer for {}", name));
  if (outcome.status == ARES_ENOTFOUND || outcome.status == ARES_ENODATA) return TxtRecords{};
  if (outcome.status != ARES_SUCCESS)
    return fail(fmt::format("dns: looking {} up failed: {}", name, ares_strerror(outcome.status)));
  return std::move(outcome.records);
}

asio::awaitable<Result<TxtRecords>> query_txt(std::string name, DnsQueryOptions options) {
  auto* rt = Runtime::current();
  if (!rt) co_return fail("dns: a lookup needs the runtime's blocking pool");
  // Named, not a temporary inside co_await: g++ 12 frees such a temporary twice.
  auto ask = [name = std::move(name), options = std::move(options)] { return query_txt_blocking(name, options); };
  auto task = rt->spawn_blocking(std::move(ask));
  auto answer = co_await std::move(task);
  co_return answer;
}

}  // namespace hoplark::link
