// The full path of a process's image, as the input sink and the control
// pipe read it.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace hoplark::host::win {

// The Win32 form ("C:\...") when `win32_form`, else the native device form;
// none when the call fails.
std::optional<std::wstring> process_image_path(HANDLE process, bool win32_form);

}  // namespace hoplark::host::win
