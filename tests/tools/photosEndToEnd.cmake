# Photos through fc_demo: a folder with real photos and the bad files a
# folder holds, into a gallery, then persons, a sheet and an export.
# cmake -DFC_DEMO=<fc_demo> [-DEMULATOR=<runner>] -DWORK_DIR=<dir> -DPHOTOS=<data dir>
#       [-DDEFAULT_MODEL=<text>] -P photosEndToEnd.cmake
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/album/sous dossier")
include(${CMAKE_CURRENT_LIST_DIR}/fcDemoSteps.cmake)

set(album "${WORK_DIR}/album")
file(COPY_FILE "${PHOTOS}/2008_001009.jpg" "${album}/two faces.jpg")
file(COPY_FILE "${PHOTOS}/2008_001322.jpg" "${album}/sous dossier/été 3.JPG")
file(COPY_FILE "${PHOTOS}/2008_004176.jpg" "${album}/nobody.jpg")
file(WRITE "${album}/empty.jpg" "")
file(WRITE "${album}/notes.txt" "not a photo")
file(CREATE_LINK ".." "${album}/sous dossier/loop" SYMBOLIC)

# Without a model text the command says how to ask for the stand-in.
if(NOT DEFAULT_MODEL)
  run_demo_expecting(2 photos album --gallery g.json)
  expect_match("${err}" "needs --model-config.*stand-in model, which does not recognise faces"
    "no model")
endif()

# A truncated JPEG: its first 9000 bytes.
execute_process(COMMAND head -c 9000 "${PHOTOS}/2008_002470.jpg"
  OUTPUT_FILE "${album}/cut.jpg")

run_demo_expecting(0 photos album --gallery g.json --model-config standin-v1 --threads 2)
expect_match("${out}" "5 photos: 2 with faces, 1 without a face, 2 skipped \\(unreadable\\), 0 already"
  "first run")
expect_match("${out}" "added 5 faces" "first run adds the five faces")
expect_match("${err}" "album/empty.jpg: an empty file" "zero bytes")
expect_match("${err}" "album/cut.jpg: cannot decode the JPEG \\(Premature end" "truncated")
expect_match("${err}" "sous dossier/loop: a folder reached a second time" "loop")
file(READ "${WORK_DIR}/g.json" first)

# The gallery is never saved over a photo it reads, however it is spelt.
file(READ "${album}/nobody.jpg" photoBefore HEX)
run_demo_expecting(1 photos album --gallery album/./nobody.jpg --model-config standin-v1)
expect_match("${err}" "--gallery names the same file as a photo found \\(.*album/nobody.jpg\\)"
  "--gallery over a photo")
file(READ "${album}/nobody.jpg" photoAfter HEX)
if(NOT photoAfter STREQUAL photoBefore)
  message(FATAL_ERROR "a refused photos run changed the photo it was to be saved over")
endif()

# Again: nothing new, the file untouched; a failing batch leaves it too.
run_demo_expecting(0 photos album --gallery g.json --model-config standin-v1)
expect_match("${out}" "0 with faces, .* 2 already in the gallery" "second run")
expect_match("${out}" "the gallery is unchanged" "second run")
file(COPY_FILE "${PHOTOS}/faceapi-sample2.jpg" "${album}/new.jpg")
run_demo_expecting(1 photos album --gallery g.json --model-config no-such-model)
file(READ "${WORK_DIR}/g.json" after)
if(NOT after STREQUAL first)
  message(FATAL_ERROR "a failed batch changed the gallery file")
endif()

# A person made by hand, named, listed with its photo, exported, drawn.
run_demo_expecting(0 gallery move --gallery g.json --face 0 --to new)
expect_match("${out}" "face 0 is in person [0-9]+" "move")
string(REGEX MATCH "person ([0-9]+)" _ "${out}")
set(person "${CMAKE_MATCH_1}")
run_demo_expecting(0 gallery persons --gallery g.json)
expect_match("${out}" "person ${person}\t1 faces\t\t/[^\n]*/été 3.JPG\n" "an unnamed person's photo")
run_demo_expecting(0 gallery rename --gallery g.json --person ${person} --label "Ann")
run_demo_expecting(0 gallery persons --gallery g.json)
# Photos are read in byte order of their paths: face 0 is the first face of
# the subfolder's photo, named as an absolute path.
expect_match("${out}" "person ${person}\t1 faces\tAnn\t/[^\n]*/album/sous dossier/été 3.JPG\n"
  "persons")
run_demo_expecting(0 gallery export --gallery g.json)
expect_match("${out}"
  "^face_id,person_id,label,photo,rect\n0,${person},Ann,/[^\n]*/été 3.JPG,[0-9]+:[0-9]+:[0-9]+:[0-9]+\n"
  "export")
expect_match("${out}" "\n4,-1,,/[^\n]*/album/two faces.jpg,[0-9]+:" "a name with a space")
run_demo_expecting(0 gallery sheet --gallery g.json --out sheet.png)
expect_match("${out}" "drew 5 faces into sheet.png" "sheet")
run_demo_expecting(0 gallery sheet --gallery g.json --person ${person} --out one.png)
expect_match("${out}" "drew 1 faces" "one person's sheet")
# Never over an input.
run_demo_expecting(1 gallery sheet --gallery g.json --out "album/sous dossier/été 3.JPG")
expect_match("${err}" "--out names the same file as the photo of face 0" "sheet over a photo")
run_demo_expecting(1 gallery sheet --gallery g.json --out g.json)
expect_match("${err}" "--out names the same file as --gallery" "sheet over the gallery")
# A photo gone since: its faces are drawn as placeholders, and it is named.
file(REMOVE "${album}/two faces.jpg")
run_demo_expecting(0 gallery sheet --gallery g.json --out sheet2.png)
expect_match("${err}" "two faces.jpg: cannot open" "missing photo")
foreach(png sheet.png one.png sheet2.png)
  file(READ "${WORK_DIR}/${png}" magic LIMIT 4 HEX)
  if(NOT magic STREQUAL "89504e47")
    message(FATAL_ERROR "${png} is not a PNG")
  endif()
endforeach()

# Ctrl-C half way: status 130, the gallery file as it was. Forty copies of a
# large photo take seconds on one thread; the interrupt comes after one. Not
# under an emulator, which may not pass the signal on.
if(NOT EMULATOR)
  file(MAKE_DIRECTORY "${WORK_DIR}/many")
  foreach(i RANGE 1 40)
    file(COPY_FILE "${PHOTOS}/faceapi-sample2.jpg" "${WORK_DIR}/many/p${i}.jpg")
  endforeach()
  file(READ "${WORK_DIR}/g.json" before)
  execute_process(COMMAND timeout --preserve-status -s INT 1 "${FC_DEMO}" photos many --gallery g.json
      --model-config standin-v1 --threads 1
    WORKING_DIRECTORY "${WORK_DIR}" RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
  if(NOT rc STREQUAL "130")
    message(FATAL_ERROR "photos under Ctrl-C: exit status ${rc}, expected 130\n${err}")
  endif()
  expect_match("${err}" "interrupted: the gallery is unchanged" "Ctrl-C")
  file(READ "${WORK_DIR}/g.json" after)
  if(NOT after STREQUAL before)
    message(FATAL_ERROR "an interrupted batch changed the gallery file")
  endif()
endif()
