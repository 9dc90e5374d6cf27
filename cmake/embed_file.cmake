# The build step of tavro_embed (cmake/TavroEmbed.cmake):
#   cmake -DIN=<file> -DOUT=<file.cc> -DHEADER=<include> -DNAMESPACE=<ns> -DFUNCTION=<name>
#         [-DDIGEST_NAME=<name> -DDIGEST=<sha256>|COMPUTE] -P embed_file.cmake
cmake_minimum_required(VERSION 3.25)

file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR len "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")

set(digest "")
if(DEFINED DIGEST_NAME)
  if(DIGEST STREQUAL "COMPUTE")
    file(SHA256 "${IN}" DIGEST)
  endif()
  set(digest "const std::string_view ${DIGEST_NAME} = \"${DIGEST}\";\n")
endif()

file(WRITE "${OUT}.tmp" "// Generated from ${IN}; do not edit.
#include \"${HEADER}\"

namespace ${NAMESPACE} {
namespace {
const unsigned char kBytes[${len} + 1] = {
${bytes}0x00};
}  // namespace

std::span<const unsigned char> ${FUNCTION}() { return {kBytes, ${len}}; }
${digest}}  // namespace ${NAMESPACE}
")
file(RENAME "${OUT}.tmp" "${OUT}")
