// A program's one file that uses the heap check, which the build of that
// program must refuse beside the freed-block watch (hoplark-base's
// CMakeLists.txt builds it so).
#include <span>
#include <string>

#include "base_testing/heap_check.h"

int main() {
  const unsigned char secret[] = {'s', 'e', 'c', 'r', 'e', 't'};
  return hoplark::base_testing::released_blocks_holding(std::span(secret), [] { std::string copy(64, 's'); });
}
