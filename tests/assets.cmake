# Included from tests/CMakeLists.txt.
if(NOT TARGET GTest::gtest_main)
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

set(WENDREL_ASSETS_FIXTURE ${CMAKE_CURRENT_LIST_DIR}/fixtures/dist)
file(GLOB_RECURSE WENDREL_ASSETS_FIXTURE_FILES CONFIGURE_DEPENDS LIST_DIRECTORIES false
  ${WENDREL_ASSETS_FIXTURE}/*)

wendrel_embed(${CMAKE_CURRENT_BINARY_DIR}/fixture_assets.cpp ${WENDREL_ASSETS_FIXTURE}
  wendrel_fixture_assets ${WENDREL_ASSETS_FIXTURE_FILES})

add_executable(assets_test
  ${CMAKE_CURRENT_LIST_DIR}/assets_test.cpp
  ${CMAKE_CURRENT_BINARY_DIR}/fixture_assets.cpp)
target_link_libraries(assets_test PRIVATE wendrel_assets OpenSSL::Crypto GTest::gtest_main)
# The tool itself is run by some tests, on directories they make.
add_dependencies(assets_test embedgen)
target_compile_definitions(assets_test PRIVATE
  WENDREL_FIXTURE_DIST="${WENDREL_ASSETS_FIXTURE}"
  WENDREL_EMBEDGEN="$<TARGET_FILE:embedgen>")
wendrel_gtest_suite(assets_test)
