// The C library's own functions, and the simulator's own descriptors.
#ifndef SHELFSIM_CORE_REAL_H
#define SHELFSIM_CORE_REAL_H

#include <sys/types.h>

#include <cstddef>

namespace shelfsim {

// The preload library takes over open, read, write and friends; the simulator
// itself always goes straight to the C library through these.
namespace real {
int open(const char *path, int flags, mode_t mode = 0);
int openat(int dirfd, const char *path, int flags, mode_t mode = 0);
int fcntl(int fd, int command, long argument = 0);
ssize_t read(int fd, void *buf, std::size_t n);
ssize_t write(int fd, const void *buf, std::size_t n);
int close(int fd);
void *mmap(void *addr, std::size_t len, int prot, int flags, int fd, off_t offset);
unsigned sleep(unsigned seconds);
}  // namespace real

// This process's number, asked of the kernel once per process (again in a
// child made by fork) rather than on every node call.
pid_t self_pid();
// Whether this is a child of vfork, running in its parent's memory until it
// execs or ends: what it changes there, the parent finds changed. (Asks the
// kernel: for the rare calls that must know.)
bool in_vfork_child();
// Whether process pid has ended: no such process, or one that has ended
// and waits for its parent to reap it (which may itself wait on the shelf
// that the ended process held). Saves errno.
bool ended(pid_t pid);

// The descriptors of the simulator's own that node calls use: a memfd that
// the driver layer copies a caller's buffer through (probe_file(), -1 when
// none could be made), and placeholders of /dev/null that the preload
// library hands out copies of. Made as the shelf binds, so that no node call
// leaves one behind that the program did not see before.
void prepare_own_files();
int probe_file();
// A kept placeholder (made when missing): its descriptor, or -1; n counts
// from 0 to kKeptPlaceholders - 1.
inline constexpr std::size_t kKeptPlaceholders = 8;
int kept_placeholder(std::size_t n);

// A descriptor of the simulator's own: never 0, 1 or 2, so that a program
// that has closed its standard streams does not find the trace or a state
// file behind them, and closed on exec. Takes fd over (moving it above 2
// when it is one of those) and returns it, or -1 when fd is -1.
int own_descriptor(int fd);

// The simulator's descriptors that stay open while the program runs (the
// state directory, the lock, the trace): on the shelf a process has no such
// descriptors, so a program that closes or replaces descriptors it did not
// open must not reach these. Each lives in a variable registered here; the
// variable holds one while it is >= 0. The preload library skips them when
// the program closes descriptors and moves them out of the way of a copy
// made onto their number.
void keep_own(int *holder);
void forget_own(int *holder);
bool is_own(int fd);
// Moves the simulator's descriptor fd to another number, its variable with
// it; false, with errno set, when no number is left.
bool move_own(int fd);

}  // namespace shelfsim

#endif
