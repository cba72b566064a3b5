// The state directory: held open, every file in it reached relative to it
// and never through a symbolic link, files made whole before they take
// their names, and the leftovers of programs killed meanwhile removed.
#include "core/state_dir.h"

#include <dirent.h>
#include <signal.h>
#include <sys/mman.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/real.h"

namespace shelfsim {

bool StateDir::open(const char *path) {
  close();
  clear_error();
  if (path == nullptr || path[0] == '\0') {
    fail("shelfsim: the name of the state directory is empty");
    return false;
  }
  if (std::strlen(path) >= path_.size()) {
    fail("shelfsim: the name of the state directory is too long: %s", path);
    return false;
  }
  if (mkdir(path, 0755) != 0 && errno != EEXIST) {
    fail("shelfsim: cannot make the state directory %s: %s", path, std::strerror(errno));
    return false;
  }
  const int fd = own_descriptor(real::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd < 0) {
    fail("shelfsim: cannot use the state directory %s: %s", path, std::strerror(errno));
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    real::close(fd);
    fail("shelfsim: the state directory %s is not a directory", path);
    return false;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    real::close(fd);
    fail("shelfsim: the state directory %s can be written by others (mode %04o); a shelf's state "
         "is its user's own: 'chmod go-w %s', or choose another directory",
         path, static_cast<unsigned>(st.st_mode & 07777), path);
    return false;
  }
  fd_ = fd;
  keep_own(&fd_);
  std::snprintf(path_.data(), path_.size(), "%s", path);
  return true;
}

void StateDir::close() {
  if (fd_ >= 0) real::close(fd_);
  fd_ = -1;
  forget_own(&fd_);
}

void StateDir::fail(const char *format, ...) {
  if (error_[0] != '\0') return;  // the first problem is the one to mend
  std::va_list args;
  va_start(args, format);
  std::vsnprintf(error_.data(), error_.size(), format, args);
  va_end(args);
}

void StateDir::fail_damaged(const char *name, const char *what) {
  fail("shelfsim: the state file %s/%s %s: the shelf is damaged; 'shelfsim --state %s reset' "
       "puts a factory shelf in its place",
       path(), name, what, path());
}

int StateDir::open_file(const char *name, int flags, mode_t mode) const {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  return own_descriptor(real::openat(fd_, name, flags | O_NOFOLLOW | O_CLOEXEC, mode));
}

namespace {

// A file being made is ".<name>.<pid>.new" until it takes its name.
void making_name(std::span<char> out, const char *name, long pid) {
  std::snprintf(out.data(), out.size(), ".%s.%ld.new", name, pid);
}

}  // namespace

bool StateDir::publish(const char *name, std::size_t size,
                       void (*fill)(std::span<std::uint8_t>, void *), void *context, bool replace) {
  char temp[64];
  making_name(temp, name, static_cast<long>(getpid()));
  // A leftover of an earlier process with this number is nobody's now.
  unlinkat(fd_, temp, 0);
  const int fd = open_file(temp, O_RDWR | O_CREAT | O_EXCL, 0644);
  if (fd < 0) {
    fail("shelfsim: cannot make the state file %s/%s: %s", path(), name, std::strerror(errno));
    return false;
  }
  int error = 0;
  // The space first, so that no later store into the mapped file can find
  // the disk full; then the contents, then the name. The file is complete
  // before its name appears, so a program killed at any moment leaves a
  // whole file or none. (It is not forced to the disk first: that would
  // guard against the machine itself going down, at the price of writing
  // 16 MiB of flash synchronously for every fresh shelf, and the test suite
  // makes one per test.)
  if (size > 0) error = posix_fallocate(fd, 0, static_cast<off_t>(size));
  if (error == 0 && size > 0) {
    void *p = real::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      error = errno;
    } else {
      fill({static_cast<std::uint8_t *>(p), size}, context);
      munmap(p, size);
    }
  }
  real::close(fd);
  if (error == 0) {
    const int r = replace ? renameat(fd_, temp, fd_, name) : linkat(fd_, temp, fd_, name, 0);
    if (r != 0) error = errno;
  }
  unlinkat(fd_, temp, 0);  // after a rename, already gone
  if (error == EEXIST && !replace) {
    errno = EEXIST;
    return false;
  }
  if (error != 0) {
    fail("shelfsim: cannot make the state file %s/%s: %s; nothing of it is left behind", path(), name,
         std::strerror(error));
    errno = error;
    return false;
  }
  return true;
}

void StateDir::remove_leftovers() {
  const int fd = real::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR *d = fdopendir(fd);
  if (d == nullptr) {
    real::close(fd);
    return;
  }
  // readdir64: on a 32-bit target readdir fails on the 64-bit offsets that
  // a large directory hands out, and the simulator is built without the
  // 64-bit redirection.
  while (const dirent64 *e = readdir64(d)) {
    // ".<name>.<pid>.new": the number is the process that was making it.
    const std::string_view n(e->d_name);
    if (!n.starts_with('.') || !n.ends_with(".new")) continue;
    const std::string_view base = n.substr(0, n.size() - 4);
    const auto dot = base.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == base.size()) continue;
    long pid = 0;
    for (char c : base.substr(dot + 1)) {
      if (c < '0' || c > '9' || pid > 1000000000L) {
        pid = 0;
        break;
      }
      pid = pid * 10 + (c - '0');
    }
    if (pid > 0 && pid != getpid() && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      unlinkat(fd_, e->d_name, 0);
    }
  }
  closedir(d);
}

bool StateDir::holds(const char *name, const struct stat64 &st) const {
  struct stat64 entry {};
  return fd_ >= 0 && fstatat64(fd_, name, &entry, AT_SYMLINK_NOFOLLOW) == 0 && entry.st_dev == st.st_dev &&
         entry.st_ino == st.st_ino;
}

int open_plain(StateDir &dir, const char *name, int flags) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = dir.open_file(name, flags | O_NONBLOCK);
    const char *what = nullptr;
    if (fd < 0) {
      if (errno == ELOOP) {
        what = "is a symbolic link, which the shelf does not follow";
      } else if (errno == EISDIR) {
        what = "is a directory";
      } else if (errno == ENXIO) {
        what = "is not a regular file";  // a FIFO nobody reads
      } else {
        if (errno != ENOENT || (flags & O_CREAT) != 0) {
          dir.fail("shelfsim: cannot open %s/%s: %s", dir.path(), name, std::strerror(errno));
        }
        return -1;
      }
    } else {
      struct stat st {};
      if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        real::fcntl(fd, F_SETFL, real::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return fd;
      }
      real::close(fd);
      what = "is not a regular file";
    }
    if (!dir.repair || unlinkat(dir.fd(), name, 0) != 0) {
      dir.fail_damaged(name, what);
      return -1;
    }
  }
  return -1;
}

}  // namespace shelfsim
