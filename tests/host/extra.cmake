# The task tests run compiled programs through the VM test harness, which the VM's own tests keep.
target_sources(test_host PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../vm/support/vm_harness.cpp)
