# The header-only libraries of the Windows cross build. Debian's {fmt},
# nlohmann-json and toml++ headers serve any target, but their CMake and
# pkg-config files name Linux libraries, and /usr/include as a whole would
# let glibc headers stand in for Windows ones. So only the three header
# folders are exposed, through a folder of links, under the target names the
# native build gets from find_package and pkg-config.
set(tavro_hdr ${CMAKE_BINARY_DIR}/cross-include)
file(MAKE_DIRECTORY ${tavro_hdr})
foreach(dir fmt nlohmann toml++)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing (install the Debian -dev package)")
  endif()
  if(NOT EXISTS ${tavro_hdr}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${tavro_hdr}/${dir} SYMBOLIC)
  endif()
endforeach()

add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${tavro_hdr}
  INTERFACE_INCLUDE_DIRECTORIES ${tavro_hdr}
  INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${tavro_hdr}
  INTERFACE_INCLUDE_DIRECTORIES ${tavro_hdr})
add_library(PkgConfig::TOMLPLUSPLUS INTERFACE IMPORTED)
set_target_properties(PkgConfig::TOMLPLUSPLUS PROPERTIES
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${tavro_hdr}
  INTERFACE_INCLUDE_DIRECTORIES ${tavro_hdr}
  INTERFACE_COMPILE_DEFINITIONS TOML_HEADER_ONLY=1)

# Tests and test helpers run under Wine, in a Wine prefix of this build's own.
set(TAVRO_WINEPREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
set(TAVRO_BINARY_DIR ${CMAKE_BINARY_DIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run.sh @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run.sh)
