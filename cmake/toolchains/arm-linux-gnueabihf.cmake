# Cross build for 32-bit ARM (hard-float) with Debian's g++-arm-linux-gnueabihf.
# Libraries come from Debian's armhf multiarch packages (libgtest-dev:armhf,
# android-liblog-dev:armhf) under /usr/lib/arm-linux-gnueabihf, the C library
# from the cross toolchain under /usr/arm-linux-gnueabihf. Tests run under
# qemu-arm through CMAKE_CROSSCOMPILING_EMULATOR, so ctest runs them unchanged.
#
#   cmake -S . -B build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(FC_CROSS_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${FC_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${FC_CROSS_TRIPLET}-g++)

# Multiarch: <prefix>/lib/arm-linux-gnueabihf is searched, the host's
# x86_64-linux-gnu directory is not.
set(CMAKE_LIBRARY_ARCHITECTURE ${FC_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH /usr/${FC_CROSS_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  # -L: the ELF interpreter and libc of the cross toolchain; anything not
  # found there (the multiarch libraries) is looked up in the host's root.
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/${FC_CROSS_TRIPLET})
endif()
