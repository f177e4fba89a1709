# Included from tests/CMakeLists.txt.
if(NOT TARGET GTest::gtest_main)
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

add_executable(log_test ${CMAKE_CURRENT_LIST_DIR}/log_test.cpp)
target_link_libraries(log_test PRIVATE wendrel_log GTest::gtest_main Threads::Threads)
wendrel_gtest_suite(log_test)
