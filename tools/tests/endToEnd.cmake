# End-to-end run of fc_demo: the demo, the help and usage paths, and the file
# workflow (gallery -> cluster -> cluster --existing), with malformed inputs.
# cmake -DFC_DEMO=<fc_demo> [-DEMULATOR=<runner>] -DWORK_DIR=<dir> -P endToEnd.cmake
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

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

function(expect_match text regex what)
  if(NOT text MATCHES "${regex}")
    message(FATAL_ERROR "${what}: no match for '${regex}' in:\n${text}")
  endif()
endfunction()

# --- The demo: exits 0 and scores both requests well.
run_demo()
expect_rc(0 "demo")
string(REGEX MATCHALL "F-score [0-9.]+" fscores "${out}")
list(LENGTH fscores count)
if(NOT count EQUAL 2)
  message(FATAL_ERROR "demo: expected an F-score line per request, found ${count}:\n${out}")
endif()
foreach(line IN LISTS fscores)
  string(REPLACE "F-score " "" value "${line}")
  if(value LESS 0.9)
    message(FATAL_ERROR "demo: ${line} is below 0.9:\n${out}")
  endif()
endforeach()
expect_match("${out}" "6 of 6 right" "demo recommendation")

# A PNG file: its 8-byte signature.
function(expect_png path what)
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "${what}: ${path} was not written")
  endif()
  file(READ "${path}" signature LIMIT 8 HEX)
  if(NOT signature STREQUAL "89504e470d0a1a0a")
    message(FATAL_ERROR "${what}: ${path} is not a PNG (starts ${signature})")
  endif()
endfunction()

if(HAVE_PNG)
  expect_match("${out}" "Contact sheet of request 2: fc_demo-clusters.png" "demo sheet")
  expect_png("${WORK_DIR}/fc_demo-clusters.png" "demo sheet")
else()
  expect_match("${out}" "Contact sheet: not drawn" "demo without PNG support")
endif()

# --- Help and usage errors.
run_demo(--help)
expect_rc(0 "--help")
expect_match("${out}" "Usage:" "--help")
run_demo(--no-such-option)
expect_rc(2 "unknown option")
expect_match("${err}" "unknown option --no-such-option" "unknown option")
expect_match("${err}" "Usage:" "unknown option")
run_demo(cluster)
expect_rc(2 "cluster without --features")

# --- The file workflow.
run_demo(gallery --seed 1 --out g1.txt)
expect_rc(0 "gallery 1")
run_demo(gallery --seed 2 --first-id 1000 --out g2.txt)
expect_rc(0 "gallery 2")

run_demo(cluster --features g1.txt --out r1.json)
expect_rc(0 "cluster g1")
file(READ "${WORK_DIR}/r1.json" r1)
run_demo(cluster --features g1.txt)
expect_rc(0 "cluster g1 to stdout")
if(NOT out STREQUAL r1)
  message(FATAL_ERROR "the report on stdout differs from the one written with --out")
endif()

run_demo(cluster --features g2.txt --existing r1.json --out r2.json)
expect_rc(0 "cluster g2 with the clusters of g1")
file(READ "${WORK_DIR}/r2.json" r2)

# Members of the cluster with the id in a report; empty when there is none.
function(members_of json id result)
  set(found "")
  string(JSON n LENGTH "${json}" clusters)
  math(EXPR last "${n} - 1")
  foreach(i RANGE ${last})
    string(JSON cid GET "${json}" clusters ${i} id)
    if(cid EQUAL id)
      string(JSON m LENGTH "${json}" clusters ${i} members)
      math(EXPR mlast "${m} - 1")
      foreach(k RANGE ${mlast})
        string(JSON face GET "${json}" clusters ${i} members ${k})
        list(APPEND found "${face}")
      endforeach()
    endif()
  endforeach()
  set(${result} "${found}" PARENT_SCOPE)
endfunction()

# Every cluster of the first report is still there under its id, with all its
# faces, and the new images of its person joined it.
string(JSON n1 LENGTH "${r1}" clusters)
math(EXPR last1 "${n1} - 1")
set(kept 0)
foreach(i RANGE ${last1})
  string(JSON id GET "${r1}" clusters ${i} id)
  if(id LESS 0)
    continue()
  endif()
  members_of("${r1}" ${id} before)
  members_of("${r2}" ${id} after)
  foreach(face IN LISTS before)
    if(NOT face IN_LIST after)
      message(FATAL_ERROR "face ${face} left cluster ${id}:\nbefore ${before}\nafter ${after}")
    endif()
  endforeach()
  list(LENGTH before nb)
  list(LENGTH after na)
  if(NOT na GREATER nb)
    message(FATAL_ERROR "cluster ${id} took no new faces: before ${before}, after ${after}")
  endif()
  math(EXPR kept "${kept} + 1")
endforeach()
if(kept EQUAL 0)
  message(FATAL_ERROR "the first report has no cluster:\n${r1}")
endif()

# --- The contact sheet of a feature file that names its faces' pictures.
if(HAVE_PNG)
  file(MAKE_DIRECTORY "${WORK_DIR}/pictures")
  run_demo(gallery --seed 3 --out pictures/g3.txt --images pictures/frames)
  expect_rc(0 "gallery with images")
  file(STRINGS "${WORK_DIR}/pictures/g3.txt" g3 REGEX "^0 ")
  # Named relative to the feature file's folder.
  expect_match("${g3}" " image=frames/face-0.png rect=[0-9]+:[0-9]+:64:64 person=0  # person 0$" "image columns")
  run_demo(cluster --features pictures/g3.txt --out r3.json --sheet s3.png)
  expect_rc(0 "cluster with --sheet")
  expect_png("${WORK_DIR}/s3.png" "cluster sheet")

  file(REMOVE "${WORK_DIR}/pictures/frames/face-5.png")
  run_demo(cluster --features pictures/g3.txt --sheet s4.png)
  expect_rc(1 "missing picture")
  expect_match("${err}" "pictures/g3.txt:8: pictures/frames/face-5.png: cannot read the PNG" "missing picture")
  if(EXISTS "${WORK_DIR}/s4.png")
    message(FATAL_ERROR "a sheet was written although a picture is missing")
  endif()
endif()

# --- Malformed inputs: a message naming the file and the place, exit 1.
file(STRINGS "${WORK_DIR}/g1.txt" lines)
list(GET lines 2 face)  # the first face (after two comment lines)
string(REGEX REPLACE " [^ ]+  #" "  #" short "${face}")  # one value fewer
file(WRITE "${WORK_DIR}/bad.txt" "# comment\n\n${short}\n")
run_demo(cluster --features bad.txt)
expect_rc(1 "short feature line")
expect_match("${err}" "bad.txt:3: expected a face id and 256 values, found 255" "short feature line")

file(WRITE "${WORK_DIR}/bad.json" "{\"clusters\": [\n  {\"id\": 0, \"members\": [1,]}\n]}\n")
run_demo(cluster --features g1.txt --existing bad.json)
expect_rc(1 "malformed JSON")
expect_match("${err}" "bad.json:2:27: parse error" "malformed JSON")

file(WRITE "${WORK_DIR}/bad2.json" "{\"clusters\": [{\"id\": -3, \"members\": []}]}")
run_demo(cluster --features g1.txt --existing bad2.json)
expect_rc(1 "id below -1")
expect_match("${err}" "bad2.json: cluster 0: field \"id\": -3 is below -1" "id below -1")

run_demo(cluster --features missing.txt)
expect_rc(1 "missing file")
expect_match("${err}" "missing.txt: cannot open" "missing file")

message(STATUS "fc_demo end to end: all good")
