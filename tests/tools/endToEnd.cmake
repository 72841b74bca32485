# End-to-end run of fc_demo: the demo, the help and usage paths, and the file
# workflow (gallery -> cluster -> cluster --existing), with malformed inputs.
# cmake -DFC_DEMO=<fc_demo> [-DEMULATOR=<runner>] -DWORK_DIR=<dir> -P endToEnd.cmake
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

include(${CMAKE_CURRENT_LIST_DIR}/fcDemoSteps.cmake)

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
  # --out never goes over one of the pictures written with it: one there
  # already (spelt otherwise), and one the run would write itself, refused
  # before any picture is written.
  file(READ "${WORK_DIR}/pictures/frames/face-0.png" frameBefore HEX)
  foreach(case "frames;pictures/frames/../frames/face-0.png;pictures/frames/face-0.png"
                "fresh;pictures/fresh/face-5.png;pictures/fresh/face-5.png")
    list(GET case 0 folder)
    list(GET case 1 outFile)
    list(GET case 2 named)
    run_demo(gallery --seed 3 --out ${outFile} --images pictures/${folder})
    expect_rc(1 "gallery --out over its picture in ${folder}")
    expect_match("${err}" "--out names the same file as --images \\(${named}\\)"
      "gallery --out over its picture in ${folder}")
  endforeach()
  file(READ "${WORK_DIR}/pictures/frames/face-0.png" frameAfter HEX)
  if(NOT frameAfter STREQUAL frameBefore OR EXISTS "${WORK_DIR}/pictures/fresh/face-0.png")
    message(FATAL_ERROR "a refused gallery --images run wrote a picture")
  endif()
  run_demo(cluster --features pictures/g3.txt --out r3.json --sheet s3.png)
  expect_rc(0 "cluster with --sheet")
  expect_png("${WORK_DIR}/s3.png" "cluster sheet")
  # The pictures the sheet reads are inputs too.
  file(READ "${WORK_DIR}/pictures/frames/face-0.png" pictureBefore HEX)
  run_demo(cluster --features pictures/g3.txt --sheet pictures/frames/./face-0.png)
  expect_rc(1 "--sheet over a picture")
  expect_match("${err}" "--sheet names the same file as image= on pictures/g3.txt:[0-9]+"
    "--sheet over a picture")
  file(READ "${WORK_DIR}/pictures/frames/face-0.png" pictureAfter HEX)
  if(NOT pictureAfter STREQUAL pictureBefore)
    message(FATAL_ERROR "--sheet over a picture changed it")
  endif()
  # A sheet that cannot be written whole (a file-size limit far below it;
  # the report goes to a pipe, which the limit does not touch) leaves the
  # old sheet and no temporary file.
  file(READ "${WORK_DIR}/s3.png" sheetBefore HEX)
  execute_process(COMMAND prlimit --fsize=4096 ${EMULATOR} "${FC_DEMO}" cluster
      --features pictures/g3.txt --sheet s3.png
    WORKING_DIRECTORY "${WORK_DIR}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  expect_rc(1 "a sheet beyond the file-size limit")
  expect_match("${err}" "s3.png: write error: File too large" "a sheet beyond the file-size limit")
  file(READ "${WORK_DIR}/s3.png" sheetAfter HEX)
  file(GLOB leftovers "${WORK_DIR}/s3.png.fc-partial-*")
  if(NOT sheetAfter STREQUAL sheetBefore OR leftovers)
    message(FATAL_ERROR "a failed sheet changed the old one or left files: ${leftovers}")
  endif()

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
expect_match("${err}" "bad2.json: clusters\\[0\\]: field \"id\": -3 is below -1" "id below -1")

run_demo(cluster --features missing.txt)
expect_rc(1 "missing file")
expect_match("${err}" "missing.txt: cannot open the file for reading: No such file or directory"
  "missing file")

run_demo(cluster --features .)
expect_rc(1 "a folder as the feature file")
expect_match("${err}" "^\\.: is a folder, not a file" "a folder as the feature file")

# --- Engine refusals are failures: the message names the call, nothing is written.
string(JSON feature0 GET "${r1}" clusters 0 feature)
string(JSON member0 GET "${r1}" clusters 0 members 0)
file(WRITE "${WORK_DIR}/maxid.json" "{\"clusters\": [{\"id\": 2147483647, \"members\": [${member0}], \"representativeId\": ${member0}, \"feature\": ${feature0}}]}")
file(WRITE "${WORK_DIR}/previous.json" "previous report\n")
run_demo(cluster --features g2.txt --existing maxid.json --out previous.json)
expect_rc(1 "an existing id the engine refuses")
expect_match("${err}" "itf_tov_runClustering returned -1" "an existing id the engine refuses")
file(READ "${WORK_DIR}/previous.json" kept)
if(NOT kept STREQUAL "previous report\n" OR NOT out STREQUAL "")
  message(FATAL_ERROR "a refused request wrote a report:\n${out}\n${kept}")
endif()

# --- No output replaces an input or another output, however it is spelled
# (the sheet included): "option=path[,option=path]|option it meets".
file(CREATE_LINK g1.txt "${WORK_DIR}/link-to-g1.txt" SYMBOLIC)
file(CREATE_LINK not-yet.json "${WORK_DIR}/link-to-not-yet.json" SYMBOLIC)
file(COPY_FILE "${WORK_DIR}/g1.txt" "${WORK_DIR}/g1-before.txt")
set(overlap_cases
  "--out=./g1.txt|--features" "--out=${WORK_DIR}/r1.json|--existing" "--out=link-to-g1.txt|--features")
if(HAVE_PNG)
  list(APPEND overlap_cases "--sheet=g1.txt|--features" "--sheet=./r1.json|--existing"
    "--sheet=link-to-g1.txt|--features")
  # Two outputs on one file, also one not there yet, through a dangling link.
  list(APPEND overlap_cases "--sheet=./not-yet.json,--out=not-yet.json|--sheet"
    "--sheet=link-to-not-yet.json,--out=not-yet.json|--sheet")
endif()
foreach(case IN LISTS overlap_cases)
  string(REPLACE "|" ";" parts "${case}")
  list(POP_BACK parts meets)
  string(REPLACE "," ";" parts "${parts}")
  set(options)
  foreach(option IN LISTS parts)
    string(REPLACE "=" ";" pair "${option}")
    list(APPEND options ${pair})
  endforeach()
  run_demo(cluster --features g1.txt --existing r1.json ${options})
  expect_rc(1 "${case}")
  expect_match("${err}" "names the same file as ${meets}" "${case}")
endforeach()
file(READ "${WORK_DIR}/r1.json" r1again)
file(READ "${WORK_DIR}/g1-before.txt" g1before)
file(READ "${WORK_DIR}/g1.txt" g1again)
if(NOT r1again STREQUAL r1 OR NOT g1again STREQUAL g1before OR EXISTS "${WORK_DIR}/not-yet.json")
  message(FATAL_ERROR "an input was changed, or an output written, by a refused run")
endif()

# --- Outputs that are not regular files are written to, never replaced: a
# pipe through /dev/stdout (execute_process reads a pipe), a character device
# of our own (as root), and a FIFO without a reader is refused.
run_demo(cluster --features g1.txt --out /dev/stdout)
expect_rc(0 "--out /dev/stdout into a pipe")
if(NOT out STREQUAL r1)
  message(FATAL_ERROR "--out /dev/stdout into a pipe gave another report")
endif()
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(uid STREQUAL "0")
  execute_process(COMMAND mknod "${WORK_DIR}/null-device" c 1 3 RESULT_VARIABLE made)
  if(made EQUAL 0)
    run_demo(cluster --features g1.txt --out null-device)
    expect_rc(0 "--out a character device")
    execute_process(COMMAND stat -c %F "${WORK_DIR}/null-device" OUTPUT_VARIABLE kind)
    expect_match("${kind}" "^character special file" "--out a character device stays one")
  endif()
endif()
execute_process(COMMAND mkfifo "${WORK_DIR}/fifo" RESULT_VARIABLE made)
if(made EQUAL 0)
  run_demo(cluster --features g1.txt --out fifo)
  expect_rc(1 "--out a FIFO without a reader")
  expect_match("${err}" "fifo: a FIFO with no reader" "--out a FIFO without a reader")
  execute_process(COMMAND stat -c %F "${WORK_DIR}/fifo" OUTPUT_VARIABLE kind)
  expect_match("${kind}" "^fifo" "--out a FIFO stays one")
  # As an input: no writer is a clear error, not a wait.
  run_demo(cluster --features fifo)
  expect_rc(1 "--features a FIFO without a writer")
  expect_match("${err}" "^fifo: a FIFO that nothing wrote to" "--features a FIFO")
endif()

# --- Inputs are read up to a bound, naming the file: an endless device, and
# a file of one huge line.
run_demo(cluster --features /dev/zero)
expect_rc(1 "--features /dev/zero")
expect_match("${err}" "^/dev/zero: holds more bytes than that; the most read from one file is 256 MiB"
  "--features /dev/zero")
string(REPEAT "0 " 40000 huge)
file(WRITE "${WORK_DIR}/oneline.txt" "${huge}\n")
run_demo(cluster --features oneline.txt)
expect_rc(1 "a feature file of one huge line")
expect_match("${err}" "^oneline.txt:1: the line is longer than 65536 bytes" "one huge line")

# --- An option given twice is refused: the last one would win silently.
run_demo(cluster --features g1.txt --out a.json --out b.json)
expect_rc(2 "--out twice")
expect_match("${err}" "--out is given twice" "--out twice")

# --- A write that fails half way (a file-size limit of 4 KiB, far below the
# report) leaves the previous report and no temporary file.
execute_process(COMMAND prlimit --fsize=4096 ${EMULATOR} "${FC_DEMO}" cluster --features g1.txt --out previous.json
  WORKING_DIRECTORY "${WORK_DIR}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
expect_rc(1 "a write beyond the file-size limit")
expect_match("${err}" "previous.json: write error: File too large" "a write beyond the file-size limit")
file(READ "${WORK_DIR}/previous.json" kept)
file(GLOB leftovers "${WORK_DIR}/*.fc-partial-*")
if(NOT kept STREQUAL "previous report\n" OR leftovers)
  message(FATAL_ERROR "a failed write changed the report or left files: ${leftovers}\n${kept}")
endif()

# Through a link the file it points to is replaced, and the link stays.
file(WRITE "${WORK_DIR}/target.json" "old\n")
file(CREATE_LINK target.json "${WORK_DIR}/link.json" SYMBOLIC)
run_demo(cluster --features g1.txt --out link.json)
expect_rc(0 "--out through a link")
file(READ "${WORK_DIR}/target.json" linked)
if(NOT IS_SYMLINK "${WORK_DIR}/link.json" OR NOT linked STREQUAL r1)
  message(FATAL_ERROR "--out through a link did not replace the file it points to")
endif()

# A full standard output is a failure with the system's reason.
execute_process(COMMAND ${EMULATOR} "${FC_DEMO}" cluster --features g1.txt
  WORKING_DIRECTORY "${WORK_DIR}" OUTPUT_FILE /dev/full RESULT_VARIABLE rc ERROR_VARIABLE err)
expect_rc(1 "standard output on a full device")
expect_match("${err}" "standard output: write error: No space left on device"
  "standard output on a full device")

# --- Existing reports that would make the result wrong are refused by cluster id.
string(JSON id0 GET "${r1}" clusters 0 id)
string(JSON cluster0 GET "${r1}" clusters 0)
string(JSON notMember SET "${cluster0}" representativeId 999999)
string(JSON noMembers SET "${cluster0}" members "[]")
string(JSON other SET "${cluster0}" id 4000)
set(wrong_cases
  "{\"clusters\": [${notMember}]}|cluster ${id0}: the representative 999999 is not a member"
  "{\"clusters\": [${noMembers}]}|cluster ${id0}: field \"members\" is empty"
  "{\"clusters\": [${cluster0}, ${other}]}|cluster 4000: face [0-9]+ is already a member of cluster ${id0}")
foreach(case IN LISTS wrong_cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 json)
  list(GET parts 1 expected)
  file(WRITE "${WORK_DIR}/wrong.json" "${json}")
  run_demo(cluster --features g2.txt --existing wrong.json)
  expect_rc(1 "${expected}")
  expect_match("${err}" "^wrong.json: ${expected}" "${expected}")
endforeach()
run_demo(cluster --features g1.txt --existing r1.json)
expect_rc(1 "faces given again as new")
expect_match("${err}" "^r1.json: cluster [0-9-]+: face [0-9]+ is also a new face in g1.txt \\(line [0-9]+\\)"
  "faces given again as new")

# --- A comma-separated dump with a byte-order mark and CRLF reads as the plain file.
file(STRINGS "${WORK_DIR}/g1.txt" plain REGEX "^[0-9]")
string(ASCII 239 187 191 bom)
set(csv "${bom}")
foreach(line IN LISTS plain)
  string(REGEX REPLACE "  #.*$" "" line "${line}")
  string(REPLACE " " "," line "${line}")
  string(APPEND csv "${line}\r\n")
endforeach()
file(WRITE "${WORK_DIR}/g1.csv" "${csv}")
run_demo(cluster --features g1.csv)
expect_rc(0 "comma-separated features")
if(NOT out STREQUAL r1)
  message(FATAL_ERROR "the comma-separated file clusters differently from the plain one")
endif()

# --- Calibration on labelled features (the gallery's persons as labels); the
# text it prints is taken by the clustering commands, a malformed one refused.
set(labelled "")
foreach(line IN LISTS plain)
  string(REGEX REPLACE "^([0-9]+) (.*)  # person ([0-9]+)$" "\\1 person\\3 \\2" line "${line}")
  string(APPEND labelled "${line}\n")
endforeach()
file(WRITE "${WORK_DIR}/labelled.txt" "${labelled}")
run_demo(calibrate --features labelled.txt --seed 3)
expect_rc(0 "calibrate")
expect_match("${out}" "48 faces of 6 persons" "calibrate")
expect_match("${out}" "test, fitted map +[0-9.]+ +[0-9.]+ +[0-9.]+ +[0-9.]+" "calibrate")
string(REGEX MATCH "model configuration: ([^\n]+)" line "${out}")
set(config "${CMAKE_MATCH_1}")
expect_match("${config}" "^standin-v1( cosine a=[0-9.e+-]+ b=[0-9.e+-]+)?$" "calibrate's text")
run_demo(cluster --features g1.txt --model-config "${config}")
expect_rc(0 "cluster with the calibrated text")
run_demo(demo --model-config "standin-v1 cosine a=2 b=-0.76")
expect_rc(0 "the demo with a score map")
run_demo(cluster --features g1.txt --model-config "standin-v1 cosine a=0 b=1")
expect_rc(1 "a malformed score map")
expect_match("${err}" "refused the initialisation text" "a malformed score map")
run_demo(calibrate --features g1.txt)
expect_rc(1 "calibrate on unlabelled features")
expect_match("${err}" "g1.txt:3: expected a face id, a person label and 256 values" "calibrate on unlabelled features")

message(STATUS "fc_demo end to end: all good")
