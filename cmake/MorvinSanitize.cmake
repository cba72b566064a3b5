# MORVIN_SANITIZE: every target of the build, the shipped programs and the
# simulated shelf's preload library included, compiled and linked with
# AddressSanitizer and UndefinedBehaviorSanitizer. Undefined behaviour stops
# the program like a memory error does. Host builds only.
#
# The sanitizer runtimes are the compiler's shared libraries. A sanitized
# program refuses to start unless the AddressSanitizer runtime comes first in
# its initial library list, and the shelf's preload library (sanitized too,
# so it needs that runtime itself) would otherwise come before it. Programs
# on the shelf therefore start with the runtime first in LD_PRELOAD:
#   LD_PRELOAD=<libasan.so>:<libshelfsim_preload.so>
# The test support and `shelfsim run` put it there by themselves: they are
# sanitized as well, and hand on the runtime they have loaded.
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

  # A program built against the installed libraries links the runtimes too.
  function(morvin_sanitize_installed_libraries)
    set_property(TARGET morvin_access APPEND PROPERTY INTERFACE_LINK_OPTIONS -fsanitize=address,undefined)
  endfunction()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL morvin_sanitize_installed_libraries)
endif()
