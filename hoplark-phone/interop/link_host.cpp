// A minimal host for runs across builds: binds a link, prints its id and
// address, echoes one phone's stream back and closes with "takeover".
#include <cstdio>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/random.h"
#include "base/runtime.h"
#include "link/link.h"
#include "phone/address.h"

namespace {

using namespace hoplark;
using namespace std::chrono_literals;

// Flushes after each line so a process reading stdout through a pipe sees each line as soon as it
// is printed.
void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

asio::awaitable<int> serve(asio::ip::udp::endpoint at) {
  // A fresh random 32-byte key each run, so the printed id differs from run to run; if no random
  // bytes can be had, the run exits with 1 before binding.
  auto key = random_bytes<32>();
  if (!key) co_return 1;
  link::HostKey host_key(*key);
  auto link = co_await link::Link::bind(host_key, at, 2);
  if (!link) {
    say("bind: " + link.error().to_string());
    co_return 1;
  }
  say("id " + key_text(link->endpoint_id()));
  for (auto& a : link->local_addresses()) {
    if (a.protocol() == at.protocol()) say("addr " + phone::socket_address_text(a));
  }
  auto next = link->next_connection();
  // Waits at most 60 seconds for one phone; the check below treats a failed wait and an empty
  // connection alike.
  auto phone = co_await with_timeout(60s, std::move(next));
  if (!phone || !*phone) {
    say("no phone came");
    co_return 1;
  }
  auto conn = std::move(*phone);
  say("phone " + conn->remote_id);
  std::vector<std::uint8_t> all;
  for (;;) {
    auto piece = co_await conn->read(65536);
    if (!piece) {
      say("read: " + piece.error().to_string());
      co_return 1;
    }
    // An empty piece marks the end of the phone's stream, so nothing is echoed until the phone has
    // finished sending.
    if (piece->empty()) break;
    all.insert(all.end(), piece->begin(), piece->end());
  }
  if (auto w = co_await conn->write_all(all); !w) {
    say("write: " + w.error().to_string());
    co_return 1;
  }
  co_await conn->close("takeover");
  say("echoed " + std::to_string(all.size()) + " bytes");
  co_await link->close();
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // --bind is honoured only as the first argument with a value after it; anything else falls back
  // to loopback with port 0.
  std::string bind_text = argc > 2 && std::string(argv[1]) == "--bind" ? argv[2] : "127.0.0.1:0";
  auto at = phone::parse_socket_address(bind_text);
  if (!at) {
    std::fprintf(stderr, "usage: hoplark-link-host [--bind ADDRESS:PORT]\n");
    return 2;
  }
  Runtime rt;
  return block_on(rt, serve(*at));
}
