# tavro_clientui: the desktop application: the embedded page and icon, the
# status snapshot and page bindings (portable), and the window, tray and
# shell contacts (one file per OS; on Linux a module of their own).

set(TAVRO_SITE_HOST "tavro.example" CACHE STRING "Web-site host name the window names in its empty profile list")
set(TAVRO_CABINET_URL "https://tavro.example/cabinet" CACHE STRING "Account page the window's Cabinet button opens")

# Assets: the page (with the site host filled in) and the icons become C++
# sources. The filled-in page is build/.../clientui/page.html, which the
# browser tests load, so they test the bytes the program carries.
set(ui_gen ${CMAKE_CURRENT_BINARY_DIR})
function(tavro_fill_page in out)
  # "@TAVRO_SITE_HOST@" in the page becomes the host name, HTML-escaped.
  string(REPLACE "&" "&amp;" TAVRO_SITE_HOST "${TAVRO_SITE_HOST}")
  string(REPLACE "<" "&lt;" TAVRO_SITE_HOST "${TAVRO_SITE_HOST}")
  string(REPLACE ">" "&gt;" TAVRO_SITE_HOST "${TAVRO_SITE_HOST}")
  string(REPLACE "\"" "&quot;" TAVRO_SITE_HOST "${TAVRO_SITE_HOST}")
  configure_file(${in} ${out} @ONLY)
endfunction()
tavro_fill_page(${CMAKE_CURRENT_SOURCE_DIR}/page.html ${ui_gen}/page.html)
tavro_embed(${ui_gen}/page_html.cc INPUT ${ui_gen}/page.html
            HEADER clientui/assets.h NAMESPACE tavro::clientui FUNCTION pageHTMLBytes)
tavro_embed(${ui_gen}/app_icon.cc INPUT ${CMAKE_CURRENT_SOURCE_DIR}/res/tavro_app.ico
            HEADER clientui/assets.h NAMESPACE tavro::clientui FUNCTION appIconBytes)
tavro_embed(${ui_gen}/app_icon_connected.cc INPUT ${CMAKE_CURRENT_SOURCE_DIR}/res/tavro_app_connected.ico
            HEADER clientui/assets.h NAMESPACE tavro::clientui FUNCTION appIconConnectedBytes)
foreach(tray_icon Off Busy Alert)
  string(TOLOWER ${tray_icon} file)
  tavro_embed(${ui_gen}/tray_icon_${file}.cc INPUT ${CMAKE_CURRENT_SOURCE_DIR}/res/tavro_tray_${file}.ico
              HEADER clientui/assets.h NAMESPACE tavro::clientui FUNCTION trayIcon${tray_icon}Bytes)
endforeach()
add_custom_target(tavro_clientui_page DEPENDS ${ui_gen}/page.html)

add_library(tavro_clientui_assets ${ui_gen}/page_html.cc ${ui_gen}/app_icon.cc ${ui_gen}/app_icon_connected.cc
            ${ui_gen}/tray_icon_off.cc ${ui_gen}/tray_icon_busy.cc ${ui_gen}/tray_icon_alert.cc)

# tavro_clientui_shell: the portable shell helpers (paths, reading a chosen
# file, ICO directories) and the tray's wording, used on both sides of the
# desktop module.
add_library(tavro_clientui_shell shell.cc tray.cc)
target_link_libraries(tavro_clientui_shell PUBLIC tavro_base PRIVATE fmt::fmt)

add_library(tavro_clientui status_dto.cc bindings.cc app.cc tray_follower.cc webview2_loader.cc import_file.cc
            start_notice.cc)
target_link_libraries(tavro_clientui
  PUBLIC tavro_base tavro_clientcfg tavro_clientui_store tavro_clientui_entry tavro_clientui_assets
         tavro_clientui_shell tavro_clienttun
  PRIVATE tavro_engine nlohmann_json::nlohmann_json fmt::fmt)
# The window's log and the diagnostics text.
target_sources(tavro_clientui PRIVATE log_book.cc diagnostics.cc)
target_link_libraries(tavro_clientui PRIVATE OpenSSL::Crypto)
target_compile_definitions(tavro_clientui PRIVATE TAVRO_CABINET_URL="${TAVRO_CABINET_URL}")
# The log-in entry: plain files on Linux, the per-user Run key on Windows.
if(WIN32)
  target_sources(tavro_clientui PRIVATE autostart_win.cc)
else()
  target_sources(tavro_clientui PRIVATE autostart_posix.cc)
