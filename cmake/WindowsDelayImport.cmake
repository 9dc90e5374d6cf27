# tavro_delay_import(<target> <name>): links <target> with a delay-load
# import library for the system DLL described by cmake/windows/<name>.def
# instead of its ordinary import library. The DLL is then loaded at the
# first call, through LoadLibrary, which after the program's
# SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) looks in the
# system folder only. Used for the DLLs that are not KnownDLLs and so would
# otherwise be looked for beside the program first (the import check in
# tests/windows/imports_test.sh keeps it that way).
function(tavro_delay_import target name)
  set(def ${PROJECT_SOURCE_DIR}/cmake/windows/${name}.def)
  set(lib ${PROJECT_BINARY_DIR}/delayimp/lib${name}_delay.a)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${def})
  if(NOT EXISTS ${lib} OR ${def} IS_NEWER_THAN ${lib})
    file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/delayimp)
    execute_process(COMMAND ${CMAKE_DLLTOOL} --input-def ${def} --output-delaylib ${lib}
                    RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "dlltool ${name}.def: ${err}")
    endif()
  endif()
  # The delay-load helper (__delayLoadHelper2) is MinGW's libmingwex.
  target_link_libraries(${target} PRIVATE ${lib})
endfunction()
