# The engine's exported set. Reads the dynamic symbol table of libfcengine.so
# (nm -D, demangled) and checks that
#  - every function of the interface is exported (one that is hidden or not
#    defined at all fails),
#  - every FaceRecognition / FaceClusteringSystem member and interface function
#    that the engine's objects define is exported,
#  - no anonymous-namespace helper and no model-library (NXFM) or test-double
#    symbol is exported.
#   cmake -DNM=<nm> -DLIB=<libfcengine.so> -DOBJECTS=<objects, |-separated> -P exports.cmake
#   cmake -DSELFTEST=ON -P exports.cmake   (checks the checker on canned listings)
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/listing.cmake)

# Interface functions: name prefix, and how many overloads the interface has.
set(FC_EXPECTED_EXPORTS
  "FaceRecognition::FaceRecognition(:1"
  "FaceRecognition::itf_tov_Init(:1"
  "FaceRecognition::itf_tov_Release(:1"
  "FaceRecognition::itf_tov_getDim(:1"
  "FaceRecognition::itf_tov_extractFeature(:2"
  "FaceRecognition::itf_tov_compareFeature(:1"
  "FaceRecognition::itf_tov_compareFeatures(:1"
  "FaceRecognition::itf_tov_loadFaceFeature(:1"
  "FaceRecognition::itf_tov_runClustering(:1"
  "FaceRecognition::itf_tov_getClusterInfo(:1"
  "FaceRecognition::itf_tov_releaseClusterInfo(:1"
  "FaceRecognition::itf_tov_recommendCluster(:1"
  "FaceRecognition::itf_tov_getClusterFeature(:1"
  "FaceRecognition::itf_tov_setClusteringMode(:1"
  "FaceRecognition::itf_tov_setThreadCount(:1"
  "FaceRecognition::itf_tov_setProgressCallback(:1"
  "FaceRecognition::itf_tov_cancelClustering(:1"
  "FaceRecognition::itf_tov_estimateClustering(:1"
  "mean(:1" "normalize(:2" "squaredDist(:1" "randPerm(:1" "thresholding(:1"
  "eigenDecomposition(:1"
  "computeMeans(:1" "kmeansCore(:1" "kmeans(:2"
  "kernelToLabels(:1" "spectralClustering(:1" "MergeCluster(:1"
  "yuv420_to_bgr(:1" "yuv420_to_bgr24(:1"
  "FaceClusteringSystem::FaceClusteringSystem(:1"
  "FaceClusteringSystem::clusteringFace(:1"
  "FaceClusteringSystem::getClusterInfo(:1")
set(FC_EXPORTED_CLASSES "FaceRecognition::" "FaceClusteringSystem::")
set(FC_FORBIDDEN_EXPORTS "(anonymous namespace)" "NXFM::" "modeldouble::")

# Names of an nm listing whose type letter matches `types` (a regex class).
function(fc_nm_names listing types out)
  fc_listing_lines("${listing}" lines)
  set(names)
  foreach(line IN LISTS lines)
    if(line MATCHES "^[0-9a-fA-F]* *(${types}) (.+)$")
      list(APPEND names "${CMAKE_MATCH_2}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

function(fc_starting_with names prefix out)
  set(found)
  foreach(name IN LISTS names)
    string(FIND "${name}" "${prefix}" at)
    if(at EQUAL 0 AND NOT name MATCHES "\\[clone ")
      list(APPEND found "${name}")
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# dynamic: nm -D --defined-only; symtab: nm --defined-only (all, with locals);
# objects: nm --defined-only of the engine's object files.
# Sets `failures`.
function(fc_check_exports dynamic symtab objects failures)
  fc_nm_names("${dynamic}" "[A-Za-z]" exported)
  fc_nm_names("${symtab}" "[a-z]" locals)
  fc_nm_names("${objects}" "T" defined)
  set(bad)
  foreach(entry IN LISTS FC_EXPECTED_EXPORTS)
    string(REGEX REPLACE ":[0-9]+$" "" prefix "${entry}")
    string(REGEX REPLACE "^.*:" "" count "${entry}")
    fc_starting_with("${exported}" "${prefix}" have)
    list(LENGTH have n)
    if(n LESS count)
      fc_starting_with("${locals}" "${prefix}" hidden)
      if(hidden)
        list(JOIN hidden ", " text)
        list(APPEND bad "defined but not exported: ${text}")
      else()
        math(EXPR lacking "${count} - ${n}")
        list(APPEND bad "not defined: ${prefix}...) (${lacking} of ${count})")
      endif()
    endif()
  endforeach()
  foreach(name IN LISTS defined)
    set(wanted OFF)
    foreach(entry IN LISTS FC_EXPECTED_EXPORTS FC_EXPORTED_CLASSES)
      string(REGEX REPLACE ":[0-9]+$" "" prefix "${entry}")
      string(FIND "${name}" "${prefix}" at)
      if(at EQUAL 0)
        set(wanted ON)
      endif()
    endforeach()
    if(wanted AND NOT name IN_LIST exported)
      list(APPEND bad "defined in the engine's objects but not exported: ${name}")
    endif()
  endforeach()
  foreach(name IN LISTS exported)
    foreach(pattern IN LISTS FC_FORBIDDEN_EXPORTS)
      string(FIND "${name}" "${pattern}" at)
      if(NOT at EQUAL -1)
        list(APPEND bad "must not be exported: ${name}")
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES bad)
  set(${failures} "${bad}" PARENT_SCOPE)
