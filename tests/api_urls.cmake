# Included from tests/CMakeLists.txt.
if(NOT TARGET GTest::gtest_main)
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

add_executable(api_urls_test ${CMAKE_CURRENT_LIST_DIR}/api_urls_test.cpp)
target_link_libraries(api_urls_test PRIVATE wendrel_api_urls GTest::gtest_main Threads::Threads)
target_include_directories(api_urls_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
wendrel_gtest_suite(api_urls_test)
