# The floor program the start-up benchmark compares the app with. Included
# from the top-level list so the generated asset table is in scope; only the
# test-hook build can stop the app once its page has loaded, so only it
# builds the floor.
if(NOT WENDREL_TEST_HOOKS)
  return()
endif()

add_executable(bench_floor
  ${CMAKE_CURRENT_LIST_DIR}/floor.cpp
  ${CMAKE_BINARY_DIR}/generated/embedded_frontend.cpp)
target_link_libraries(bench_floor PRIVATE wendrel_assets PkgConfig::WEBKIT)
