# The folders that make up the engine, each an object library:
# numeric -> clustering -> system -> engine, with the model library's
# interface (model/NXFM.h) below the system. A folder's headers reach the
# compiler only through an include directory of its own,
# <build>/layers/<folder>/, whose one entry <folder> links to the sources; a
# target sees its own folder and those it links, so an include of a later
# folder fails to build (tests/checks/layering.cmake also catches relative
# paths). The headers the engine installs form its HEADERS file set. Above
# the engine, fileio/ (the user's files) sits below gallery/ and tools/ and
# sees none of the engine's folders.

set(FC_LAYER_DIR ${PROJECT_BINARY_DIR}/layers)

# Sets `out` to the include directory of `folder`, made on first use.
function(fc_layer_include_dir folder out)
  set(dir ${FC_LAYER_DIR}/${folder})
  if(NOT IS_SYMLINK ${dir}/${folder})
    file(MAKE_DIRECTORY ${dir})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${dir}/${folder} SYMBOLIC)
  endif()
  set(${out} ${dir} PARENT_SCOPE)
endfunction()

# fc_layer(<target> <folder> [HEADERS <header>...])
# Gives <target> the include directory of <folder> (PUBLIC, INTERFACE for an
# interface library); an object library is compiled into the engine, so it
# exports what FC_EXPORT marks. HEADERS (names inside the folder) join the
# engine's installed file set, under include/fcengine/<folder>/.
function(fc_layer target folder)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "HEADERS")
  fc_layer_include_dir(${folder} dir)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE $<BUILD_INTERFACE:${dir}>)
  else()
    target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${dir}>)
  endif()
  if(type STREQUAL "OBJECT_LIBRARY")
    target_compile_definitions(${target} PRIVATE fcengine_EXPORTS)
  endif()
  if(arg_HEADERS)
    list(TRANSFORM arg_HEADERS PREPEND ${dir}/${folder}/)
    target_sources(fcengine PUBLIC FILE_SET HEADERS BASE_DIRS ${dir} FILES ${arg_HEADERS})
  endif()
endfunction()
