// The bridge's work directory for a boot: $TMPDIR/card-XXXXXX (the control
// socket, the kernel and initramfs unpacked from the flash). It holds a
// file "owner" locked (flock) by the bridge that made it for as long as
// that bridge lives, so that the next bridge tells a directory whose owner
// is gone (killed outright) from one in use, and removes only the first.
#ifndef CARD_WORK_DIR_H
#define CARD_WORK_DIR_H

#include <string>

namespace card_bridge {

class WorkDir {
 public:
  WorkDir() = default;
  WorkDir(const WorkDir &) = delete;
  WorkDir &operator=(const WorkDir &) = delete;
  ~WorkDir() { remove(); }

  // Makes a fresh one (the first time, after removing those that bridges
  // gone left); false when it cannot.
  bool create();
  // Removes it and what it holds.
  void remove();
  const std::string &path() const { return path_; }

 private:
  std::string path_;
  int owner_ = -1;
};

// Where work directories go: $TMPDIR, else /tmp.
std::string work_dir_parent();
// Removes the work directories in parent whose owner is gone: this user's,
// with an owner file that no process holds locked.
void remove_abandoned_work_dirs(const std::string &parent);
// Removes path and all under it, following no symbolic link.
void remove_tree(const std::string &path);

}  // namespace card_bridge

#endif
