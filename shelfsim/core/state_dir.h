// The state directory that holds a shelf.
#ifndef SHELFSIM_CORE_STATE_DIR_H
#define SHELFSIM_CORE_STATE_DIR_H

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace shelfsim {

// The directory in force, held open: every state file is reached relative to
// it and never through a symbolic link, so that a link planted in it cannot
// send the shelf's writes elsewhere, and nothing outside it is touched.
class StateDir {
 public:
  StateDir() = default;
  StateDir(const StateDir &) = delete;
  StateDir &operator=(const StateDir &) = delete;
  ~StateDir() { close(); }

  // Opens path, making it when it does not exist (its parent must). Refuses
  // an empty name, something else than a directory, and a directory that
  // others can write to: a shelf's state is its user's own.
  bool open(const char *path);
  void close();
  int fd() const { return fd_; }
  const char *path() const { return path_.data(); }

  // Replace damaged state files with factory ones instead of refusing them
  // (what `shelfsim reset` does).
  bool repair = false;

  // The first problem met, in words for the user (empty when none).
  const char *error() const { return error_.data(); }
  void fail(const char *format, ...) __attribute__((format(printf, 2, 3)));
  // "... ; `shelfsim --state DIR reset` ..." for the messages about a damaged shelf.
  void fail_damaged(const char *name, const char *what);
  void clear_error() { error_[0] = '\0'; }

  // Opens <dir>/name for the simulator's own use (never through a link, closed
  // on exec, never 0, 1 or 2); -1 with errno set when it cannot.
  int open_file(const char *name, int flags, mode_t mode = 0644) const;
  // Replaces <dir>/name with size bytes made by fill, atomically: the bytes
  // go into a file of their own, reserved and complete, which then takes the
  // name (without replace only when the name is still free: false with
  // errno EEXIST when another program got there first).
  bool publish(const char *name, std::size_t size, void (*fill)(std::span<std::uint8_t>, void *),
               void *context, bool replace);
  // Removes the files that programs killed while making a state file left
  // behind.
  void remove_leftovers();
  // Whether <dir>/name (not followed when it is a link) is the file that st
  // describes, by whatever name st was found: a hard link elsewhere is the
  // same file.
  bool holds(const char *name, const struct stat64 &st) const;

 private:
  int fd_ = -1;
  std::array<char, 448> path_{};
  std::array<char, 768> error_{};
};

// Opens one of the directory's plain files (trace, faults, lock): never
// through a link, never a FIFO or device put in its place. With dir.repair
// such an impostor is removed and, with O_CREAT, a real file made.
int open_plain(StateDir &dir, const char *name, int flags);

}  // namespace shelfsim

#endif