endif()
if(WIN32)
  # One static executable: the window, tray and shell are linked in.
  target_sources(tavro_clientui PRIVATE shell_win.cc window_win.cc tray_win.cc desktop_loader_win.cc
                 single_instance_win.cc session_end_win.cc restart_win.cc)
  target_link_libraries(tavro_clientui PRIVATE ole32)
  # The WebView2 loader built in: TAVRO_WEBVIEW2_LOADER_DLL names the 64-bit
  # x86 WebView2Loader.dll and TAVRO_WEBVIEW2_LOADER_SHA256 its digest. A
  # build without it loads a WebView2Loader.dll already beside the program.
  set(TAVRO_WEBVIEW2_LOADER_DLL "" CACHE FILEPATH "WebView2Loader.dll (x64) to build into the program")
  set(TAVRO_WEBVIEW2_LOADER_SHA256 "" CACHE STRING "expected SHA-256 of TAVRO_WEBVIEW2_LOADER_DLL, lowercase hex")
  set(loader_cc ${ui_gen}/webview2_loader_embedded.cc)
  if(TAVRO_WEBVIEW2_LOADER_DLL OR TAVRO_WEBVIEW2_LOADER_SHA256)
    if(NOT TAVRO_WEBVIEW2_LOADER_DLL OR NOT TAVRO_WEBVIEW2_LOADER_SHA256)
      message(FATAL_ERROR "TAVRO_WEBVIEW2_LOADER_DLL and TAVRO_WEBVIEW2_LOADER_SHA256 go together")
    endif()
    tavro_embed(${loader_cc} INPUT ${TAVRO_WEBVIEW2_LOADER_DLL}
                HEADER clientui/webview2_loader.h NAMESPACE tavro::clientui FUNCTION webView2LoaderBytes)
  else()
    message(STATUS "No WebView2Loader.dll built in: the window loads the one beside the program")
    file(WRITE ${loader_cc}.in "#include \"clientui/webview2_loader.h\"\n"
      "namespace tavro::clientui {\n"
      "std::span<const unsigned char> webView2LoaderBytes() { return {}; }\n"
      "}  // namespace tavro::clientui\n")
    configure_file(${loader_cc}.in ${loader_cc} COPYONLY)
  endif()
  set_source_files_properties(window_win.cc PROPERTIES
    COMPILE_DEFINITIONS "TAVRO_WEBVIEW2_LOADER_SHA256=\"${TAVRO_WEBVIEW2_LOADER_SHA256}\"")
  target_sources(tavro_clientui PRIVATE ${loader_cc})
  tavro_embed(${ui_gen}/webview2_bridge.cc INPUT ${CMAKE_CURRENT_SOURCE_DIR}/webview2_bridge.js
              HEADER clientui/window_win.h NAMESPACE tavro::clientui FUNCTION webView2BridgeBytes)
  target_sources(tavro_clientui PRIVATE ${ui_gen}/webview2_bridge.cc)
  # The icon group, version block and manifest belong in the executable;
  # its target adds the resource script to its sources. Both files carry
  # the project's version, in Windows' four numbers too.
  set(version_parts "")
  foreach(part MAJOR MINOR PATCH TWEAK)
    if(PROJECT_VERSION_${part} STREQUAL "")
      list(APPEND version_parts 0)
    else()
      list(APPEND version_parts ${PROJECT_VERSION_${part}})
    endif()
  endforeach()
  list(JOIN version_parts "," TAVRO_VERSION_COMMAS)
  list(JOIN version_parts "." TAVRO_VERSION_FOUR)
  set(TAVRO_APP_ICON ${CMAKE_CURRENT_SOURCE_DIR}/res/tavro_app.ico)
  set(TAVRO_APP_MANIFEST ${ui_gen}/res/windows/app.manifest)
  configure_file(res/windows/app.manifest.in ${TAVRO_APP_MANIFEST} @ONLY)
  configure_file(res/windows/app.rc.in ${ui_gen}/res/windows/app.rc @ONLY)
  set(TAVRO_CLIENTUI_WIN_RESOURCES ${ui_gen}/res/windows/app.rc CACHE INTERNAL "")
  set(TAVRO_CLIENTUI_WIN_RESOURCE_FILES ${TAVRO_APP_ICON} ${TAVRO_APP_MANIFEST} CACHE INTERNAL "")
