# Writes INPUT into OUTPUT as a C++ header: one std::string_view constant NAME holding the
# file's text exactly. Run at build time: cmake -DINPUT=… -DOUTPUT=… -DNAME=… -P embed_text.cmake
file(READ ${INPUT} text)
set(delimiter "vt_embedded")
string(FIND "${text}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw-string delimiter )${delimiter}\"")
endif()
file(CONFIGURE OUTPUT ${OUTPUT} CONTENT
"#pragma once\n// Generated from ${INPUT} at build time; edit that file instead.\n#include <string_view>\n\ninline constexpr std::string_view ${NAME} = R\"${delimiter}(@text@)${delimiter}\";\n"
  @ONLY)
