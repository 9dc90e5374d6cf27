# Turns one file into a C++ source that holds its bytes, so the program
# carries its assets without reading anything at run time.
#
#   cmake -DIN=<file> -DOUT_CC=<file.cc> -DHEADER=<include> -DFUNC=<name>
#         [-DSITE_HOST=<host> -DOUT_TEXT=<file>] -P embed_file.cmake
#
# With SITE_HOST, "@TAVRO_SITE_HOST@" in the input is replaced by the host
# name (HTML-escaped) and the result is also written to OUT_TEXT, so that
# tests load exactly the bytes the program carries.
cmake_minimum_required(VERSION 3.25)

set(src "${IN}")
if(DEFINED SITE_HOST)
  file(READ "${IN}" text)
  set(host "${SITE_HOST}")
  string(REPLACE "&" "&amp;" host "${host}")
  string(REPLACE "<" "&lt;" host "${host}")
  string(REPLACE ">" "&gt;" host "${host}")
  string(REPLACE "\"" "&quot;" host "${host}")
  string(REPLACE "@TAVRO_SITE_HOST@" "${host}" text "${text}")
  file(WRITE "${OUT_TEXT}.tmp" "${text}")
  file(RENAME "${OUT_TEXT}.tmp" "${OUT_TEXT}")
  set(src "${OUT_TEXT}")
endif()

file(READ "${src}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR len "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")

file(WRITE "${OUT_CC}.tmp" "// Generated from ${IN}; do not edit.
#include \"${HEADER}\"

namespace tavro::clientui {
namespace {
const unsigned char kBytes[${len} + 1] = {
${bytes}0x00};
}  // namespace

std::span<const unsigned char> ${FUNC}Bytes() { return {kBytes, ${len}}; }
}  // namespace tavro::clientui
")
file(RENAME "${OUT_CC}.tmp" "${OUT_CC}")
