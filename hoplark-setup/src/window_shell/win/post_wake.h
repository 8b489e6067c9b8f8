// Wakes the installer's window thread by posting WM_APP + 1 to its window.
#pragma once

#include <memory>

#include "model/event_queue.h"

namespace hoplark::setup {

constexpr unsigned kInstallEventMessage = 0x8001;  // WM_APP + 1

std::shared_ptr<WindowWake> post_message_wake();

}  // namespace hoplark::setup
