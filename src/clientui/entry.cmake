# tavro_clientui_entry: AppVersion and the two small functions the entry uses.
add_library(tavro_clientui_entry app_version.cc pending_uri.cc)
if(WIN32)
  target_sources(tavro_clientui_entry PRIVATE cli_console_win.cc single_instance_win.cc)
else()
  target_sources(tavro_clientui_entry PRIVATE cli_console_posix.cc)
endif()
target_link_libraries(tavro_clientui_entry PUBLIC tavro_base tavro_clientcfg)
