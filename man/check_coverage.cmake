# Checks that the manual pages keep up with the code:
#   cmake -DCONSOLE=<morvin_test> [-DEMULATOR=<command|args>] -DCONSOLE_PAGE=<morvin_test.1>
#         -DHEADERS=<header|...> -DLIBRARY_PAGE=<morvin.3> -P check_coverage.cmake
# Every command of the console's help list has an entry in the console's
# page, and every operation the installed headers declare is in the
# library's page (a numbered family, such as FW_SetBpSwRst0 to 4, by one of
# its members).
cmake_minimum_required(VERSION 3.20)

set(problems "")

# ---- The console's commands, as its own help list gives them.
string(REPLACE "|" ";" emulator "${EMULATOR}")
file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/help_input" "h\nq\n")
execute_process(COMMAND ${emulator} "${CONSOLE}"
  INPUT_FILE "${CMAKE_CURRENT_BINARY_DIR}/help_input"
  RESULT_VARIABLE status OUTPUT_VARIABLE help ERROR_VARIABLE err)
file(REMOVE "${CMAKE_CURRENT_BINARY_DIR}/help_input")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${CONSOLE} failed (${status}): ${err}")
endif()
string(REGEX MATCHALL "\n[0-9][0-9]:" commands "${help}")
list(LENGTH commands count)
if(count LESS 31)
  message(FATAL_ERROR "the help list names only ${count} commands:\n${help}")
endif()

# The page's entries: the line after each .TP.
file(STRINGS "${CONSOLE_PAGE}" page_lines)
set(entries "")
set(after_tp FALSE)
foreach(line IN LISTS page_lines)
  if(after_tp)
    string(APPEND entries " ${line} ")
  endif()
  if(line STREQUAL ".TP")
    set(after_tp TRUE)
  else()
    set(after_tp FALSE)
  endif()
endforeach()
foreach(command IN LISTS commands)
  string(REGEX REPLACE "[^0-9]" "" number "${command}")
  if(NOT entries MATCHES "[ \"]${number}[ \"]")
    string(APPEND problems "command ${number} has no entry in ${CONSOLE_PAGE}\n")
  endif()
endforeach()

# ---- The library's operations, as the installed headers declare them.
file(READ "${LIBRARY_PAGE}" library_page)
string(REPLACE "|" ";" HEADERS "${HEADERS}")
foreach(header IN LISTS HEADERS)
  file(READ "${header}" text)
  string(REGEX MATCHALL "\nint FW_[A-Za-z0-9_]+\\(" declarations "${text}")
  foreach(declaration IN LISTS declarations)
    string(REGEX REPLACE "^\nint (FW_[A-Za-z0-9_]+)\\($" "\\1" name "${declaration}")
    string(FIND "${library_page}" "\\%${name}(" at)
    if(at EQUAL -1 AND name MATCHES "[0-9]$")
      string(REGEX REPLACE "[0-9]+$" "" family "${name}")
      string(REGEX MATCH "\\\\%${family}[0-9]+\\(" member "${library_page}")
      if(member)
        set(at 0)
      endif()
    endif()
    if(at EQUAL -1)
      string(APPEND problems "${name} (${header}) is not in ${LIBRARY_PAGE}\n")
    endif()
  endforeach()
endforeach()

if(problems)
  message(FATAL_ERROR "the manual pages lag behind the code:\n${problems}")
endif()
message("every command and every operation has its place in the manual pages")
