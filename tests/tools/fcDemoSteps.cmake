# Steps of the end-to-end scripts: run fc_demo in WORK_DIR and check what it
# said. Included by endToEnd.cmake and galleryEndToEnd.cmake.

# Runs fc_demo with the arguments; sets rc, out and err.
function(run_demo)
  execute_process(COMMAND ${EMULATOR} "${FC_DEMO}" ${ARGN}
    WORKING_DIRECTORY "${WORK_DIR}"
    RESULT_VARIABLE result OUTPUT_VARIABLE stdout ERROR_VARIABLE stderr)
  set(rc "${result}" PARENT_SCOPE)
  set(out "${stdout}" PARENT_SCOPE)
  set(err "${stderr}" PARENT_SCOPE)
endfunction()

function(expect_rc want what)
  if(NOT rc STREQUAL "${want}")
    message(FATAL_ERROR "${what}: exit status ${rc}, expected ${want}\nstdout:\n${out}\nstderr:\n${err}")
  endif()
endfunction()

# run_demo, then expect_rc with the command line as what.
function(run_demo_expecting want)
  run_demo(${ARGN})
  expect_rc("${want}" "fc_demo ${ARGN}")
  set(rc "${rc}" PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

function(expect_match text regex what)
  if(NOT text MATCHES "${regex}")
    message(FATAL_ERROR "${what}: no match for '${regex}' in:\n${text}")
  endif()
endfunction()
