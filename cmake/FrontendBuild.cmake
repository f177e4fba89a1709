# Run by the front-end build step (cmake -P) with NPM, FRONTEND (the source
# folder) and OUT (where the bundle lands). A fresh clone has no
# node_modules, so the locked packages are installed first, as
# scripts/deps.sh does, whenever they are missing or older than the lock file.

# Every build folder of this checkout builds in the same frontend/ (node_modules,
# .svelte-kit), so two at once would pull the ground from under each other.
file(LOCK "${FRONTEND}/.build.lock" GUARD PROCESS TIMEOUT 900 RESULT_VARIABLE _locked)
if(NOT _locked STREQUAL "0")
  message(FATAL_ERROR "Another front-end build of ${FRONTEND} did not end in time: ${_locked}")
endif()

set(_installed "${FRONTEND}/node_modules/.package-lock.json")
set(_lock "${FRONTEND}/package-lock.json")
set(_install FALSE)
if(NOT EXISTS "${_installed}")
  set(_install TRUE)
else()
  # IS_NEWER_THAN is also true for equal times; only a strictly newer lock counts.
  file(TIMESTAMP "${_lock}" _lock_time "%s")
  file(TIMESTAMP "${_installed}" _installed_time "%s")
  if(_lock_time GREATER _installed_time)
    set(_install TRUE)
  endif()
endif()
if(_install)
  message(STATUS "Installing the front end's locked packages (npm ci)")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY "${FRONTEND}"
    COMMAND_ERROR_IS_FATAL ANY)
endif()

set(ENV{WENDREL_FRONTEND_OUT} "${OUT}")
execute_process(COMMAND "${NPM}" run --silent build
  WORKING_DIRECTORY "${FRONTEND}"
  COMMAND_ERROR_IS_FATAL ANY)
