# tavro_embed(<out.cc> INPUT <file> HEADER <include> NAMESPACE <ns> FUNCTION <name>
#             [DIGEST <name> <sha256>|COMPUTE] [DEPENDS <targets or files...>])
# Generates <out.cc> at build time, a C++ source that holds the bytes of
# <file>, so that the program carries it without reading anything at run
# time:
#   std::span<const unsigned char> <ns>::<FUNCTION>()
# (a NUL follows the bytes, outside the span). DIGEST also defines
#   const std::string_view <ns>::<name>
# as the given SHA-256 digest (lowercase hex, pinned by whoever picks the
# file, so that a different file fails the program's own check), or with
# COMPUTE the file's own digest. INPUT may be a generator expression such as
# $<TARGET_FILE:...>; DEPENDS names what it is made from.
set(TAVRO_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_file.cmake)

function(tavro_embed out)
  cmake_parse_arguments(ARG "" "INPUT;HEADER;NAMESPACE;FUNCTION" "DIGEST;DEPENDS" ${ARGN})
  foreach(arg INPUT HEADER NAMESPACE FUNCTION)
    if(NOT ARG_${arg})
      message(FATAL_ERROR "tavro_embed(${out}): ${arg} is missing")
    endif()
  endforeach()
  set(digest "")
  if(ARG_DIGEST)
    list(LENGTH ARG_DIGEST n)
    if(NOT n EQUAL 2)
      message(FATAL_ERROR "tavro_embed(${out}): DIGEST takes a name and a digest")
    endif()
    list(GET ARG_DIGEST 0 digest_name)
    list(GET ARG_DIGEST 1 digest_value)
    set(digest -DDIGEST_NAME=${digest_name} -DDIGEST=${digest_value})
  endif()
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${ARG_INPUT} -DOUT=${out} -DHEADER=${ARG_HEADER} -DNAMESPACE=${ARG_NAMESPACE}
            -DFUNCTION=${ARG_FUNCTION} ${digest} -P ${TAVRO_EMBED_SCRIPT}
    DEPENDS ${ARG_INPUT} ${ARG_DEPENDS} ${TAVRO_EMBED_SCRIPT}
    VERBATIM)
endfunction()
