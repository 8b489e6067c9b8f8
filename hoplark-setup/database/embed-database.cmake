# Writes the C++ source that carries the installer database in the program's
# read-only data, with the SHA-256 digest of those very bytes:
#   cmake -DDATABASE=Hoplark-0.4.3.msi -DOUTPUT=embedded_database.cpp -P embed-database.cmake
cmake_minimum_required(VERSION 3.25)

file(SHA256 ${DATABASE} digest)
# A test build may carry a digest that does not match its database: its
# first digit changed.
if(WRONG_DIGEST)
  string(SUBSTRING "${digest}" 0 1 first)
  string(SUBSTRING "${digest}" 1 63 rest)
  if(first STREQUAL "0")
    set(digest "1${rest}")
  else()
    set(digest "0${rest}")
  endif()
endif()
string(REGEX REPLACE "(..)" "0x\\1, " bytes ${digest})
string(REGEX REPLACE ", $" "" bytes "${bytes}")
file(WRITE ${OUTPUT}.new "\
// Made by the build from ${DATABASE}; not to be edited.
#include <array>
#include <cstdint>

#include \"command/embedded_database.h\"

__asm__(
    \".section .rdata,\\\"dr\\\"\\n\"
    \".p2align 4\\n\"
    \".globl hoplark_setup_database_begin\\n\"
    \".globl hoplark_setup_database_end\\n\"
    \"hoplark_setup_database_begin:\\n\"
    \".incbin \\\"${DATABASE}\\\"\\n\"
    \"hoplark_setup_database_end:\\n\"
    \".text\\n\");

extern \"C\" const std::uint8_t hoplark_setup_database_begin[];
extern \"C\" const std::uint8_t hoplark_setup_database_end[];

namespace hoplark::setup {

namespace {
// SHA-256 ${digest}
constexpr std::array<std::uint8_t, 32> kDigest = {${bytes}};
}  // namespace

EmbeddedDatabase embedded_database() {
  auto size = static_cast<std::size_t>(hoplark_setup_database_end - hoplark_setup_database_begin);
  return {{hoplark_setup_database_begin, size}, kDigest};
}

}  // namespace hoplark::setup
")
file(RENAME ${OUTPUT}.new ${OUTPUT})
