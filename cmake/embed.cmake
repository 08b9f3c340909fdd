# Turns files into one C++ source that carries their bytes, run at build time:
#   cmake -DOUT=<file.cpp> -DBASE=<folder> -DFILES=<a|b|...> [-DNAMESPACE=<ns> -DHEADER=<h>] -P embed.cmake
# Each file is found by its path relative to the folder above BASE ("web/page.html"). The function
# embeddedFile is defined in NAMESPACE (velnor::page) as HEADER (page/embedded.h) declares it.
cmake_minimum_required(VERSION 3.25)
if(NOT NAMESPACE)
  set(NAMESPACE velnor::page)
endif()
if(NOT HEADER)
  set(HEADER page/embedded.h)
endif()
get_filename_component(top "${BASE}" DIRECTORY)
string(REPLACE "|" ";" FILES "${FILES}")
set(arrays "")
set(entries "")
set(i 0)
foreach(f IN LISTS FILES)
  file(READ "${f}" hex HEX)
  string(LENGTH "${hex}" len)
  math(EXPR size "${len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  file(RELATIVE_PATH name "${top}" "${f}")
  string(APPEND arrays "const unsigned char file${i}[${size} + 1] = {\n${bytes}0};\n")
  string(APPEND entries "    {\"${name}\", file${i}, ${size}},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE "${OUT}.tmp" "// Made at build time from the web folder; not edited by hand.
#include \"${HEADER}\"

#include <cstddef>

namespace ${NAMESPACE} {
namespace {
${arrays}
struct Entry {
  const char* name;
  const unsigned char* data;
  std::size_t size;
};
const Entry entries[] = {
${entries}};
}  // namespace

std::optional<std::string_view> embeddedFile(std::string_view name) {
  for (const auto& e : entries) {
    if (name == e.name) return std::string_view(reinterpret_cast<const char*>(e.data), e.size);
  }
  return std::nullopt;
}

}  // namespace ${NAMESPACE}
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
