#include "base/error.h"

namespace hoplark {

// The Linux build has no system table of Windows messages; the stand-in
// file layer reports a handful of Windows codes, so those read naturally.
std::string windows_error_message(std::uint32_t code) {
  switch (code) {
    case 2:
      return "The system cannot find the file specified";
    case 3:
      return "The system cannot find the path specified";
    case 5:
      return "Access is denied";
    case 32:
      return "The process cannot access the file because it is being used by another process";
    case 33:
      return "The process cannot access the file because another process has locked a portion of the file";
    case 80:
      return "The file exists";
    case 183:
      return "Cannot create a file when that file already exists";
    default:
      return hex_code(code);
  }
}

}  // namespace hoplark
