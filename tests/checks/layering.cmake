# Dependencies point one way: numeric -> clustering -> system -> engine, with
# the model library's interface, model/NXFM.h, below the system. Reads every
# #include line of the library folders and fails when a file includes from a
# folder later in that order (or from tests/, bench/, tools/).
#   cmake -DROOT=<source dir> -P layering.cmake
#   cmake -DSELFTEST_DIR=<scratch dir> -P layering.cmake   (checks the checker)

cmake_minimum_required(VERSION 3.25)

set(FC_LAYER_FORBIDDEN_model numeric clustering system engine tests bench tools)
set(FC_LAYER_FORBIDDEN_numeric model clustering system engine tests bench tools)
set(FC_LAYER_FORBIDDEN_clustering model system engine tests bench tools)
set(FC_LAYER_FORBIDDEN_system model engine tests bench tools)
set(FC_LAYER_FORBIDDEN_engine tests bench tools)
# Of the model library the clustering system sees only its interface, whose
# matching calls it makes; the stand-in's implementation is no one's business.
set(FC_LAYER_ALLOWED_system model/NXFM.h)
# gallery/ sits above the engine and sees only its public header; nothing in
# the engine's folders sees the gallery.
set(FC_LAYER_FORBIDDEN_gallery numeric clustering system engine tests bench tools)
set(FC_LAYER_ALLOWED_gallery engine/FaceRecognition.h)
foreach(folder numeric clustering system engine)
  list(APPEND FC_LAYER_FORBIDDEN_${folder} gallery)
endforeach()
# fileio/ reads and writes the user's files for the gallery and the tool: it
# sees none of the project's folders, and the engine's folders do not see it.
set(FC_LAYER_FORBIDDEN_fileio model numeric clustering system engine gallery front tests bench tools)
foreach(folder model numeric clustering system engine)
  list(APPEND FC_LAYER_FORBIDDEN_${folder} fileio)
endforeach()
# front/ (the rules of a request's input and the fronts' shared layer) sits
# above the engine too and sees only its public header; nothing in the
# engine's folders sees it. Its tests (front/tests/) are not checked.
set(FC_LAYER_FORBIDDEN_front numeric clustering system model gallery tests bench tools python jni java)
set(FC_LAYER_ALLOWED_front engine/FaceRecognition.h)
foreach(folder numeric clustering system engine)
  list(APPEND FC_LAYER_FORBIDDEN_${folder} front)
endforeach()
# photos/ (image files to faces) sits above the engine beside the gallery and
# sees only the engine's public header; neither the engine nor the gallery
# sees it.
set(FC_LAYER_FORBIDDEN_photos numeric clustering system engine gallery tests bench tools)
set(FC_LAYER_ALLOWED_photos engine/FaceRecognition.h)
foreach(folder model numeric clustering system engine gallery)
  list(APPEND FC_LAYER_FORBIDDEN_${folder} photos)
endforeach()

# The top folder (relative to root) that an #include of `file` names, or "".
function(fc_included_folder root file included quote out)
  get_filename_component(dir "${file}" DIRECTORY)
  set(resolved "")
  if(quote STREQUAL "\"" AND EXISTS "${dir}/${included}")
    set(resolved "${dir}/${included}")
  elseif(EXISTS "${root}/${included}")
    set(resolved "${root}/${included}")
  else()
    # Not there (yet): judge by the name, as the build would find it from root.
    set(resolved "${root}/${included}")
  endif()
  cmake_path(NORMAL_PATH resolved)
  cmake_path(IS_PREFIX root "${resolved}" NORMALIZE inside)
  if(NOT inside)
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  file(RELATIVE_PATH rel "${root}" "${resolved}")
  string(REGEX MATCH "^[^/]+/" top "${rel}")
  string(REGEX REPLACE "/$" "" top "${top}")
  set(${out} "${top}" PARENT_SCOPE)
endfunction()

# Sets `out` to the list of violations "file:line: includes <x> from <folder>".
function(fc_check_layering root out)
  set(violations)
  foreach(folder model numeric clustering system engine gallery fileio front photos)
    file(GLOB_RECURSE sources "${root}/${folder}/*.h" "${root}/${folder}/*.hpp"
      "${root}/${folder}/*.cpp" "${root}/${folder}/*.inl")
    list(FILTER sources EXCLUDE REGEX "^${root}/${folder}/tests/")
    foreach(file IN LISTS sources)
      file(STRINGS "${file}" lines)
      set(number 0)
      foreach(line IN LISTS lines)
        math(EXPR number "${number} + 1")
        if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*([<\"])([^>\"]+)[>\"]")
          continue()
        endif()
        set(quote "${CMAKE_MATCH_1}")
        set(included "${CMAKE_MATCH_2}")
        fc_included_folder("${root}" "${file}" "${included}" "${quote}" top)
        if(included IN_LIST FC_LAYER_ALLOWED_${folder})
          continue()
        endif()
        if(top AND top IN_LIST FC_LAYER_FORBIDDEN_${folder})
          file(RELATIVE_PATH rel "${root}" "${file}")
          list(APPEND violations "${rel}:${number}: includes ${included} from ${top}/")
        endif()
      endforeach()
    endforeach()
  endforeach()
  set(${out} "${violations}" PARENT_SCOPE)
endfunction()

if(DEFINED SELFTEST_DIR)
  # A small tree with three backward includes (by name, relative, and the
  # model interface where it is not allowed) and four allowed ones; the
  # checker must report exactly the three.
  set(t "${SELFTEST_DIR}/layering-selftest")
  file(REMOVE_RECURSE "${t}")
  file(WRITE "${t}/numeric/a.h" "#include <vector>\n#include \"clustering/b.h\"\n")
  file(WRITE "${t}/clustering/b.h" "#include \"numeric/a.h\"\n")
  file(WRITE "${t}/system/c.cpp" "#include \"c.h\"\n  #  include \"../engine/d.h\"\n")
  file(WRITE "${t}/system/c.h" "#include \"clustering/b.h\"\n#include \"model/NXFM.h\"\n")
  file(WRITE "${t}/clustering/e.cpp" "#include \"model/NXFM.h\"\n")
  file(WRITE "${t}/model/NXFM.h" "#include <cstdint>\n")
  file(WRITE "${t}/engine/d.h" "#include \"system/c.h\"\n")
  fc_check_layering("${t}" found)
  set(expected "numeric/a.h:2: includes clustering/b.h from clustering/"
    "clustering/e.cpp:1: includes model/NXFM.h from model/"
    "system/c.cpp:2: includes ../engine/d.h from engine/")
  if(NOT found STREQUAL expected)
    message(FATAL_ERROR "layering checker: expected\n  ${expected}\nfound\n  ${found}")
  endif()
  message(STATUS "layering checker reports the three backward includes and nothing else")
  return()
endif()

if(NOT DEFINED ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<source dir> -P layering.cmake")
endif()
fc_check_layering("${ROOT}" found)
if(found)
  list(JOIN found "\n  " text)
  message(FATAL_ERROR "backward includes (numeric -> clustering -> system -> engine):\n  ${text}")
endif()
message(STATUS "no backward include in model/, numeric/, clustering/, system/, engine/, gallery/, fileio/, front/, photos/")
