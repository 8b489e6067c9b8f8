// Where an installed Hoplark.exe may be trusted: only inside Program Files.
#pragma once

#include <string_view>

namespace hoplark::setup {

// True when `path` names something inside `folder`, compared component by
// component (backslashes and slashes both separate; repeated ones count
// once). A "." or ".." component in the path could lead out of the folder,
// so such a path is never inside.
bool path_is_under(std::u16string_view path, std::u16string_view folder);

}  // namespace hoplark::setup
