# Included from tests/CMakeLists.txt: the update check and the updater.
if(NOT TARGET GTest::gtest_main)
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

add_executable(updater_test
  ${CMAKE_CURRENT_LIST_DIR}/updater_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/updater_signer.cpp)
# The update check against a loopback feed trusts the test CA through the
# test seams; the rest of the suite needs none.
if(WENDREL_TEST_HOOKS)
  target_sources(updater_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/updater_check_test.cpp)
else()
  message(STATUS "updater_test: the update-check cases need WENDREL_TEST_HOOKS")
endif()
target_link_libraries(updater_test PRIVATE wendrel_updater wendrel_test_support GTest::gtest_main)
target_compile_definitions(updater_test PRIVATE
  "WENDREL_MINISIGN_FIXTURES=\"${CMAKE_CURRENT_LIST_DIR}/fixtures/minisign\"")
wendrel_gtest_suite(updater_test DISCOVERY_TIMEOUT 30)

# tests/e2e/updater.test.mjs (the real app against a loopback feed) runs with
# the other window tests in e2e_window.
