// Which standard handle is written as it is and which goes to the parent's
// console, for every kind of handle a Windows-subsystem program is started
// with.
#include "startup/output_streams.h"

#include <gtest/gtest.h>

namespace hoplark::host {
namespace {

TEST(OutputStreamsTest, EachHandedOverKindIsWrittenTheRightWay) {
  struct Case {
    const char* what;
    HandedStream stream;
    bool joined;
    bool answers_now;
    bool asks_parent;
    StreamWay way;
  };
  const Case cases[] = {
      {"a pipe or a file", {true, false, false}, false, false, false, StreamWay::AsHandedOver},
      {"a console this process has", {true, true, true}, false, false, false, StreamWay::AsHandedOver},
      {"an inherited console not attached", {true, true, false}, true, true, true, StreamWay::ParentConsole},
      {"NUL: still no console answers once joined", {true, true, false}, true, false, true, StreamWay::AsHandedOver},
      {"a device when no console could be joined", {true, true, false}, false, false, true, StreamWay::AsHandedOver},
      {"no handle, a parent console", {false, false, false}, true, false, true, StreamWay::ParentConsole},
      {"no handle and no console", {false, false, false}, false, false, true, StreamWay::Nowhere},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(needs_parent_console(c.stream), c.asks_parent) << c.what;
    EXPECT_EQ(stream_way(c.stream, c.joined, c.answers_now), c.way) << c.what;
  }
}

}  // namespace
}  // namespace hoplark::host
