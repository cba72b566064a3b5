# Builds this example against an installation of the board library and runs
# it on the simulated shelf: the first copy must land in bank 2 (the factory
# shelf boots bank 1) and select it, the second in bank 1, leaving bank 2 as
# it was. The project's test suite runs it as
#
#   cmake -DBUILD_DIR=<project build> -DSOURCE_DIR=<this directory> -DWORK_DIR=<scratch>
#         -DLIBDIR=<lib dir of the installation> -DSHELFSIM=<shelfsim tool>
#         -DPRELOAD=<shelf preload library> -DGENERATOR=<generator> -DCXX_COMPILER=<compiler>
#         [-DBUILD_TYPE=<type>] [-DTOOLCHAIN_FILE=<file> -DEMULATOR=<command|args>]
#         -P check_on_shelf.cmake
#
# For a cross build, TOOLCHAIN_FILE says the build is one (the example is then
# configured with the toolchain file the installation carries) and
# EMULATOR ('|' between its words) runs the target's programs here. CARD
# ('|' between its words, for example card_bridge|run|--kernel|...) runs the
# example in the emulated controller card instead, on the same shelf.
cmake_minimum_required(VERSION 3.20)

include("${CMAKE_CURRENT_LIST_DIR}/../shelf_check.cmake")
shelf_check_require(BUILD_DIR SOURCE_DIR WORK_DIR LIBDIR SHELFSIM PRELOAD GENERATOR)

set(cross FALSE)
if(DEFINED TOOLCHAIN_FILE AND NOT TOOLCHAIN_FILE STREQUAL "")
  set(cross TRUE)
endif()
shelf_check_emulator(flash_update cross)
if(DEFINED CARD AND NOT CARD STREQUAL "")
  set(emulator "")  # SHELFSIM is then a program of this machine
endif()

function(expect_in text wanted what)
  string(FIND "${text}" "${wanted}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${what}: expected\n  ${wanted}\nin\n${text}")
  endif()
endfunction()

# ---- Install the project, then build the example against the installation.
shelf_check_install()
set(configure "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}/build" -G "${GENERATOR}"
  "-DCMAKE_BUILD_TYPE=${BUILD_TYPE}")
if(cross)
  # The installation carries the target's toolchain file, which finds the
  # package in that installation: naming the file is all a caller does.
  set(installed_toolchain "${prefix}/${LIBDIR}/cmake/Morvin/mips-linux-gnu.cmake")
  if(NOT EXISTS "${installed_toolchain}")
    message(FATAL_ERROR "the installation lacks the toolchain file ${installed_toolchain}")
  endif()
  list(APPEND configure "-DCMAKE_TOOLCHAIN_FILE=${installed_toolchain}")
else()
  list(APPEND configure "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}")
endif()
run("configuring the example" ${configure})
run("building the example" "${CMAKE_COMMAND}" --build "${WORK_DIR}/build")
set(example "${WORK_DIR}/build/flash_update")

# ---- Two images, each longer than one 8 KiB chunk and of odd length.
foreach(n IN ITEMS 1 2)
  set(text "")
  foreach(line RANGE 1 400)
    string(APPEND text "flash_update test image ${n}, line ${line}\n")
  endforeach()
  file(WRITE "${WORK_DIR}/image${n}.bin" "${text}end")
  file(SIZE "${WORK_DIR}/image${n}.bin" size${n})
endforeach()

# ---- On a factory shelf, which boots bank 1.
shelf_check_reset_shelf()

function(update image)
  if(DEFINED CARD AND NOT CARD STREQUAL "")
    string(REPLACE "|" ";" card "${CARD}")
    run("running the example in the card" ${card} --state "${shelf}" "${example}" "${image}" 1)
  else()
    shelf_check_command(command "${example}" "${image}" 1)
    run("running the example" ${command})
  endif()
  message("flash_update ${image} 1:\n${run_output}")
  set(run_output "${run_output}" PARENT_SCOPE)
endfunction()

function(expect_bank offset image size what)
  run("dumping the flash" ${tool} flash dump "${WORK_DIR}/dump.bin" ${offset} ${size})
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${WORK_DIR}/dump.bin" "${image}"
    RESULT_VARIABLE differ)
  if(NOT differ EQUAL 0)
    message(FATAL_ERROR "${what}: the flash from ${offset} does not hold ${image}")
  endif()
endfunction()

update("${WORK_DIR}/image1.bin")
expect_in("${run_output}" "before: boot parameter 0x0001, bank 1 selected" "the first update")
expect_in("${run_output}" "copy done\nafter: boot parameter 0x0002, bank 2 selected\n" "the first update")
run("reading the boot parameter" ${tool} flash parameter)
expect_in("${run_output}" "boot parameter 0x0002: selects bank 2" "the shelf after the first update")
expect_bank(0x880000 "${WORK_DIR}/image1.bin" ${size1} "the first update")

# The next update goes into the other bank and leaves the running one alone.
update("${WORK_DIR}/image2.bin")
expect_in("${run_output}" "copy done\nafter: boot parameter 0x0001, bank 1 selected\n" "the second update")
run("reading the boot parameter" ${tool} flash parameter)
expect_in("${run_output}" "boot parameter 0x0001: selects bank 1" "the shelf after the second update")
expect_bank(0x80000 "${WORK_DIR}/image2.bin" ${size2} "the second update")
expect_bank(0x880000 "${WORK_DIR}/image1.bin" ${size1} "bank 2 after the second update")
message("flash_update example: both updates landed in the bank not selected and selected it")
