# One step of the page build, run by the build as `cmake -P`:
#   ACTION=install  npm ci --ignore-scripts in UI_DIR, unless STAMP is newer than the package files
#   ACTION=build    vite build into DIST_DIR, then GENERATOR writes the asset table to OUTPUT
# Both touch STAMP when done. Every build folder of a source tree shares ui/node_modules and
# dist/, so the steps run under LOCK_FILE: one build folder never reads a half-written dist/.

foreach(required UI_DIR NPM LOCK_FILE ACTION STAMP)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "build_pages.cmake: ${required} is not set")
  endif()
endforeach()

file(LOCK "${LOCK_FILE}" GUARD PROCESS TIMEOUT 1200 RESULT_VARIABLE lock_result)
if(NOT lock_result EQUAL 0)
  message(FATAL_ERROR "build_pages.cmake: cannot lock ${LOCK_FILE}: ${lock_result}")
endif()

function(run_or_fail what)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${what} failed (${result})")
  endif()
endfunction()

if(ACTION STREQUAL "install")
  # Another build folder may have installed these very packages while this one waited.
  if(EXISTS "${STAMP}" AND NOT "${UI_DIR}/package-lock.json" IS_NEWER_THAN "${STAMP}"
     AND NOT "${UI_DIR}/package.json" IS_NEWER_THAN "${STAMP}")
    return()
  endif()
  # No package's install script runs: the build needs none (esbuild's binary comes in its
  # platform package, which its JavaScript finds without the install step), and a script of any
  # package in the tree would run with the rights of whoever builds.
  run_or_fail("npm ci" "${NPM}" ci --ignore-scripts --no-audit --no-fund)
  file(TOUCH "${STAMP}")
elseif(ACTION STREQUAL "build")
  foreach(required DIST_DIR GENERATOR OUTPUT)
    if(NOT DEFINED ${required})
      message(FATAL_ERROR "build_pages.cmake: ${required} is not set")
    endif()
  endforeach()
  run_or_fail("vite build" "${NPM}" run --silent build -- --logLevel warn)
  run_or_fail("asset_table_gen" "${GENERATOR}" "${DIST_DIR}" "${OUTPUT}")
  file(TOUCH "${STAMP}")
else()
  message(FATAL_ERROR "build_pages.cmake: unknown ACTION ${ACTION}")
endif()
