// The brightness worker's WMI connection to ROOT\WMI: the panel's
// brightness and levels read from WmiMonitorBrightness, and set through
// WmiMonitorBrightnessMethods.WmiSetBrightness.
#pragma once

#include <wbemidl.h>

#include <memory>
#include <string_view>

#include "input/brightness.h"

namespace hoplark::host::win {

// Opens a session on the calling thread (COM in a multithreaded apartment).
std::expected<std::unique_ptr<WmiSession>, WmiError> connect_wmi_session();

// The first object the WQL query gives; NoPanel when it gives none.
std::expected<IWbemClassObject*, WmiError> wmi_query(IWbemServices* services, std::wstring_view wql);

}  // namespace hoplark::host::win
