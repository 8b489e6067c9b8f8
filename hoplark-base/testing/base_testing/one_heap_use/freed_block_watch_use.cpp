// A file that uses the freed-block watch, which the build of a program must
// refuse beside the heap check (hoplark-base's CMakeLists.txt builds it so).
#include <cstddef>
#include <memory>

#include "base_testing/freed_blocks.h"

std::size_t blocks_written_after_their_release() {
  hoplark::base_testing::FreedBlockWatch watch;
  std::make_unique<int>(1).reset();
  return watch.written().size();
}
