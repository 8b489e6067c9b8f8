// The probes that run as SYSTEM start Hoplark.exe from the kit's folder as
// the service's helper, through the service's own launch steps.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "base/log.h"
#include "process_engine/win/helper_launcher.h"
#include "real_windows/win/real_windows.h"

namespace hoplark::host::real {

inline std::expected<std::unique_ptr<HelperProcess>, std::string> launch_kit_helper(std::uint32_t session,
                                                                                    const LogSink& log) {
  auto steps = win::system_launch_steps();
  const std::wstring hoplark = (program_folder() / L"Hoplark.exe").wstring();
  steps.own_path = [hoplark]() -> IoResult<std::wstring> { return hoplark; };
  return win::launch_helper_in_session(session, log, steps);
}

}  // namespace hoplark::host::real
