// How a program is started on the shelf: the shelf's preload library put
// into it, its state directory named in its environment, and, for a program
// of another architecture, an emulator in front of it that hands the
// preload library on to the emulated program alone. The shelfsim tool's
// "run" and the tests start programs this one way; bench/run goes through
// "shelfsim run".
#ifndef SHELFSIM_PROGRAM_START_H
#define SHELFSIM_PROGRAM_START_H

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shelfsim {

struct ProgramStart {
  std::vector<std::string> args;  // args[0] is looked up on PATH
  std::vector<std::string> env;   // NAME=VALUE
};

// environment: the variables the program would have otherwise (NAME=VALUE).
// SHELFSIM_STATE becomes state. Without an emulator, LD_PRELOAD becomes the
// preload library ahead of what it held, with this process's sanitizer
// runtime (sanitizer_runtime) ahead of both; with one (words separated by
// blanks, "qemu-mips-static -L /usr/mips-linux-gnu"), QEMU_SET_ENV sets
// LD_PRELOAD for the emulated program, and LD_PRELOAD stays as it was, the
// emulator's own. command is the program and its arguments.
ProgramStart program_start(std::vector<std::string> environment, std::string_view state, std::string_view preload,
                           std::string_view emulator, std::span<const std::string> command);

// This process's environment, NAME=VALUE.
std::vector<std::string> process_environment();

// A program built with AddressSanitizer starts only when the sanitizer's
// runtime comes first in its initial library list, ahead of the preload
// library. The programs on the shelf are built as the simulator and the
// tests are, so the runtime this process has loaded is theirs. Empty when
// there is none, or when it is linked in statically.
std::string sanitizer_runtime();

// text split at blanks, empty words left out.
std::vector<std::string> split_words(std::string_view text);

// argv or envp for exec and posix_spawn: pointers into words, then a null
// pointer.
std::vector<char *> pointers_to(std::vector<std::string> &words);

}  // namespace shelfsim

#endif
