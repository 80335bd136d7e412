# The GRAPH and IMAGE programs run through the command-line driver on every engine.
target_sources(test_gui PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/engines/support/driver_run.cpp)