else()
  # The window, tray and shell are the desktop module, a shared library
  # the executable opens when the desktop application starts, so that the
  # command line and `up` never load GTK, WebKitGTK or the appindicator.
  # GTK 3 window with WebKitGTK (4.1 API, 2.40 or newer for replies to
  # script messages) and an appindicator tray icon.
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(TAVRO_GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
  pkg_check_modules(TAVRO_WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1>=2.40)
  pkg_check_modules(TAVRO_INDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
  target_sources(tavro_clientui PRIVATE single_instance_posix.cc session_end_posix.cc)

  # The two sides share C++ types, so a module is only taken from the same
  # version built from the same interface headers.
  set(abi_headers window_host.h tray.h shell.h desktop_module.h ../base/error.h)
  set(abi_sums "")
  foreach(h ${abi_headers})
    file(SHA256 ${CMAKE_CURRENT_SOURCE_DIR}/${h} sum)
    string(APPEND abi_sums ${sum})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${h})
  endforeach()
  string(SHA256 abi_sum "${abi_sums}")
  string(SUBSTRING ${abi_sum} 0 12 abi_sum)
  set(TAVRO_DESKTOP_ABI "${PROJECT_VERSION}+${abi_sum}")

  # tavro_clientui_gtk: the Linux window, tray and shell contacts; built
  # into the module and the desktop tests, never into the executable.
  add_library(tavro_clientui_gtk STATIC window_gtk.cc tray_linux.cc shell_linux.cc)
  target_link_libraries(tavro_clientui_gtk
    PUBLIC tavro_base tavro_clientui_shell tavro_clientui_assets
           PkgConfig::TAVRO_GTK PkgConfig::TAVRO_WEBKIT PkgConfig::TAVRO_INDICATOR
    PRIVATE nlohmann_json::nlohmann_json)
  foreach(t tavro_base tavro_clientui_shell tavro_clientui_assets tavro_clientui_gtk)
    set_target_properties(${t} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endforeach()

  # The module, beside the executable in the build tree (installed under
  # lib/tavro-client/). It exports its entry point and nothing else: its
  # own copies of shared code stay its own.
  add_library(tavro-client-desktop MODULE desktop_module_linux.cc)
  target_link_libraries(tavro-client-desktop PRIVATE tavro_clientui_gtk)
  target_compile_definitions(tavro-client-desktop PRIVATE TAVRO_DESKTOP_ABI="${TAVRO_DESKTOP_ABI}")
  set_target_properties(tavro-client-desktop PROPERTIES
    PREFIX "" LIBRARY_OUTPUT_DIRECTORY $<TARGET_FILE_DIR:tavro-client>
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/desktop_module.map)
  target_link_options(tavro-client-desktop PRIVATE -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/desktop_module.map)
  if(NOT TAVRO_SANITIZE)
    target_link_options(tavro-client-desktop PRIVATE -Wl,--no-undefined)
  endif()

  # tavro_clientui_loader: the executable's side, which opens the module
  # and forwards the desktop functions to it.
  add_library(tavro_clientui_loader desktop_loader_linux.cc)
  target_link_libraries(tavro_clientui_loader PUBLIC tavro_base ${CMAKE_DL_LIBS})
  target_compile_definitions(tavro_clientui_loader PRIVATE TAVRO_DESKTOP_ABI="${TAVRO_DESKTOP_ABI}")
endif()

if(TAVRO_BUILD_TESTS)
  set(ui_tests assets_test.cc bindings_test.cc app_test.cc webview2_com_test.cc webview2_loader_test.cc)
  list(APPEND ui_tests log_book_test.cc start_notice_test.cc)
  set(ui_test_libs tavro_clientui)
  if(NOT WIN32)
    list(APPEND ui_tests shell_linux_test.cc single_instance_test.cc autostart_test.cc)
    list(APPEND ui_test_libs tavro_clientui_gtk)
    # The bindings over the real engine, dialing the reference server on
    # loopback (its library is Linux only).
    list(APPEND ui_tests engine_bindings_test.cc)
    list(APPEND ui_test_libs tavro_engine tavro_clientnet_testing tavro_clienttun_testing tavro_serverlib)
  else()
    list(APPEND ui_tests shell_win_test.cc session_end_win_test.cc single_instance_win_test.cc autostart_win_test.cc
         restart_win_test.cc)
  endif()
  tavro_test(clientui_desktop_test SOURCES ${ui_tests} LIBS ${ui_test_libs} nlohmann_json::nlohmann_json)
  if(WIN32)
    # The window over a stand-in WebView2 runtime, a DLL of ours that
    # exports the loader's entry point (WebView2 cannot run under Wine).
    # The window makes real windows: run under a display (xvfb-run). Its
    # tests find their window by class name on the one desktop that every
    # Wine process shares, so they take turns with each other.
    add_library(webview2_standin SHARED testing/webview2_standin_win.cc)
    set_target_properties(webview2_standin PROPERTIES PREFIX "")
    target_link_libraries(webview2_standin PRIVATE ole32)
    if(MINGW)
      target_link_options(webview2_standin PRIVATE -static)
    endif()
    tavro_test(clientui_window_win_test SOURCES window_win_test.cc tray_win_test.cc
               LIBS tavro_clientui tavro_clienttun nlohmann_json::nlohmann_json
               PROPERTIES RESOURCE_LOCK windows-desktop)
    add_dependencies(clientui_window_win_test webview2_standin)
    target_compile_definitions(clientui_window_win_test
      PRIVATE TAVRO_WEBVIEW2_STANDIN_DLL="$<TARGET_FILE:webview2_standin>")
  endif()
endif()
