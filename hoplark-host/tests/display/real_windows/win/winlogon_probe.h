// The sign-in screen probe's work, run as SYSTEM by the service probe: a
// helper started in the console session while the PC is locked streams what
// it captures; the pictures from the Winlogon desktop go to a file.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace hoplark::host::real {

// What happened, one "what: value" line each. The Annex B access units
// captured on the Winlogon desktop in the second from its first key picture
// on are written to `stream_file`, each after its length (32 bits, most
// significant byte first).
std::vector<std::string> stream_the_sign_in_screen(const std::filesystem::path& stream_file);

}  // namespace hoplark::host::real
