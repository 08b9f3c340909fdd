# Script mode: writes OUTPUT, a C++ file whose function SYMBOL returns the bytes of INPUT.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
string(REGEX MATCH "^(.*)::([^:]+)$" _ "${SYMBOL}")
set(ns ${CMAKE_MATCH_1})
set(fn ${CMAKE_MATCH_2})
file(WRITE ${OUTPUT}.tmp "// Made at build time from ${INPUT}.
#include <string_view>

namespace ${ns} {

namespace {
const unsigned char bytes[${size} + 1] = {
${bytes}0};
}  // namespace

std::string_view ${fn}() { return {reinterpret_cast<const char*>(bytes), ${size}}; }

}  // namespace ${ns}
")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
