# Included from tests/CMakeLists.txt: Google sign-in.
if(NOT TARGET GTest::gtest_main)
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

add_executable(oauth_callback_test ${CMAKE_CURRENT_LIST_DIR}/oauth_callback_test.cpp)
target_link_libraries(oauth_callback_test PRIVATE wendrel_sign_in wendrel_test_support GTest::gtest_main)
wendrel_gtest_suite(oauth_callback_test DISCOVERY_TIMEOUT 30)

# The sign-in against the fake authentication service: the test CA, the base
# URL and the store folders come in through the test seams.
if(NOT WENDREL_TEST_HOOKS)
  message(STATUS "oauth_sign_in_test skipped: needs WENDREL_TEST_HOOKS")
  return()
endif()

add_executable(oauth_sign_in_test ${CMAKE_CURRENT_LIST_DIR}/oauth_sign_in_test.cpp)
target_link_libraries(oauth_sign_in_test PRIVATE wendrel_sign_in wendrel_test_support GTest::gtest_main)
target_include_directories(oauth_sign_in_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
wendrel_gtest_suite(oauth_sign_in_test DISCOVERY_TIMEOUT 30)
