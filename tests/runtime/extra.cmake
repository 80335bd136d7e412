# Native-module libraries written in C, loaded by test_runtime at run time, and a test binary of its own
# that links a static native-module registry into the executable.
set(QARVI_NATIVE_TEST_LIBRARIES full_module no_entry null_entry bad_arity)
foreach(library ${QARVI_NATIVE_TEST_LIBRARIES})
  add_library(qarvi_native_${library} SHARED ${CMAKE_CURRENT_LIST_DIR}/native/${library}.c)
  target_include_directories(qarvi_native_${library} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  set_target_properties(qarvi_native_${library} PROPERTIES PREFIX "")
  add_dependencies(test_runtime qarvi_native_${library})
  string(TOUPPER ${library} library_upper)
  target_compile_definitions(test_runtime PRIVATE
    QARVI_NATIVE_${library_upper}_PATH="$<TARGET_FILE:qarvi_native_${library}>")
endforeach()

add_executable(test_runtime_static_registry ${CMAKE_CURRENT_LIST_DIR}/static_registry/static_registry_main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/support/runtime_fixture.cpp)
target_include_directories(test_runtime_static_registry PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(test_runtime_static_registry PRIVATE qarvi_test_support qarvi GTest::gtest GTest::gtest_main)
gtest_discover_tests(test_runtime_static_registry DISCOVERY_MODE PRE_TEST
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} PROPERTIES TIMEOUT 600)
