# cmake -DROOT=<folder> -DOUTPUT=<file.cpp> -P EmbedWebRoot.cmake
# Writes a source file that defines WebRoot::embedded() over every file below ROOT.
if(NOT ROOT OR NOT OUTPUT)
  message(FATAL_ERROR "EmbedWebRoot: ROOT and OUTPUT are required")
endif()
if(NOT EXISTS "${ROOT}/index.html")
  message(FATAL_ERROR "EmbedWebRoot: ${ROOT} holds no index.html")
endif()

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${ROOT}" "${ROOT}/*")
list(SORT files)

set(arrays "")
set(entries "")
set(i 0)
foreach(rel IN LISTS files)
  file(SIZE "${ROOT}/${rel}" size)
  file(READ "${ROOT}/${rel}" content HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," content "${content}")
  # Line breaks every 32 bytes keep the generated file readable by compilers and editors.
  string(REGEX REPLACE "((0x..,){32})" "\\1\n" content "${content}")
  # The extra 0 keeps an empty file a valid array.
  string(APPEND arrays "alignas(16) const unsigned char f${i}[] = {\n${content}0};\n")
  string(APPEND entries "  r.Files.emplace(\"/${rel}\", std::string_view(reinterpret_cast<const char*>(f${i}), ${size}));\n")
  math(EXPR i "${i} + 1")
endforeach()

set(text "// Generated from the built web interface; do not edit.
#include <string_view>

#include \"app/web_root.h\"

namespace ondalux::app {

namespace {
${arrays}}  // namespace

const WebRoot& WebRoot::embedded() {
  static const WebRoot root = [] {
    WebRoot r;
${entries}    return r;
  }();
  return root;
}

}  // namespace ondalux::app
")

# Rewrite only on change so that an unchanged interface does not relink the program.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${text}")
