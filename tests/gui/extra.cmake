# The GRAPH and IMAGE programs run through the command-line driver on every engine; the GUI runtime
# tests run Qarvi slots in a session and build compiled forms in memory.
target_sources(test_gui PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/engines/support/driver_run.cpp
                                ${CMAKE_CURRENT_LIST_DIR}/../host/support/session_fixture.cpp
                                ${CMAKE_CURRENT_LIST_DIR}/../forms/support/qres_builder.cpp)
