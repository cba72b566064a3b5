# MORVIN_SANITIZE: every target of the build, the shipped programs and the
# simulated shelf's preload library included, compiled and linked with
# AddressSanitizer and UndefinedBehaviorSanitizer. Undefined behaviour stops
# the program like a memory error does. Host builds only.
#
# The sanitizer runtimes are the compiler's shared libraries. A sanitized
# program refuses to start unless the AddressSanitizer runtime comes first in
# its initial library list, and the shelf's preload library (itself
# sanitized, so it needs that runtime too) would otherwise come before it:
# the programs are therefore started with the runtime first in LD_PRELOAD,
#   LD_PRELOAD=<libasan.so>:<libshelfsim_preload.so>
# which the test support does by itself (tests/support/shelf_test.cpp).
# MORVIN_SANITIZER_RUNTIME names the runtime for starting programs by hand.
#
# Include this before any target is defined.

include_guard(GLOBAL)

if(MORVIN_SANITIZE)
  if(CMAKE_CROSSCOMPILING)
    message(FATAL_ERROR "MORVIN_SANITIZE is for host builds; the target has no sanitizer runtimes")
  endif()
  set(MORVIN_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_compile_options(${MORVIN_SANITIZER_FLAGS})
  add_link_options(${MORVIN_SANITIZER_FLAGS})

  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(runtime_name libasan.so)
  else()
    set(runtime_name libclang_rt.asan-${CMAKE_SYSTEM_PROCESSOR}.so)
  endif()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime_name}
    OUTPUT_VARIABLE runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(runtime "${runtime}" REALPATH)
  set(MORVIN_SANITIZER_RUNTIME "${runtime}" CACHE FILEPATH
    "The AddressSanitizer runtime, to come first in LD_PRELOAD" FORCE)
endif()