endfunction()

if(SELFTEST)
  # Listings as nm prints them: mean exported; normalize has one overload
  # exported and one hidden; kmeans defined in an object but hidden; a helper
  # in an anonymous namespace and a model method exported.
  set(dynamic "0000000000001000 T mean(Mat<float>&)
0000000000001100 T normalize(Vec<float>&)
0000000000001200 T (anonymous namespace)::helper(int)
0000000000001300 T NXFM::NX_FM_Init(char const*)
")
  set(symtab "${dynamic}0000000000001400 t normalize(Mat<float>&)
0000000000001500 t kmeans(Mat<float>&, int, Vec<int>&)
")
  set(objects "
a.o:
0000000000000000 T kmeans(Mat<float>&, int, Vec<int>&)
0000000000000000 T mean(Mat<float>&)
                 U squaredDist(Vec<float>&, Vec<float>&)
")
  fc_check_exports("${dynamic}" "${symtab}" "${objects}" failures)
  # The interface functions absent from these listings fail as not defined;
  # squaredDist stands for them.
  set(missing ${failures})
  list(FILTER missing INCLUDE REGEX "^not defined: ")
  list(FILTER failures EXCLUDE REGEX "^not defined: ")
  set(expected
    "defined but not exported: normalize(Mat<float>&)"
    "defined but not exported: kmeans(Mat<float>&, int, Vec<int>&)"
    "defined in the engine's objects but not exported: kmeans(Mat<float>&, int, Vec<int>&)"
    "must not be exported: (anonymous namespace)::helper(int)"
    "must not be exported: NXFM::NX_FM_Init(char const*)")
  if(NOT failures STREQUAL expected)
    list(JOIN failures "\n  " text)
    message(FATAL_ERROR "exports checker: unexpected report:\n  ${text}")
  endif()
  if(NOT "not defined: squaredDist(...) (1 of 1)" IN_LIST missing OR missing MATCHES "mean\\(")
    message(FATAL_ERROR "exports checker: squaredDist, and not mean, must fail as not defined: ${missing}")
  endif()
  message(STATUS "exports checker reports hidden, unexported and forbidden symbols")
  return()
endif()

foreach(var NM LIB OBJECTS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "usage: cmake -DNM=<nm> -DLIB=<lib> -DOBJECTS=<a.o|b.o> -P exports.cmake")
  endif()
endforeach()
string(REPLACE "|" ";" OBJECTS "${OBJECTS}")
fc_run_listing(dynamic "${NM}" -D --defined-only -C "${LIB}")
# A stripped library has no full symbol table: hidden symbols then look absent.
execute_process(COMMAND "${NM}" --defined-only -C "${LIB}"
  OUTPUT_VARIABLE symtab ERROR_QUIET)
fc_run_listing(objects "${NM}" --defined-only -C ${OBJECTS})

fc_check_exports("${dynamic}" "${symtab}" "${objects}" failures)
fc_finish_check("libfcengine.so exports" "${failures}"
  "libfcengine.so exports the whole interface and nothing it must not")
