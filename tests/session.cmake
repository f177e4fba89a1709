# Included from tests/CMakeLists.txt: the session after sign-in.
if(NOT TARGET GTest::gtest_main)
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

add_executable(session_checks_test ${CMAKE_CURRENT_LIST_DIR}/session_checks_test.cpp)
target_link_libraries(session_checks_test PRIVATE wendrel_sign_in GTest::gtest_main)
wendrel_gtest_suite(session_checks_test DISCOVERY_TIMEOUT 30)

# The session commands against the fake authentication service and the fake
# Google over loopback TLS: they need the test seams (CA, host mapping, clock).
if(NOT WENDREL_TEST_HOOKS)
  message(STATUS "session_test skipped: needs WENDREL_TEST_HOOKS")
  return()
endif()

add_executable(session_test ${CMAKE_CURRENT_LIST_DIR}/session_test.cpp)
target_link_libraries(session_test PRIVATE wendrel_sign_in wendrel_test_support GTest::gtest_main)
target_include_directories(session_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
wendrel_gtest_suite(session_test DISCOVERY_TIMEOUT 30)

add_executable(session_account_test ${CMAKE_CURRENT_LIST_DIR}/session_account_test.cpp)
target_link_libraries(session_account_test PRIVATE wendrel_sign_in wendrel_test_support GTest::gtest_main)
target_include_directories(session_account_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
wendrel_gtest_suite(session_account_test DISCOVERY_TIMEOUT 30)
