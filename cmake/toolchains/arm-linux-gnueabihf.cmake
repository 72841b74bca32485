# Cross build for 32-bit ARM (hard-float) with Debian's g++-arm-linux-gnueabihf.
# Libraries come from Debian's armhf multiarch packages (libgtest-dev:armhf,
# android-liblog-dev:armhf) under /usr/lib/arm-linux-gnueabihf; programs link
# against the cross toolchain's C library under /usr/arm-linux-gnueabihf. Tests
# run under qemu-arm through CMAKE_CROSSCOMPILING_EMULATOR, so ctest runs them
# unchanged.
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
  # At run time the ELF interpreter and every library come from the armhf
  # multiarch packages (libc6:armhf, libstdc++6:armhf) in the host's root. The
  # cross toolchain's own copy of the C library, an older build, crashed every
  # program that starts a thread under qemu-arm.
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /)
endif()
