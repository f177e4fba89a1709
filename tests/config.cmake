# Included from tests/CMakeLists.txt.
if(NOT TARGET GTest::gtest_main)
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

add_executable(config_test ${CMAKE_CURRENT_LIST_DIR}/config_test.cpp)
target_link_libraries(config_test PRIVATE wendrel_config wendrel_store wendrel_test_support GTest::gtest_main)
wendrel_gtest_suite(config_test DISCOVERY_TIMEOUT 30)
