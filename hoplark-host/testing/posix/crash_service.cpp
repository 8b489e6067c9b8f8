// No service control manager here: the service role crashes at once.
#include "testing/crash_service.h"

namespace hoplark::host::testing {

int crash_as_service(void (*crash)()) {
  crash();
  return 100;
}

}  // namespace hoplark::host::testing
