# Helpers shared by the checks that read tool listings (nm, readelf).

# Splits a tool's output into a list of lines (semicolons dropped).
function(fc_listing_lines text out)
  string(REPLACE ";" "" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

# Runs a command and sets `out` to its output; fails the check if it fails.
function(fc_run_listing out)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "failed (${rc}): ${command}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The end of a check: fails listing `failures`, else passes saying `passed`.
function(fc_finish_check what failures passed)
  if(failures)
    list(JOIN failures "\n  " text)
    message(FATAL_ERROR "${what}:\n  ${text}")
  endif()
  message(STATUS "${passed}")
endfunction()
