# The tunnel engine (tavro_engine): Connect, the session task and its pumps,
# Disconnect. Its backends come in through interfaces, so the tests run it
# over fakes and over a real session to the reference server on loopback.
add_library(tavro_engine engine.cc engine_session_task.cc engine_data_path.cc engine_reconnect.cc
            engine_kill_switch.cc tunnel_status.cc)
target_link_libraries(tavro_engine PUBLIC tavro_session tavro_clientnet tavro_hoststate tavro_firewall tavro_clienttun tavro_clientcfg tavro_base
                      PRIVATE fmt::fmt nlohmann_json::nlohmann_json)

if(TAVRO_BUILD_TESTS)
  # On Windows the tunnel lock is one machine-wide mutex, which the tests
  # that journal take: they take turns.
  set(engine_test_properties)
  if(WIN32)
    set(engine_test_properties RESOURCE_LOCK tavro_tunnel_mutex)
  endif()
  tavro_test(engine_test SOURCES engine_test.cc
             LIBS tavro_engine tavro_clientnet_testing tavro_clienttun_testing tavro_test_server LABELS engine
             PROPERTIES ${engine_test_properties})
endif()
