# Checks that a manual page renders without warnings:
#   cmake -DPAGE=<page> -DGROFF=<groff> -DMANDOC=<mandoc> -P check_page.cmake
# groff -man -ww -z formats it with every warning on and discards the output;
# mandoc -T lint -W style reports what it finds wrong in the markup, down to
# matters of style (a NAME line over 80 bytes, for one). Either saying
# anything, or failing, fails the check.
cmake_minimum_required(VERSION 3.20)

if(NOT EXISTS "${PAGE}")
  message(FATAL_ERROR "no manual page ${PAGE}")
endif()
foreach(tool IN ITEMS GROFF MANDOC)
  if(NOT ${tool} OR NOT EXISTS "${${tool}}")
    string(TOLOWER ${tool} package)
    message(FATAL_ERROR "${package} is needed to check the manual pages (sudo apt-get install groff mandoc)")
  endif()
endforeach()

set(problems "")
execute_process(COMMAND "${GROFF}" -man -ww -z "${PAGE}"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
  string(APPEND problems "groff -man -ww -z (status ${status}):\n${out}${err}")
endif()
execute_process(COMMAND "${MANDOC}" -T lint -W style "${PAGE}"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
  string(APPEND problems "mandoc -T lint -W style (status ${status}):\n${out}${err}")
endif()
if(problems)
  message(FATAL_ERROR "${PAGE} does not render cleanly:\n${problems}")
endif()
message("${PAGE}: no warnings from groff or mandoc")
