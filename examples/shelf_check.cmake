# What the examples' checks (examples/*/check_on_shelf.cmake) have in common:
# each installs the project into a scratch prefix, builds its example against
# that installation and runs it on a simulated shelf of its own. A check
# includes this file, then calls
#
#   shelf_check_require(<variable>...)          every -D the check needs
#   shelf_check_emulator(<name> <cross>)         the emulator of a cross build
#   shelf_check_install()                        the scratch prefix, installed
#   shelf_check_reset_shelf()                    a factory shelf
#   shelf_check_command(<out> <program> <arg>...)  the program's command line
#
# and run() for each further step. The common -D variables: BUILD_DIR (the
# project's build), WORK_DIR (scratch, emptied first), SHELFSIM (the shelfsim
# tool), PRELOAD (the shelf's preload library) and, for a cross build,
# EMULATOR ('|' between its words) that runs the target's programs here.
cmake_minimum_required(VERSION 3.20)

# Runs a command that must succeed; its standard output in run_output.
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

# Stops with the variables the check was not given.
function(shelf_check_require)
  foreach(var IN LISTS ARGN)
    if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
      message(FATAL_ERROR "check_on_shelf.cmake needs -D${var}=...")
    endif()
  endforeach()
endfunction()

# Sets emulator: empty on the host, the command list of EMULATOR on a cross
# build, whose check is skipped when there is none (a program built for the
# target cannot run here without one). The test's SKIP_REGULAR_EXPRESSION
# matches the message, which ends the script.
macro(shelf_check_emulator name cross)
  set(emulator "")
  if(${cross})
    if("${EMULATOR}" STREQUAL "")
      message(FATAL_ERROR "${name} example: NOT APPLICABLE on this cross build: without an emulator "
        "the example, built for the target, cannot run here")
    endif()
    string(REPLACE "|" ";" emulator "${EMULATOR}")
  endif()
endmacro()

# Empties WORK_DIR and installs the project from BUILD_DIR into prefix
# (WORK_DIR/prefix); shelf is the state directory of the check's own shelf.
macro(shelf_check_install)
  file(REMOVE_RECURSE "${WORK_DIR}")
  file(MAKE_DIRECTORY "${WORK_DIR}")
  set(prefix "${WORK_DIR}/prefix")
  set(shelf "${WORK_DIR}/shelf")
  run("installing the project" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")
endmacro()

# Sets tool, the shelfsim command on the check's shelf, and puts the shelf
# back to its factory state.
macro(shelf_check_reset_shelf)
  set(tool ${emulator} "${SHELFSIM}" --state "${shelf}")
  run("resetting the shelf" ${tool} reset)
endmacro()

# The command that runs program with its arguments on the check's shelf:
# under shelfsim run here, or through the emulator of a cross build, which
# passes the preload library on to the emulated program only.
function(shelf_check_command out program)
  if(emulator)
    set(command "${CMAKE_COMMAND}" -E env "SHELFSIM_STATE=${shelf}"
      "QEMU_SET_ENV=LD_PRELOAD=${PRELOAD}" ${emulator} "${program}" ${ARGN})
  else()
    set(command ${tool} run "${program}" ${ARGN})
  endif()
  set(${out} "${command}" PARENT_SCOPE)
endfunction()
