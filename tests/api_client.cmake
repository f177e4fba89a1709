# Included from tests/CMakeLists.txt.
if(NOT TARGET GTest::gtest_main)
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

# The suite trusts the test CA and builds clients with short retry delays
# through the test seams.
if(NOT WENDREL_TEST_HOOKS)
  message(STATUS "api_client_test skipped: needs WENDREL_TEST_HOOKS")
  return()
endif()

add_executable(api_client_test ${CMAKE_CURRENT_LIST_DIR}/api_client_test.cpp)
target_link_libraries(api_client_test PRIVATE wendrel_http wendrel_test_support GTest::gtest_main)
wendrel_gtest_suite(api_client_test DISCOVERY_TIMEOUT 30)
