# A test program that runs the web host as a process of its own, for the tests that reach it with curl,
# python clients and signals.
add_executable(web_host_probe ${CMAKE_CURRENT_LIST_DIR}/probe/web_host_probe.cpp)
target_link_libraries(web_host_probe PRIVATE qarvi)
add_dependencies(test_web web_host_probe)
target_compile_definitions(test_web PRIVATE WEB_HOST_PROBE_PATH="$<TARGET_FILE:web_host_probe>")

# The web form tests build compiled forms in memory and run their slots in a session.
target_sources(test_web PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../forms/support/qres_builder.cpp
                                ${CMAKE_CURRENT_LIST_DIR}/../host/support/session_fixture.cpp)
