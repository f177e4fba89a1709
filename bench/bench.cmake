# The floor programs the benchmarks compare the app with, embedding the same
# front-end table. Included from the top-level list; only the test-hook build
# can stop the app once its page has loaded or let WebDriver drive it, so only
# it builds the floors.
if(NOT WENDREL_TEST_HOOKS)
  return()
endif()

add_executable(bench_floor ${CMAKE_CURRENT_LIST_DIR}/floor.cpp)
target_link_libraries(bench_floor PRIVATE wendrel_frontend_table PkgConfig::WEBKIT)

# The floor the invoke benchmark compares the app's command round trip with.
add_executable(bench_invoke_floor ${CMAKE_CURRENT_LIST_DIR}/invoke_floor.cpp)
target_include_directories(bench_invoke_floor PRIVATE ${CMAKE_BINARY_DIR}/generated)
target_link_libraries(bench_invoke_floor PRIVATE wendrel_frontend_table PkgConfig::WEBKIT)
