# Included from tests/CMakeLists.txt.
if(NOT TARGET GTest::gtest_main)
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

add_executable(json_test ${CMAKE_CURRENT_LIST_DIR}/json_test.cpp)
target_link_libraries(json_test PRIVATE wendrel_json GTest::gtest_main)
wendrel_gtest_suite(json_test)
