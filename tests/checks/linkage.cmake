# How the engine is linked, from its dynamic section (readelf -d):
#  - its SONAME is libfcengine.so.<major>;
#  - it calls the model library and needs it by the bare name libtovNXFM.so
#    (no path), so that any library of that name can take its place;
#  - when it calls __android_log_print, it needs liblog;
#  - its search path is a RUNPATH, which LD_LIBRARY_PATH overrides, not an RPATH;
#  - the stand-in model library's SONAME is plain libtovNXFM.so.
#   cmake -DREADELF=<readelf> -DNM=<nm> -DENGINE=<lib> -DMAJOR=<n> [-DMODEL=<lib>] -P linkage.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/listing.cmake)

function(fc_dynamic_entries lib tag out)
  fc_run_listing(text "${READELF}" -d "${lib}")
  fc_listing_lines("${text}" lines)
  set(values)
  foreach(line IN LISTS lines)
    if(line MATCHES "\\(${tag}\\)[^[]*\\[(.*)\\]")
      list(APPEND values "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${out} "${values}" PARENT_SCOPE)
endfunction()

foreach(var READELF NM ENGINE MAJOR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "usage: cmake -DREADELF=.. -DNM=.. -DENGINE=.. -DMAJOR=.. [-DMODEL=..] -P linkage.cmake")
  endif()
endforeach()

set(failures)
fc_dynamic_entries("${ENGINE}" SONAME soname)
if(NOT soname STREQUAL "libfcengine.so.${MAJOR}")
  list(APPEND failures "engine SONAME is '${soname}', not libfcengine.so.${MAJOR}")
endif()

fc_dynamic_entries("${ENGINE}" NEEDED needed)
foreach(name IN LISTS needed)
  if(name MATCHES "/")
    list(APPEND failures "engine needs a library by path: ${name}")
  endif()
endforeach()
fc_run_listing(undefined "${NM}" -D -u -C "${ENGINE}")
if(NOT undefined MATCHES "NXFM::")
  list(APPEND failures "engine makes no model-library (NXFM) call")
endif()
if(NOT "libtovNXFM.so" IN_LIST needed)
  list(APPEND failures "engine does not need libtovNXFM.so (needs: ${needed})")
endif()
if(undefined MATCHES "__android_log_print" AND NOT needed MATCHES "liblog\\.so")
  list(APPEND failures "engine calls __android_log_print but does not need liblog (needs: ${needed})")
endif()

fc_dynamic_entries("${ENGINE}" RPATH rpath)
if(rpath)
  list(APPEND failures "engine has an RPATH (${rpath}), which LD_LIBRARY_PATH cannot override; want RUNPATH")
endif()

if(MODEL)
  fc_dynamic_entries("${MODEL}" SONAME model_soname)
  if(NOT model_soname STREQUAL "libtovNXFM.so")
    list(APPEND failures "model library SONAME is '${model_soname}', not libtovNXFM.so")
  endif()
endif()

fc_finish_check("libfcengine.so linkage" "${failures}"
  "engine: SONAME libfcengine.so.${MAJOR}, needs ${needed}")
