# Included from tests/CMakeLists.txt.
if(NOT TARGET GTest::gtest_main)
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

add_executable(records_test ${CMAKE_CURRENT_LIST_DIR}/records_test.cpp)
target_link_libraries(records_test PRIVATE wendrel_records GTest::gtest_main)
wendrel_gtest_suite(records_test DISCOVERY_TIMEOUT 30)

# The commands run against the fake service: the test CA, a base URL of its
# own and temp store folders come in through the test seams.
if(NOT WENDREL_TEST_HOOKS)
  message(STATUS "record_commands_test skipped: needs WENDREL_TEST_HOOKS")
  return()
endif()

add_executable(record_commands_test ${CMAKE_CURRENT_LIST_DIR}/record_commands_test.cpp)
target_link_libraries(record_commands_test PRIVATE wendrel_records wendrel_test_support GTest::gtest_main)
wendrel_gtest_suite(record_commands_test DISCOVERY_TIMEOUT 30)
