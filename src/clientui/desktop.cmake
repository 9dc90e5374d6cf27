# tavro_clientui: the desktop application: the embedded page and icon, the
# status snapshot and page bindings (portable), and the window, tray and
# shell contacts (one file per OS).

set(TAVRO_SITE_HOST "tavro.example" CACHE STRING "Web-site host name the window names in its empty profile list")
set(TAVRO_CABINET_URL "https://tavro.example/cabinet" CACHE STRING "Account page the window's Cabinet button opens")

# Assets: the page (with the site host filled in) and the icon become C++
# sources. The filled-in page is also left at build/.../clientui/page.html,
# which the browser tests load, so they test the bytes the program carries.
set(ui_gen ${CMAKE_CURRENT_BINARY_DIR})
set(ui_embed ${CMAKE_CURRENT_SOURCE_DIR}/embed_file.cmake)
add_custom_command(
  OUTPUT ${ui_gen}/page_html.cc ${ui_gen}/page.html
  COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_CURRENT_SOURCE_DIR}/page.html -DOUT_CC=${ui_gen}/page_html.cc
          -DHEADER=clientui/assets.h -DFUNC=pageHTML -DSITE_HOST=${TAVRO_SITE_HOST}
          -DOUT_TEXT=${ui_gen}/page.html -P ${ui_embed}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/page.html ${ui_embed}
  VERBATIM)
add_custom_command(
  OUTPUT ${ui_gen}/app_icon.cc
  COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_CURRENT_SOURCE_DIR}/res/tavro_app.ico -DOUT_CC=${ui_gen}/app_icon.cc
          -DHEADER=clientui/assets.h -DFUNC=appIcon -P ${ui_embed}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/res/tavro_app.ico ${ui_embed}
  VERBATIM)
add_custom_target(tavro_clientui_page DEPENDS ${ui_gen}/page.html)

add_library(tavro_clientui_assets ${ui_gen}/page_html.cc ${ui_gen}/app_icon.cc)

if(TAVRO_BUILD_TESTS)
  tavro_test(clientui_desktop_test SOURCES assets_test.cc LIBS tavro_clientui_assets)
endif()
