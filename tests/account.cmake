# Included from tests/CMakeLists.txt: the account services, lock-out and
# connectivity commands. They run against the loopback fakes and a temp store,
# through the test seams.
if(NOT WENDREL_TEST_HOOKS)
  message(STATUS "account suites skipped: need WENDREL_TEST_HOOKS")
  return()
endif()
if(NOT TARGET GTest::gtest_main)
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

foreach(suite lockout auth_errors connectivity settings account)
  add_executable(${suite}_test ${CMAKE_CURRENT_LIST_DIR}/${suite}_test.cpp)
  target_link_libraries(${suite}_test PRIVATE wendrel_sign_in wendrel_test_support GTest::gtest_main)
  target_include_directories(${suite}_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  wendrel_gtest_suite(${suite}_test DISCOVERY_TIMEOUT 30)
endforeach()
