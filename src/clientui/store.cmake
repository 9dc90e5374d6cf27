# tavro_clientui_store: the profile store, private-key protection at rest
# and the user wording of errors. Portable except for the file and key
# protection backends, one file per OS.
add_library(tavro_clientui_store
  profile_store.cc profile_file.cc rfc3339.cc key_protect.cc friendly_error.cc utf8_text.cc settings.cc)
if(WIN32)
  target_sources(tavro_clientui_store PRIVATE private_file_win.cc key_protect_win.cc)
else()
  target_sources(tavro_clientui_store PRIVATE private_file_posix.cc key_protect_linux.cc)
endif()
target_link_libraries(tavro_clientui_store
  PUBLIC tavro_base tavro_clientcfg nlohmann_json::nlohmann_json PRIVATE tavro_crypto OpenSSL::Crypto fmt::fmt)

if(TAVRO_BUILD_TESTS)
  # key_protect_test.cc checks the Linux key file; Windows has DPAPI and
  # the Win32 file calls (store_win_test.cc).
  set(store_tests profile_store_test.cc friendly_error_test.cc rfc3339_test.cc)
  if(WIN32)
    list(APPEND store_tests store_win_test.cc)
  else()
    list(APPEND store_tests key_protect_test.cc)
  endif()
  tavro_test(clientui_store_test SOURCES ${store_tests} LIBS tavro_clientui_store tavro_crypto OpenSSL::Crypto)
  target_compile_definitions(clientui_store_test PRIVATE STORE_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata/store")
endif()

if(TAVRO_BUILD_FUZZERS)
  tavro_fuzzer(clientui_profile_file_fuzzer SOURCES profile_file_fuzzer.cc LIBS tavro_clientui_store)
endif()
