// The C++ runtime's exception allocation, for the preload library alone.
//
// The preload library carries its own copy of the C++ runtime and is built
// without exceptions, yet parts of that runtime it needs (function-local
// static guards, the std::__throw_* helpers behind the standard containers)
// refer to the runtime's exception allocator. Linking that allocator in also
// links its emergency pool, a 72 KiB heap block taken from malloc when the
// library loads, so every program on the shelf would show a heap allocation
// that is not its own. Defining the allocator's entry points here keeps it
// out: nothing in the simulator throws, and a throw that happened anyway
// would have nowhere to go, so it ends the program as an unhandled one would.
//
// Hidden, so that these stay the library's own and never replace the
// runtime of a program that loads it (the in-process tests throw and catch).
#include <cstddef>
#include <cstdlib>

#define SHELFSIM_RUNTIME_HIDDEN __attribute__((visibility("hidden")))

extern "C" {

SHELFSIM_RUNTIME_HIDDEN void *__cxa_allocate_exception(std::size_t) noexcept { std::abort(); }

SHELFSIM_RUNTIME_HIDDEN void __cxa_free_exception(void *) noexcept { std::abort(); }

SHELFSIM_RUNTIME_HIDDEN void *__cxa_allocate_dependent_exception() noexcept { std::abort(); }

SHELFSIM_RUNTIME_HIDDEN void __cxa_free_dependent_exception(void *) noexcept { std::abort(); }

}  // extern "C"
