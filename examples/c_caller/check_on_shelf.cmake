# Builds the C example with pkg-config against an installation of the board
# library, once per build (morvin, morvin-early), and runs it on a simulated
# shelf of its own: the factory shelf's report after lighting the NT system
# LED, then, with the GPIO node missing, the failure reaching the C caller as
# a status. The project's test suite
# runs it as
#
#   cmake -DBUILD_DIR=<project build> -DSOURCE_DIR=<this directory> -DWORK_DIR=<scratch>
#         -DLIBDIR=<lib dir of the installation> -DSHELFSIM=<shelfsim tool>
#         -DPRELOAD=<shelf preload library> -DC_COMPILER=<C compiler>
#         -DPKG_CONFIG=<pkg-config> [-DCROSS=ON -DEMULATOR=<command|args>] -P check_on_shelf.cmake
#
# For a cross build, C_COMPILER is the target's and EMULATOR ('|' between its
# words) runs the target's programs here.
cmake_minimum_required(VERSION 3.20)

include("${CMAKE_CURRENT_LIST_DIR}/../shelf_check.cmake")
shelf_check_require(BUILD_DIR SOURCE_DIR WORK_DIR LIBDIR SHELFSIM PRELOAD C_COMPILER PKG_CONFIG)
shelf_check_emulator(c_caller CROSS)

# ---- Install, then compile and link the example as a C firmware developer
# does: the flags come from pkg-config, which sees only this installation.
shelf_check_install()
set(ENV{PKG_CONFIG_LIBDIR} "${prefix}/${LIBDIR}/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})
foreach(package IN ITEMS morvin morvin-early)
  run("pkg-config ${package}" "${PKG_CONFIG}" --cflags --libs ${package})
  string(STRIP "${run_output}" flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  run("compiling the C example with ${package}" "${C_COMPILER}" -std=c11 -Wall -Wextra -Wpedantic
    -Werror "${SOURCE_DIR}/main.c" ${flags} -o "${WORK_DIR}/c_caller-${package}")
endforeach()
set(example "${WORK_DIR}/c_caller-morvin")

# ---- On a factory shelf.
shelf_check_reset_shelf()

function(run_example expected_status)
  shelf_check_command(command "${example}" ${ARGN})
  execute_process(COMMAND ${command} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL expected_status)
    message(FATAL_ERROR "c_caller ${ARGN}: status ${status}, expected ${expected_status}\n${out}${err}")
  endif()
  message("c_caller ${ARGN}:\n${out}")
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

function(expect_output expected what)
  if(NOT run_output STREQUAL expected)
    message(FATAL_ERROR "${what}: expected\n${expected}\ngot\n${run_output}")
  endif()
endfunction()

set(factory_report "slot 0: type 0x0a, version 0x03
slot 1: type 0x0b, version 0x12
slot 2: empty
slot 3: type 0x1c, version 0x01
slot 4: empty
NT sensor 41 C, LT sensor 38 C
NT system LED yellow
boot parameter 0x0001, bank 1 selected
")
run_example(0 system-led yellow)
expect_output("${factory_report}" "the factory shelf")
run("showing the GPIO lines" ${tool} gpio show)
string(FIND "${run_output}" "NT system LED: yellow" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the shelf does not show the NT system LED yellow:\n${run_output}")
endif()

# The early build's library reports the same shelf.
set(example "${WORK_DIR}/c_caller-morvin-early")
run_example(0)
expect_output("${factory_report}" "the factory shelf, early build")

# ---- The shelf signals' node missing: every signal reading fails, the host
# bus and the flash still answer, and the C caller sees the statuses.
run("arming a fault" ${tool} fault gpio missing)
run_example(1)
expect_output("slot 0: presence cannot be read
slot 1: presence cannot be read
slot 2: presence cannot be read
slot 3: presence cannot be read
slot 4: presence cannot be read
NT sensor 41 C, LT sensor 38 C
NT system LED cannot be read
boot parameter 0x0001, bank 1 selected
" "the shelf without its GPIO node")
message("c_caller example: built with pkg-config, ran on the shelf, saw its failures")
