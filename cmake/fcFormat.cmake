# `format` rewrites the project's C++ sources with .clang-format (clang-format 14);
# `format-check` only reports what it would change, and fails if anything.
find_program(FC_CLANG_FORMAT NAMES clang-format-14 clang-format)
if(FC_CLANG_FORMAT)
  set(FC_FORMAT_GLOBS)
  foreach(folder numeric clustering system engine model log tests bench tools front python jni gallery docs)
    list(APPEND FC_FORMAT_GLOBS ${PROJECT_SOURCE_DIR}/${folder}/*.h ${PROJECT_SOURCE_DIR}/${folder}/*.cpp)
  endforeach()
  file(GLOB_RECURSE FC_FORMAT_SOURCES CONFIGURE_DEPENDS ${FC_FORMAT_GLOBS})
  add_custom_target(format
    COMMAND ${FC_CLANG_FORMAT} -i --style=file ${FC_FORMAT_SOURCES}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    COMMENT "clang-format -i over the project's sources"
    VERBATIM)
  add_custom_target(format-check
    COMMAND ${FC_CLANG_FORMAT} --dry-run --Werror --style=file ${FC_FORMAT_SOURCES}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    COMMENT "clang-format --dry-run over the project's sources"
    VERBATIM)
endif()
