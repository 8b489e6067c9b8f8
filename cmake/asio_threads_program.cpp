// A Windows program for the self-test of cmake/check-asio-threads: an
// io_context run by a thread of its own and a timer, which is what starts
// Asio's timer thread on Windows. The build makes it several times: as every
// program of the tree is built, and with each Asio configuration the check
// must refuse.

// Asio first: built without the tree's settings, it then chooses its thread
// type from nothing read before it, as a file that includes it first would.
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstdio>
#include <thread>

int main() {
  asio::io_context io;
  asio::steady_timer timer(io, std::chrono::milliseconds(1));
  timer.async_wait([](const asio::error_code&) { std::puts("timer"); });
  std::thread runner([&io] { io.run(); });
  runner.join();
  return 0;
}
