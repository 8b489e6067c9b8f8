// The control core's view of the service's running core: the phone core,
// its phone book, the settings with their lock and store, and the console.
#pragma once

#include <functional>
#include <memory>

#include "control/control_core.h"
#include "service/service.h"

namespace hoplark::host {

// `console` reads the console watch's current value.
std::shared_ptr<RunningCore> running_core_of(std::shared_ptr<CoreHost> host, std::function<ConsoleSession()> console);

}  // namespace hoplark::host
