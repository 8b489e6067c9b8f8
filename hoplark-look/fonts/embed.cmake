# cmake -DIN=file -DOUT=file.cpp -DNAME=kName -P embed.cmake
# Writes a C++ file that defines the bytes of IN as the array NAME and its
# length as NAME##Size, in namespace hoplark::look::embedded.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n" hex "${hex}")
get_filename_component(source ${IN} NAME)
file(WRITE ${OUT}.tmp "// Generated from ${source} at build time; not part of the sources.
#include <cstddef>

namespace hoplark::look::embedded {
extern const unsigned char ${NAME}[] = {
${hex}};
extern const std::size_t ${NAME}Size = ${size};
}  // namespace hoplark::look::embedded
")
file(RENAME ${OUT}.tmp ${OUT})
