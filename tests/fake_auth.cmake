# Included from tests/CMakeLists.txt: the authentication-service fake and the
# test browser, checked against each other, and the Google fake beside them.

# FakeGoogle needs no test seams of the app: a plain libcurl client drives it.
add_executable(fake_google_test ${CMAKE_CURRENT_LIST_DIR}/fake_google_test.cpp)
target_link_libraries(fake_google_test PRIVATE wendrel_test_support CURL::libcurl
  nlohmann_json::nlohmann_json GTest::gtest_main)
wendrel_gtest_suite(fake_google_test DISCOVERY_TIMEOUT 30)

# The authentication-service suite is built with the test seams only, like
# the suites that will use the fake.
if(NOT WENDREL_TEST_HOOKS)
  message(STATUS "fake_auth_service_test skipped: needs WENDREL_TEST_HOOKS")
  return()
endif()

add_executable(fake_auth_service_test ${CMAKE_CURRENT_LIST_DIR}/fake_auth_service_test.cpp)
target_link_libraries(fake_auth_service_test PRIVATE wendrel_test_support CURL::libcurl
  nlohmann_json::nlohmann_json GTest::gtest_main)
wendrel_gtest_suite(fake_auth_service_test DISCOVERY_TIMEOUT 30)
