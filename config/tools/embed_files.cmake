# Writes OUTPUT, a C++ source defining `embedded_icon_file`: the bytes of each file of
# FILES ("|"-separated paths below FOLDER), looked up by that path. Run at build time:
#   cmake -DFOLDER=… -DFILES=a|b -DOUTPUT=… -P embed_files.cmake
string(REPLACE "|" ";" files "${FILES}")
set(arrays "")
set(lookups "")
set(index 0)
foreach(name IN LISTS files)
  file(READ "${FOLDER}/${name}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "constexpr unsigned char kFile${index}[] = {${bytes}};\n")
  string(APPEND lookups "    if (name == \"${name}\") {\n        return std::string_view(reinterpret_cast<const char*>(kFile${index}), sizeof(kFile${index}));\n    }\n")
  math(EXPR index "${index} + 1")
endforeach()
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT
"// Generated from ${FOLDER} at build time by embed_files.cmake.
#include \"config/app_icons.h\"

namespace vt {
namespace {
@arrays@}  // namespace

std::optional<std::string_view> embedded_icon_file(std::string_view name) {
@lookups@    return std::nullopt;
}

}  // namespace vt
" @ONLY)
