# The dispatcher test runs slots of the session tests' standard application.
target_sources(test_forms PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../host/support/session_fixture.cpp)
