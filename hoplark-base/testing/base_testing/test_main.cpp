// The main of the project's test programs: GoogleTest's, but that a program
// whose tests all skipped ends with the skip status ("base_testing/all_tests.h").
#include <gtest/gtest.h>

#include "base_testing/all_tests.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  return hoplark::base_testing::run_all_tests();
}
