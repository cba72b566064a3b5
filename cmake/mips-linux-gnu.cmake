# Cross build for the controller: 32-bit big-endian MIPS, embedded Linux with glibc.
#
# Uses the Debian cross toolchain (package g++-mips-linux-gnu). Its libraries and
# headers live under a plain prefix, not a full sysroot tree, so the prefix is
# given to CMake's find commands and to the emulator but not as --sysroot.
# Programs built here run on the development machine through QEMU user-mode
# emulation (package qemu-user-static); binfmt_misc is not needed.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)

set(MORVIN_MIPS_TRIPLE mips-linux-gnu)
set(MORVIN_MIPS_PREFIX /usr/${MORVIN_MIPS_TRIPLE} CACHE PATH
  "Where the MIPS C library, its headers and the dynamic loader are installed")

set(CMAKE_C_COMPILER ${MORVIN_MIPS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${MORVIN_MIPS_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH ${MORVIN_MIPS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The emulator is a static x86-64 program: -L points the guest's dynamic loader
# and libraries at the MIPS prefix. CTest, gtest_discover_tests and
# add_custom_command run target programs through it.
find_program(MORVIN_QEMU_MIPS NAMES qemu-mips-static qemu-mips
  DOC "QEMU user-mode emulator for 32-bit big-endian MIPS")
if(MORVIN_QEMU_MIPS)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MORVIN_QEMU_MIPS} -L ${MORVIN_MIPS_PREFIX})
else()
  message(WARNING "qemu-mips-static not found: the MIPS programs build but cannot be run "
    "here (install it with: sudo apt-get install qemu-user-static)")
endif()

# Installed with the board library, beside its package (<prefix>/lib/cmake/Morvin),
# this file also puts that installation among the target's prefixes, so that a
# program of one's own cross-builds with only this file named:
#   cmake -S . -B build -DCMAKE_TOOLCHAIN_FILE=<prefix>/lib/cmake/Morvin/mips-linux-gnu.cmake
if(EXISTS "${CMAKE_CURRENT_LIST_DIR}/MorvinConfig.cmake")
  set(_morvin_prefix "${CMAKE_CURRENT_LIST_DIR}")
  while(NOT EXISTS "${_morvin_prefix}/include/morvin" AND NOT _morvin_prefix STREQUAL "/")
    get_filename_component(_morvin_prefix "${_morvin_prefix}" DIRECTORY)
  endwhile()
  list(APPEND CMAKE_FIND_ROOT_PATH "${_morvin_prefix}")
  # pkg-config (FindPkgConfig) looks in the same installation and the target's
  # prefix, never among the development machine's own packages.
  get_filename_component(_morvin_pkgconfig "${CMAKE_CURRENT_LIST_DIR}/../../pkgconfig" ABSOLUTE)
  set(ENV{PKG_CONFIG_LIBDIR} "${_morvin_pkgconfig}:${MORVIN_MIPS_PREFIX}/lib/pkgconfig")
endif()
