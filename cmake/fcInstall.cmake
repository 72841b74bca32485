# Installation: the engine (with its SONAME links), the model library it was
# linked with, the public headers under include/fcengine/ in their folders, and
# a CMake package, so that a consumer does
#   find_package(fcengine) + target_link_libraries(app PRIVATE fcengine::fcengine)
include(CMakePackageConfigHelpers)

set(FC_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/fcengine)
set(FC_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/fcengine)

# The installed engine finds libtovNXFM.so beside itself, or wherever
# LD_LIBRARY_PATH points first (RUNPATH, not RPATH, so that it can be swapped),
# and Debian's liblog in its own directory.
set(FC_ENGINE_INSTALL_RPATH "$ORIGIN")
if(FC_ANDROID_LOG_DIR)
  list(APPEND FC_ENGINE_INSTALL_RPATH "${FC_ANDROID_LOG_DIR}")
endif()
if(NOT ANDROID)
  set_target_properties(fcengine PROPERTIES INSTALL_RPATH "${FC_ENGINE_INSTALL_RPATH}")
  target_link_options(fcengine PRIVATE LINKER:--enable-new-dtags)
endif()

set(FC_EXPORTED_TARGETS fcengine fc_export)
if(FC_BUILD_MODEL_STANDIN)
  list(APPEND FC_EXPORTED_TARGETS tovNXFM)
else()
  # The vendor's library ships with the engine, under its link name.
  install(FILES "${FC_MODEL_LIBRARY}" DESTINATION ${CMAKE_INSTALL_LIBDIR} RENAME libtovNXFM.so)
endif()

install(TARGETS ${FC_EXPORTED_TARGETS}
  EXPORT fcengineTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  FILE_SET HEADERS DESTINATION ${FC_INSTALL_INCLUDEDIR}
  INCLUDES DESTINATION ${FC_INSTALL_INCLUDEDIR})

# The growing gallery's library and header join the package (fcengine::gallery,
# with the file handling it links, fcengine::fileio),
# and the tool, whose gallery commands use it, goes to bin/ and finds the
# engine in the package's lib/.
if(TARGET fc_gallery)
  install(TARGETS fc_gallery fc_fileio
    EXPORT fcengineTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    FILE_SET HEADERS DESTINATION ${FC_INSTALL_INCLUDEDIR}
    INCLUDES DESTINATION ${FC_INSTALL_INCLUDEDIR})
endif()
if(TARGET fc_demo)
  if(NOT ANDROID)
    file(RELATIVE_PATH FC_BIN_TO_LIB /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
    set_target_properties(fc_demo PROPERTIES INSTALL_RPATH "$ORIGIN/${FC_BIN_TO_LIB}")
    target_link_options(fc_demo PRIVATE LINKER:--enable-new-dtags)
  endif()
  install(TARGETS fc_demo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(EXPORT fcengineTargets
  NAMESPACE fcengine::
  DESTINATION ${FC_INSTALL_CMAKEDIR})
configure_package_config_file(cmake/fcengineConfig.cmake.in
  ${PROJECT_BINARY_DIR}/fcengineConfig.cmake
  INSTALL_DESTINATION ${FC_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/fcengineConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/fcengineConfig.cmake
  ${PROJECT_BINARY_DIR}/fcengineConfigVersion.cmake
  DESTINATION ${FC_INSTALL_CMAKEDIR})

# A pkg-config file beside the CMake package, for builds without CMake:
#   c++ -std=c++17 app.cpp $(pkg-config --cflags --libs fcengine)
set(FC_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH FC_PC_TO_PREFIX /prefix/${FC_PC_DIR} /prefix)
configure_file(cmake/fcengine.pc.in ${PROJECT_BINARY_DIR}/fcengine.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/fcengine.pc DESTINATION ${FC_PC_DIR})
if(TARGET fc_gallery)
  configure_file(cmake/fcgallery.pc.in ${PROJECT_BINARY_DIR}/fcgallery.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/fcgallery.pc DESTINATION ${FC_PC_DIR})
endif()
