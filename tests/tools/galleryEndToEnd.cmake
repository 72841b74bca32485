# A gallery file through fc_demo, from the first batch to a renamed person
# and an export, with a bad file and a bad command line.
# cmake -DFC_DEMO=<fc_demo> [-DEMULATOR=<runner>] -DWORK_DIR=<dir> -P galleryEndToEnd.cmake
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

include(${CMAKE_CURRENT_LIST_DIR}/fcDemoSteps.cmake)

run_demo_expecting(0 gallery --seed 1 --out b1.txt)
run_demo_expecting(0 gallery --seed 2 --first-id 1000 --out b2.txt)
run_demo_expecting(0 gallery add --gallery g.json --features b1.txt)
expect_match("${out}" "added 48 faces: .* 6 persons, 6 new" "first batch")
run_demo_expecting(0 gallery rename --gallery g.json --person 2 --label "Ann")
run_demo_expecting(0 gallery add --gallery g.json --features b2.txt)
expect_match("${out}" "6 persons, 0 new" "second batch joins the persons")
run_demo_expecting(0 gallery persons --gallery g.json)
expect_match("${out}" "person 2\t16 faces\tAnn" "persons")
# The second batch's persons are the first's: no face changed person.
if("${out}" MATCHES "changed person")
  message(FATAL_ERROR "second batch: no face changed person, but: ${out}")
endif()
# identify names Ann for the new images of her.
run_demo_expecting(0 gallery --seed 3 --first-id 2000 --out b3.txt)
run_demo_expecting(0 gallery identify --gallery g.json --features b3.txt --k 2)
expect_match("${out}" "^threshold [0-9]+: " "identify threshold")
expect_match("${out}" "\nface 20[0-9][0-9]\tperson 2 \\(Ann\\)\tperson 2 [0-9]+, person [0-9]+ [0-9]+\n"
             "identify names Ann")
run_demo_expecting(2 gallery identify --gallery g.json --features b3.txt --k 0)
expect_match("${err}" "--k needs a whole number from 1" "identify --k 0")
run_demo_expecting(0 gallery move --gallery g.json --face 1000 --to none)
run_demo_expecting(0 gallery consolidate --gallery g.json --fast --threads 2)
run_demo_expecting(2 gallery add --gallery g.json --features b3.txt --threads 0)
expect_match("${err}" "--threads needs a whole number from 1 to 64" "add --threads 0")
run_demo_expecting(0 gallery export --gallery g.json --out faces.csv)
file(STRINGS "${WORK_DIR}/faces.csv" rows)
list(LENGTH rows count)
if(NOT count EQUAL 97)
  message(FATAL_ERROR "export: ${count} lines, expected a header and 96 faces")
endif()
list(GET rows 0 header)
expect_match("${header}" "^face_id,person_id,label,photo,rect$" "export header")
# Faces from feature files have no photo: both columns empty.
list(FILTER rows INCLUDE REGEX ",Ann,,$")
list(LENGTH rows named)
if(named LESS 15)
  message(FATAL_ERROR "export: ${named} faces of Ann, expected 15 or more")
endif()
file(READ "${WORK_DIR}/faces.csv" csv)
expect_match("${csv}" "\n1000,-1,,,\n" "the face taken out stays out")
# A label with a comma or a quote is one CSV field.
run_demo_expecting(0 gallery rename --gallery g.json --person 3 --label "Doe, \"J\"")
run_demo_expecting(0 gallery export --gallery g.json)
expect_match("${out}" ",3,\"Doe, \"\"J\"\"\",,\n" "quoted label")

# A file of a newer format is refused, naming the file; a bad verb line is a usage error.
file(READ "${WORK_DIR}/g.json" text)
string(REPLACE "\"version\": 1" "\"version\": 9" text "${text}")
file(WRITE "${WORK_DIR}/new.json" "${text}")
run_demo_expecting(1 gallery persons --gallery new.json)
expect_match("${err}" "new.json: .*newer than this program reads" "newer file")
run_demo_expecting(2 gallery merge --gallery g.json --into 1)
expect_match("${err}" "needs --from" "merge without --from")

