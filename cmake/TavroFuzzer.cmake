# tavro_fuzzer(<name> SOURCES <files...> LIBS <targets...>)
# Builds one libFuzzer target (clang; the "fuzz" preset). scripts/test.d/fuzz.sh
# runs every target whose name ends in "_fuzzer".
function(tavro_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
