# Builds frontend/ with its own toolchain into the build tree, unless a
# built front end is given. Sets WENDREL_FRONTEND_OUT and WENDREL_FRONTEND_STAMP.
if(WENDREL_FRONTEND_DIST)
  set(WENDREL_FRONTEND_OUT ${WENDREL_FRONTEND_DIST})
  set(WENDREL_FRONTEND_STAMP ${WENDREL_FRONTEND_DIST}/index.html)
else()
  find_program(NPM npm REQUIRED)
  set(WENDREL_FRONTEND_OUT ${CMAKE_BINARY_DIR}/frontend/dist)
  set(WENDREL_FRONTEND_STAMP ${CMAKE_BINARY_DIR}/frontend/build.stamp)
  file(GLOB_RECURSE _fe_sources CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/frontend/src/*
    ${CMAKE_SOURCE_DIR}/frontend/static/*)
  add_custom_command(OUTPUT ${WENDREL_FRONTEND_STAMP}
    COMMAND ${CMAKE_COMMAND}
      -DNPM=${NPM}
      -DFRONTEND=${CMAKE_SOURCE_DIR}/frontend
      -DOUT=${WENDREL_FRONTEND_OUT}
      -P ${CMAKE_CURRENT_LIST_DIR}/FrontendBuild.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${WENDREL_FRONTEND_STAMP}
    DEPENDS ${_fe_sources}
      ${CMAKE_CURRENT_LIST_DIR}/FrontendBuild.cmake
      ${CMAKE_SOURCE_DIR}/frontend/package.json
      ${CMAKE_SOURCE_DIR}/frontend/package-lock.json
      ${CMAKE_SOURCE_DIR}/frontend/svelte.config.js
      ${CMAKE_SOURCE_DIR}/frontend/vite.config.js
    COMMENT "Building the front end"
    VERBATIM)
endif()
