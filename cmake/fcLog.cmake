# The platform log, __android_log_print from <android/log.h>.
# On Android this is the NDK's liblog; on Linux, Debian's android-liblog-dev
# (/usr/include/android/android/log.h, /usr/lib/<triplet>/android/liblog.so).
# Only when no liblog can be found does a minimal stand-in writing to stderr
# (log/) take its place; FC_LOG_USE_FALLBACK forces it. Either way fc_log is
# the one target that every folder calling the log links: with the stand-in it
# is a static library of its own, so whichever target makes the call gets it.
option(FC_LOG_USE_FALLBACK "Use the stderr stand-in even when a liblog is found" OFF)

set(FC_ANDROID_LOG_DIR "")
if(ANDROID)
  add_library(fc_log INTERFACE)
  target_link_libraries(fc_log INTERFACE log)
  set(FC_LOG_FALLBACK OFF)
else()
  find_path(FC_ANDROID_LOG_INCLUDE android/log.h PATH_SUFFIXES android)
  find_library(FC_ANDROID_LOG_LIBRARY NAMES log PATH_SUFFIXES android)
  if(FC_ANDROID_LOG_INCLUDE AND FC_ANDROID_LOG_LIBRARY AND NOT FC_LOG_USE_FALLBACK)
    message(STATUS "Platform log: ${FC_ANDROID_LOG_LIBRARY}")
    add_library(fc_log INTERFACE)
    target_include_directories(fc_log INTERFACE ${FC_ANDROID_LOG_INCLUDE})
    target_link_libraries(fc_log INTERFACE ${FC_ANDROID_LOG_LIBRARY})
    # Not on the loader's default path: the installed engine's RUNPATH names it.
    get_filename_component(FC_ANDROID_LOG_DIR "${FC_ANDROID_LOG_LIBRARY}" DIRECTORY)
    set(FC_LOG_FALLBACK OFF)
  else()
    message(STATUS "Platform log: no liblog used, the stderr fallback in log/")
    set(FC_LOG_FALLBACK ON)
    add_library(fc_log STATIC ${PROJECT_SOURCE_DIR}/log/androidLogFallback.cpp)
    target_include_directories(fc_log PUBLIC ${PROJECT_SOURCE_DIR}/log)
    target_link_libraries(fc_log PRIVATE fc_flags)
  endif()
endif()
