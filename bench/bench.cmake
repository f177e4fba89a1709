# The floor programs the benchmarks compare the app with. Included from the
# top-level list so the generated asset table and bridge script are in scope;
# only the test-hook build can stop the app once its page has loaded or let
# WebDriver drive it, so only it builds the floors.
if(NOT WENDREL_TEST_HOOKS)
  return()
endif()

add_executable(bench_floor
  ${CMAKE_CURRENT_LIST_DIR}/floor.cpp
  ${CMAKE_BINARY_DIR}/generated/embedded_frontend.cpp)
target_link_libraries(bench_floor PRIVATE wendrel_assets PkgConfig::WEBKIT)

# The floor the invoke benchmark compares the app's command round trip with.
add_executable(bench_invoke_floor
  ${CMAKE_CURRENT_LIST_DIR}/invoke_floor.cpp
  ${CMAKE_BINARY_DIR}/generated/embedded_frontend.cpp)
target_include_directories(bench_invoke_floor PRIVATE ${CMAKE_BINARY_DIR}/generated)
target_link_libraries(bench_invoke_floor PRIVATE wendrel_assets PkgConfig::WEBKIT)