# --- The gallery file is never lost: an export onto it, or add's features
# being the gallery, are refused and leave it as it was.
file(READ "${WORK_DIR}/g.json" before)
run_demo_expecting(1 gallery export --gallery g.json --out ./g.json)
expect_match("${err}" "--out names the same file as --gallery" "export over the gallery")
run_demo_expecting(1 gallery add --gallery g.json --features g.json)
expect_match("${err}" "--gallery names the same file as --features" "add with the gallery as features")
file(READ "${WORK_DIR}/g.json" after)
if(NOT after STREQUAL before)
  message(FATAL_ERROR "a refused command changed the gallery")
endif()

# --- Through a link the gallery it points to is saved, and the link stays;
# a dangling link's target is made.
file(CREATE_LINK g.json "${WORK_DIR}/link.json" SYMBOLIC)
run_demo_expecting(0 gallery rename --gallery link.json --person 2 --label "Ann B")
run_demo_expecting(0 gallery persons --gallery g.json)
expect_match("${out}" "person 2\t[0-9]+ faces\tAnn B" "rename through a link reaches the gallery")
if(NOT IS_SYMLINK "${WORK_DIR}/link.json")
  message(FATAL_ERROR "saving through a link replaced the link")
endif()
file(CREATE_LINK made-by-link.json "${WORK_DIR}/dangling.json" SYMBOLIC)
run_demo_expecting(0 gallery add --gallery dangling.json --features b1.txt)
if(NOT IS_SYMLINK "${WORK_DIR}/dangling.json" OR NOT EXISTS "${WORK_DIR}/made-by-link.json")
  message(FATAL_ERROR "a gallery through a dangling link was not made at its target")
endif()

# --- A temporary file of a killed save goes with the next save; files that
# only look alike stay.
file(WRITE "${WORK_DIR}/g.json.fc-partial-Ab12Z9" "half a gallery")
file(WRITE "${WORK_DIR}/g.json.fc-partial-mine" "not ours")
file(WRITE "${WORK_DIR}/g.json.XYZ123" "not ours")
run_demo_expecting(0 gallery rename --gallery g.json --person 2 --label "Ann")
if(EXISTS "${WORK_DIR}/g.json.fc-partial-Ab12Z9" OR NOT EXISTS "${WORK_DIR}/g.json.fc-partial-mine"
    OR NOT EXISTS "${WORK_DIR}/g.json.XYZ123")
  message(FATAL_ERROR "the save removed the wrong files")
endif()

# --- A folder, a FIFO or an endless device as the gallery: a clear message.
file(MAKE_DIRECTORY "${WORK_DIR}/folder.json")
run_demo_expecting(1 gallery persons --gallery folder.json)
expect_match("${err}" "folder.json: is a folder, not a file" "a folder as the gallery")
run_demo_expecting(1 gallery persons --gallery /dev/zero)
expect_match("${err}" "/dev/zero: is a character device, not a regular file" "a device as the gallery")
execute_process(COMMAND mkfifo "${WORK_DIR}/fifo.json" RESULT_VARIABLE made)
if(made EQUAL 0)
  run_demo_expecting(1 gallery persons --gallery fifo.json)
  expect_match("${err}" "fifo.json: is a FIFO, not a regular file" "a FIFO as the gallery")
endif()

# --- Repeated options and labels that would not print as one line are refused.
run_demo_expecting(2 gallery rename --gallery g.json --person 2 --person 3 --label x)
expect_match("${err}" "--person is given twice" "a repeated verb option")
run_demo_expecting(1 gallery rename --gallery g.json --person 2 --label "two\nlines")
expect_match("${err}" "the label holds a control character \\(U\\+000A\\)" "a label with a newline")
