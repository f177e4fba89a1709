# Included from tests/CMakeLists.txt.
if(NOT TARGET GTest::gtest_main)
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

# The suite trusts the test CA, re-reads the base URLs per test and points the
# folders at temp places through the test seams.
if(NOT WENDREL_TEST_HOOKS)
  message(STATUS "auth_api_test skipped: needs WENDREL_TEST_HOOKS")
  return()
endif()

add_executable(auth_api_test ${CMAKE_CURRENT_LIST_DIR}/auth_api_test.cpp)
target_link_libraries(auth_api_test PRIVATE wendrel_oauth wendrel_test_support GTest::gtest_main)
wendrel_gtest_suite(auth_api_test DISCOVERY_TIMEOUT 30)
