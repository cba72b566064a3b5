# Build settings shared by every target that ships on the controller.

set(MORVIN_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wcast-align)
if(MORVIN_WERROR)
  list(APPEND MORVIN_WARNINGS -Werror)
endif()

# Product code: no exceptions, no RTTI, 64-bit file offsets on every target so
# that a seek offset such as 0xbf800000 is never passed as a negative number.
function(morvin_product_target target)
  target_compile_options(${target} PRIVATE ${MORVIN_WARNINGS} -fno-exceptions -fno-rtti)
  target_compile_definitions(${target} PRIVATE _FILE_OFFSET_BITS=64)
endfunction()

# The shipped programs need nothing on the controller but the C library.
function(morvin_product_program target)
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -Wl,--as-needed)
endfunction()
