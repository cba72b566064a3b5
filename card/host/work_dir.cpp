#include "work_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shutdown.h"

namespace card_bridge {

namespace {

constexpr const char *kPrefix = "card-";
constexpr const char *kOwner = "/owner";

int remove_entry(const char *path, const struct stat *, int type, FTW *) {
  if (type == FTW_DP) rmdir(path);
  else unlink(path);
  return 0;
}

}  // namespace

std::string work_dir_parent() {
  const char *tmp = std::getenv("TMPDIR");
  return tmp != nullptr && tmp[0] != '\0' && std::strlen(tmp) < 60 ? tmp : "/tmp";
}

void remove_tree(const std::string &path) {
  nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

void remove_abandoned_work_dirs(const std::string &parent) {
  DIR *d = opendir(parent.c_str());
  if (d == nullptr) return;
  while (const dirent *e = readdir(d)) {
    if (std::strncmp(e->d_name, kPrefix, std::strlen(kPrefix)) != 0) continue;
    const std::string dir = parent + "/" + e->d_name;
    struct stat st {};
    // Only a directory of this user's that nobody else may write to: what
    // mkdtemp made.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
      continue;
    }
    // Without an owner file it is none of a bridge's (or one still being made).
    const int owner = open((dir + kOwner).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (owner < 0) continue;
    if (flock(owner, LOCK_EX | LOCK_NB) == 0) remove_tree(dir);
    close(owner);
  }
  closedir(d);
}

bool WorkDir::create() {
  static bool swept = false;
  const std::string parent = work_dir_parent();
  if (!swept) remove_abandoned_work_dirs(parent);
  swept = true;
  const auto held = shutdown::hold();
  if (shutdown::ending()) return false;
  std::string pattern = parent + "/" + kPrefix + "XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("card_bridge: mkdtemp");
    return false;
  }
  // Locked before it has its name, so that no bridge ever finds the owner
  // file unlocked while this one lives.
  const std::string locking = pattern + "/owner.new";
  owner_ = open(locking.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (owner_ < 0 || flock(owner_, LOCK_EX) != 0 || rename(locking.c_str(), (pattern + kOwner).c_str()) != 0) {
    std::perror("card_bridge: work directory");
    if (owner_ >= 0) close(owner_);
    owner_ = -1;
    remove_tree(pattern);
    return false;
  }
  path_ = pattern;
  shutdown::note_work_dir(path_);
  return true;
}

void WorkDir::remove() {
  if (path_.empty()) return;
  const auto held = shutdown::hold();
  remove_tree(path_);
  shutdown::note_work_dir({});
  path_.clear();
  if (owner_ >= 0) close(owner_);
  owner_ = -1;
}

}  // namespace card_bridge
