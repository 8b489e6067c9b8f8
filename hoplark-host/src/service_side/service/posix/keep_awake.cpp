#include "service/keep_awake.h"

namespace hoplark::host {

// Linux keeps no power request: the terminal host runs while its terminal does.
std::unique_ptr<PowerRequests> system_power_requests() {
  return nullptr;
}

}  // namespace hoplark::host
