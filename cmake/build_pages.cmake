# One step of the page build, run by the build (and by CTest) as `cmake -P`. The pages are built
# in WORK_DIR, a copy of UI_DIR inside the build folder, so that the source tree is only read:
# its packages, Vite's output and every cache stay in the build folder, and a read-only checkout
# builds. Each step first brings the copy up to date with UI_DIR, then puts the files that the
# build generates for the pages into its src/generated/ (SETTINGS_DEFAULTS: the settings'
# defaults from the program's settings table, as src/generated/settingsDefaults.json).
#   ACTION=install  npm ci --ignore-scripts in WORK_DIR, unless STAMP is newer than the package files
#   ACTION=build    vite build into DIST_DIR, then GENERATOR writes the asset table to OUTPUT
#   ACTION=test     the page tests (vitest run) in WORK_DIR
# install and build touch STAMP when done. The steps of one build folder run under LOCK_FILE, so
# that a test run never reads a copy that a build is rewriting.

foreach(required UI_DIR WORK_DIR NPM LOCK_FILE ACTION SETTINGS_DEFAULTS)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "build_pages.cmake: ${required} is not set")
  endif()
endforeach()

file(LOCK "${LOCK_FILE}" GUARD PROCESS TIMEOUT 1200 RESULT_VARIABLE lock_result)
if(NOT lock_result EQUAL 0)
  message(FATAL_ERROR "build_pages.cmake: cannot lock ${LOCK_FILE}: ${lock_result}")
endif()

# The files of `dir` relative to it, less its packages and a page bundle built there by hand
# (node_modules/ and dist/ at its top).
function(page_files dir out)
  file(GLOB top LIST_DIRECTORIES true RELATIVE "${dir}" "${dir}/*" "${dir}/.*")
  set(files "")
  foreach(entry IN LISTS top)
    if(entry STREQUAL "node_modules" OR entry STREQUAL "dist")
      continue()
    endif()
    if(IS_DIRECTORY "${dir}/${entry}")
      file(GLOB_RECURSE below LIST_DIRECTORIES false RELATIVE "${dir}" "${dir}/${entry}/*")
      list(APPEND files ${below})
    else()
      list(APPEND files "${entry}")
    endif()
  endforeach()
  set(${out} "${files}" PARENT_SCOPE)
endfunction()

# Makes WORK_DIR hold UI_DIR's files as they are now: changed ones copied (an unchanged file
# keeps its time, so Vite's caches stay valid), ones gone from UI_DIR removed. Vite writes the
# bundled configuration next to it for a moment, and its caches live under node_modules, so
# both are left alone, as is src/generated/, which the build fills (generated_pages_files).
function(sync_pages)
  page_files("${UI_DIR}" wanted)
  foreach(file IN LISTS wanted)
    get_filename_component(parent "${WORK_DIR}/${file}" DIRECTORY)
    file(MAKE_DIRECTORY "${parent}")
    file(COPY_FILE "${UI_DIR}/${file}" "${WORK_DIR}/${file}" ONLY_IF_DIFFERENT)
  endforeach()
  if(IS_DIRECTORY "${WORK_DIR}")
    page_files("${WORK_DIR}" present)
    list(REMOVE_ITEM present ${wanted})
    foreach(file IN LISTS present)
      if(NOT file MATCHES "\\.timestamp-[^/]*\\.mjs$" AND NOT file MATCHES "^src/generated/")
        file(REMOVE "${WORK_DIR}/${file}")
      endif()
    endforeach()
  endif()
endfunction()

function(run_or_fail what)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${WORK_DIR}" RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${what} failed (${result})")
  endif()
endfunction()

# Puts the generated files into the copy. Only the install step may come before the build
# generated them: it needs none.
function(generated_pages_files)
  if(NOT EXISTS "${SETTINGS_DEFAULTS}")
    if(ACTION STREQUAL "install")
      return()
    endif()
    message(FATAL_ERROR "build_pages.cmake: ${SETTINGS_DEFAULTS} is missing (build the project first)")
  endif()
  file(MAKE_DIRECTORY "${WORK_DIR}/src/generated")
  file(COPY_FILE "${SETTINGS_DEFAULTS}" "${WORK_DIR}/src/generated/settingsDefaults.json" ONLY_IF_DIFFERENT)
endfunction()

sync_pages()
generated_pages_files()

if(ACTION STREQUAL "install")
  if(NOT DEFINED STAMP)
    message(FATAL_ERROR "build_pages.cmake: STAMP is not set")
  endif()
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
  foreach(required STAMP DIST_DIR GENERATOR OUTPUT)
    if(NOT DEFINED ${required})
      message(FATAL_ERROR "build_pages.cmake: ${required} is not set")
    endif()
  endforeach()
  run_or_fail("vite build" "${NPM}" run --silent build -- --logLevel warn --outDir "${DIST_DIR}" --emptyOutDir)
  run_or_fail("asset_table_gen" "${GENERATOR}" "${DIST_DIR}" "${OUTPUT}")
  file(TOUCH "${STAMP}")
elseif(ACTION STREQUAL "test")
  run_or_fail("vitest" "${NPM}" test --silent)
else()
  message(FATAL_ERROR "build_pages.cmake: unknown ACTION ${ACTION}")
endif()
