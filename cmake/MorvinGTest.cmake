# GoogleTest for the host and for the MIPS target, as GTest::gtest and
# GTest::gtest_main either way.
#
# The host uses the installed package. The distribution's prebuilt libraries
# exist for the host architecture only, so a cross build compiles GoogleTest
# from its installed sources with the cross compiler.
#
# morvin_target_runtime(<target>) and morvin_add_gtest(<target>) below serve the
# programs and libraries that run under the emulator, and the tests that start
# other target programs.

include_guard(GLOBAL)
include(GoogleTest)

if(NOT CMAKE_CROSSCOMPILING)
  # GLOBAL: the targets are then visible in every directory, whichever includes this first.
  find_package(GTest REQUIRED GLOBAL)
else()
  set(MORVIN_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH
    "GoogleTest sources, compiled with the cross compiler")
  if(NOT EXISTS ${MORVIN_GTEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "No GoogleTest sources in ${MORVIN_GTEST_SOURCE_DIR} "
      "(install them with: sudo apt-get install googletest)")
  endif()
  block(SCOPE_FOR VARIABLES)
    set(INSTALL_GTEST OFF)
    set(BUILD_GMOCK OFF)
    set(BUILD_SHARED_LIBS OFF)
    add_subdirectory(${MORVIN_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  endblock()
  foreach(lib IN ITEMS gtest gtest_main)
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
  # Every test program then needs nothing on the target but the C library.
  target_link_options(gtest INTERFACE -static-libstdc++ -static-libgcc)
endif()

# A program or shared library that runs on the target without being a shipped
# product (the simulated shelf's tool and preload library): carry the C++
# runtime inside, so that the emulator needs only the target's C library.
function(morvin_target_runtime target)
  if(CMAKE_CROSSCOMPILING)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()

# A GoogleTest program, linked with gtest_main and registered with CTest one
# test per case (listed by running the program, through the emulator on a cross
# build).
#
# MORVIN_TARGET_EMULATOR is the command prefix that starts a program built here:
# empty on the host, the emulator and its arguments on a cross build, each as a
# string literal followed by a comma, so that
#   const char *const prefix[] = {MORVIN_TARGET_EMULATOR nullptr};
# begins the argument vector of any child program the test starts. The kernel
# cannot start a target program directly when it is not of the host's kind.
function(morvin_add_gtest target)
  target_link_libraries(${target} PRIVATE GTest::gtest_main)
  set(prefix "")
  if(CMAKE_CROSSCOMPILING)
    if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
      message(FATAL_ERROR "${target}: a cross build of the tests needs CMAKE_CROSSCOMPILING_EMULATOR")
    endif()
    foreach(arg IN LISTS CMAKE_CROSSCOMPILING_EMULATOR)
      string(APPEND prefix "\"${arg}\",")
    endforeach()
  endif()
  target_compile_definitions(${target} PRIVATE "MORVIN_TARGET_EMULATOR=${prefix}")
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60)
endfunction()
