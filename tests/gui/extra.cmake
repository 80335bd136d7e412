# The GUI tests run Qarvi slots in a session and build compiled forms in memory.
target_sources(test_gui PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../host/support/session_fixture.cpp
                                ${CMAKE_CURRENT_LIST_DIR}/../forms/support/qres_builder.cpp)
