// How a test program ends, for ctest to tell a program whose tests all
// skipped (no root, no network namespace, under Wine) from one that passed.
#pragma once

namespace hoplark::base_testing {

// Runs the tests GoogleTest was set up with (InitGoogleTest) and gives the
// program's exit status: RUN_ALL_TESTS's, but the build's skip status
// (HOPLARK_SKIP_EXIT, which ctest shows as skipped) when tests ran, none
// failed and none passed. Names each skipped test on standard output as
// "[ skipped ] Suite.Test: why", which tools/test counts: a program or suite
// that also ran tests that passed is a pass in ctest, and only these lines
// say which of its tests skipped.
int run_all_tests();

}  // namespace hoplark::base_testing
