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
run_demo_expecting(0 gallery move --gallery g.json --face 1000 --to none)
run_demo_expecting(0 gallery consolidate --gallery g.json)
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
