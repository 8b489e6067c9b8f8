/*
 * Passes the process's arguments to program_main and exits with its result.
 */
#include "startup/startup.h"

int main(int argc, char** argv) {
  return hoplark::host::program_main(argc, argv);
}
