// Asking DNS with c-ares, against a small server on loopback that answers
// from a script: TXT records come back string by string and record by
// record, a missing name is no error, and a silent server is one.
#include <gtest/gtest.h>

#include <array>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_future.hpp>

#include "base/bytes.h"
#include "base/runtime.h"
#include "link/lookup/dns_query.h"

namespace hoplark::link {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

// Answers every question once with the rcode and TXT records given, or
// stays silent when `silent`.
class ScriptedDns {
 public:
  ScriptedDns(std::uint8_t rcode, TxtRecords records) : rcode_(rcode), records_(std::move(records)) {
    socket_.open(udp::v4());
    socket_.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0));
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedDns() {
    stop_ = true;
    // A datagram wakes the blocking receive.
    udp::socket poke(io_, udp::v4());
    std::uint8_t b = 0;
    poke.send_to(asio::buffer(&b, 1), at());
    thread_.join();
  }
  udp::endpoint at() const { return socket_.local_endpoint(); }

 private:
  void serve() {
    std::vector<std::uint8_t> buf(4096);
    for (;;) {
      udp::endpoint from;
      std::error_code ec;
      auto n = socket_.receive_from(asio::buffer(buf), from, 0, ec);
      if (stop_ || ec) return;
      if (n < 12) continue;
      // The question: its name up to the root label, then type and class.
      std::size_t q = 12;
      while (q < n && buf[q] != 0) q += 1 + buf[q];
      q += 5;
      std::vector<std::uint8_t> out(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(q));
      out[2] = static_cast<std::uint8_t>(0x84 | (buf[2] & 0x01));
      out[3] = rcode_;
      store_be16(out.data() + 6, static_cast<std::uint16_t>(records_.size()));
      store_be16(out.data() + 8, 0);
      store_be16(out.data() + 10, 0);
      for (const auto& strings : records_) {
        std::vector<std::uint8_t> rdata;
        for (const auto& s : strings) {
          rdata.push_back(static_cast<std::uint8_t>(s.size()));
          rdata.insert(rdata.end(), s.begin(), s.end());
        }
        // The question's name by pointer, TXT, IN, 30 s.
        std::vector<std::uint8_t> rr{0xc0, 0x0c};
        append_be16(rr, 16);
        append_be16(rr, 1);
        append_be32(rr, 30);
        append_be16(rr, static_cast<std::uint16_t>(rdata.size()));
        out.insert(out.end(), rr.begin(), rr.end());
        out.insert(out.end(), rdata.begin(), rdata.end());
      }
      socket_.send_to(asio::buffer(out), from, 0, ec);
    }
  }

  std::uint8_t rcode_;
  TxtRecords records_;
  asio::io_context io_;
  udp::socket socket_{io_};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A server that answers is given a minute: on a busy machine, and under
// Wine, the answer over loopback can take seconds.
DnsQueryOptions asking(udp::endpoint server, std::chrono::milliseconds timeout = 1min, int tries = 1) {
  DnsQueryOptions o;
  o.servers = {server};
  o.timeout = timeout;
  o.tries = tries;
  return o;
}

TEST(DnsQuery, TxtRecordsComeBackStringByStringAndRecordByRecord) {
  TxtRecords records = {{std::string(255, 'a'), "bc", std::string(1, '\0')}, {"second"}};
  ScriptedDns server(0, records);
  Runtime rt(1, 1);
  // On the runtime, the question waits on its blocking pool.
  auto r = block_on(rt, query_txt("_hoplark.x.ids.relay.test", asking(server.at())));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, records);
}

TEST(DnsQuery, AMissingNameIsNothingAndASilentServerAnError) {
  ScriptedDns missing(3 /* NXDOMAIN */, {});
  auto none = query_txt_blocking("_hoplark.x.ids.relay.test", asking(missing.at()));
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());

  // A port where nobody answers: each try waits out the short time-out
  // given here, and the lookup fails once the tries are spent.
  asio::io_context io;
  udp::socket quiet(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto silent = query_txt_blocking("_hoplark.x.ids.relay.test", asking(quiet.local_endpoint(), 200ms, 2));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().to_string(),
            "dns: looking _hoplark.x.ids.relay.test up failed: Timeout while contacting DNS servers");
  // The questions wait unread on the quiet socket: one a try.
  quiet.non_blocking(true);
  std::array<std::uint8_t, 512> question;
  int asked = 0;
  for (std::error_code ec; quiet.receive(asio::buffer(question), 0, ec), !ec;) ++asked;
  EXPECT_EQ(asked, 2);
}

TEST(DnsQuery, OutsideARuntimeTheAwaitableFormRefuses) {
  asio::io_context io;
  auto f = asio::co_spawn(io, query_txt("x.test", {}), asio::use_future);
  io.run();
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "dns: a lookup needs the runtime's blocking pool");
}

}  // namespace
}  // namespace hoplark::link
