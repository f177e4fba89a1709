# Included from tests/CMakeLists.txt.
if(NOT TARGET GTest::gtest_main)
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

# The suite points the store at temp folders, forgets the loaded key and
# injects I/O faults through the test seams, so it needs them.
if(NOT WENDREL_TEST_HOOKS)
  message(STATUS "store_test skipped: needs WENDREL_TEST_HOOKS")
  return()
endif()

add_executable(store_test
  ${CMAKE_CURRENT_LIST_DIR}/store_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store_platform_test.cpp)
target_link_libraries(store_test PRIVATE wendrel_store wendrel_test_support GTest::gtest_main)
wendrel_gtest_suite(store_test DISCOVERY_TIMEOUT 30)
