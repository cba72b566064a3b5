#include "boot_loader.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "boot_view.h"
#include "fd_io.h"
#include "flash.h"
#include "protocol.h"
#include "shelfsim.h"

extern char **environ;

namespace card_bridge {

namespace {

using Bytes = std::vector<std::uint8_t>;
using Region = shelfsim::boot_view::Region;

constexpr std::uint8_t kImageMagic[4] = {'M', 'C', 'I', '1'};
constexpr std::uint8_t kImageMagicV2[4] = {'M', 'C', 'I', '2'};

bool card_image_magic(const Bytes &b) {
  return b.size() >= kBootHeaderV1Bytes && (std::equal(kImageMagic, kImageMagic + 4, b.begin()) ||
                                            std::equal(kImageMagicV2, kImageMagicV2 + 4, b.begin()));
}

// n bytes of region from image byte `at` on, laid out as the image copy lays
// them out (shelfsim::boot_view::offset); fewer when the region ends.
Bytes region_bytes(const shelfsim::Flash &flash, Region region, std::size_t at, std::size_t n) {
  Bytes out;
  out.reserve(n);
  const auto all = flash.bytes();
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t o = shelfsim::boot_view::offset(region, at + i);
    if (o >= all.size()) break;
    out.push_back(all[o]);
  }
  return out;
}

bool write_bytes(const std::string &path, const std::uint8_t *data, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = card::write_all(fd, data, size);
  // The close comes first in the expression so that the descriptor is released even after a failed
  // write; an error from either one fails the call.
  return ::close(fd) == 0 && ok;
}

enum class Unpacked { kOk, kTooLarge, kFailed };

// gzip -dc IN > OUT, through a pipe of ours: what comes out is counted as
// it comes, and once it passes limit gzip is stopped, so that a stream that
// unpacks to far more than its trailer says never fills the disk.
Unpacked gunzip(const std::string &in, const std::string &out, std::uint64_t limit) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return Unpacked::kFailed;
  const int to = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  char gzip[] = "gzip", dc[] = "-dc";
  char *argv[] = {gzip, dc, nullptr};
  pid_t pid = -1;
  const int e = to < 0 ? EBADF : posix_spawnp(&pid, "gzip", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  Unpacked result = e == 0 ? Unpacked::kOk : Unpacked::kFailed;
  std::uint64_t total = 0;
  static std::uint8_t chunk[1 << 16];
  while (result == Unpacked::kOk) {
    const ssize_t n = ::read(pipe_fds[0], chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      result = Unpacked::kFailed;
      break;
    }
    total += static_cast<std::uint64_t>(n);
    if (total > limit) {
      result = Unpacked::kTooLarge;
      break;
    }
    if (!card::write_all(to, chunk, static_cast<std::size_t>(n))) result = Unpacked::kFailed;
  }
  ::close(pipe_fds[0]);
  if (pid > 0) {
    if (result != Unpacked::kOk) ::kill(pid, SIGKILL);
    int status = 0;
    const bool exited = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (result == Unpacked::kOk && !exited) result = Unpacked::kFailed;
  }
  if (to >= 0 && ::close(to) != 0 && result == Unpacked::kOk) result = Unpacked::kFailed;
  if (result == Unpacked::kTooLarge) unlink(out.c_str());
  return result;
}

// The chosen image's kernel and initramfs as files in dir.
Unpacked unpack(const shelfsim::Flash &flash, Region region, const boot_image &image, const std::string &dir,
                FlashBoot &boot) {
  boot.kernel = dir + "/vmlinux";
  boot.initrd = dir + "/initramfs.cpio";
  const std::string packed = dir + "/initramfs.gz";
  const Bytes kernel = region_bytes(flash, region, image.header_bytes, image.kernel_bytes);
  const Bytes initramfs = region_bytes(flash, region, std::size_t{image.header_bytes} + image.kernel_bytes,
                                       image.initramfs_bytes);
  Unpacked result = Unpacked::kFailed;
  if (write_bytes(boot.kernel, kernel.data(), kernel.size()) &&
      write_bytes(packed, initramfs.data(), initramfs.size())) {
    result = gunzip(packed, boot.initrd, kBootCardRamBytes);
  }
  unlink(packed.c_str());
  return result;
}

}  // namespace

Loaded load_from_flash(const std::string &dir, FlashBoot &boot) {
  shelfsim::Flash &flash = shelfsim::models().flash;
  shelfsim::boot_view::Boot view = shelfsim::boot_view::choose(flash);
  const auto words = shelfsim::boot_view::parameter_words(flash);
  std::array<int, kBootRegions> kinds{};
  for (int n = 0; n < kBootRegions; ++n) kinds[n] = view.images[n].kind;
  // An image that unpacks to more than the card's RAM, whatever its trailer
  // said, is as unbootable as one the boot loader rejects at once: the
  // choice is made again without it.
  Unpacked unpacked = Unpacked::kFailed;
  for (;;) {
    char text[200];
    FW_BootLine(&view.choice, text, sizeof text);
    boot.choice = view.choice;
    boot.line = text;
    if (view.choice.booted == kBootRegionNone) return Loaded::kOff;
    const std::uint16_t booted = view.choice.booted;
    unpacked = unpack(flash, shelfsim::boot_view::from_number(booted), view.images[booted], dir, boot);
    if (unpacked != Unpacked::kTooLarge) break;
    kinds[booted] = kBootImageTooLarge;
    FW_BootChoose(words.data(), kinds.data(), &view.choice);
  }
  if (unpacked == Unpacked::kFailed) {
    std::fprintf(stderr, "card_bridge: cannot unpack the card image of %s into %s\n",
                 FW_BootRegionName(boot.choice.booted), dir.c_str());
    return Loaded::kFailed;
  }
  {
    // The attempt counts before the kernel starts: a boot that never comes
    // back to say otherwise has used it.
    shelfsim::Shelf::Locked locked(shelfsim::shelf());
    shelfsim::boot_view::mark_attempt(flash, boot.choice);
  }
  char command[96];
  FW_BootCommandLine(&boot.choice, command, sizeof command);
  boot.command = command;
  return Loaded::kBoot;
}
bool factory_program(const std::string &image_path, const std::string &state_dir) {
  auto contents = [&]() -> std::optional<Bytes> {
    std::ifstream in(image_path, std::ios::binary);
    if (!in) return std::nullopt;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  if (!contents || !card_image_magic(*contents)) {
    std::fprintf(stderr, "card_bridge: %s is not a card image (scripts/system build makes one)\n",
                 image_path.c_str());
    return false;
  }
  shelfsim::Flash &flash = shelfsim::models().flash;
  const Bytes header(contents->begin(), contents->begin() + kBootHeaderV1Bytes);
  const std::string remembered_path = state_dir + "/card-factory";
  Bytes remembered;
  if (std::ifstream in(remembered_path, std::ios::binary); in) {
    remembered.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // A card image header whose lengths fit, whole or not.
  const bool any = shelfsim::boot_view::inspect(flash, Region::kBank1).image_bytes != 0 ||
                   shelfsim::boot_view::inspect(flash, Region::kBank2).image_bytes != 0;
  const Bytes selected = region_bytes(flash, shelfsim::boot_view::selected(flash), 0, kBootHeaderV1Bytes);
  const bool factory_selected = remembered.size() == kBootHeaderV1Bytes && selected == remembered;
  if (any && !(factory_selected && selected != header)) return true;
  if (shelfsim::boot_view::offset(Region::kBank1, contents->size() - 1) >= shelfsim::Flash::kBytes) {
    std::fprintf(stderr, "card_bridge: %s (%zu bytes) does not fit bank 1\n", image_path.c_str(), contents->size());
    return false;
  }
  const auto all = flash.writable();
  for (std::size_t at = 0;; ++at) {
    const std::size_t o = shelfsim::boot_view::offset(Region::kBank1, at);
    if (o >= all.size()) break;
    all[o] = at < contents->size() ? (*contents)[at] : 0xff;
  }
  // Bank 1 selected and confirmed: the factory's image is the one known to
  // boot, and a rewrite of the boot parameter puts the next one on trial.
  const std::uint16_t words[kBootWords] = {static_cast<std::uint16_t>((flash.boot_parameter() & ~3U) | 1U),
                                           kBootConfirmed, 0xffff, 0xffff};
  for (int i = 0; i < kBootWords; ++i) flash.set_word(shelfsim::Flash::kParameterOffset + 2 * i, words[i]);
  write_bytes(remembered_path, header.data(), header.size());
  std::fprintf(stderr, "factory: card image %s (%zu bytes, payload CRC-32 0x%08x) programmed into bank 1, bank 1 selected\n",
               image_path.c_str(), contents->size(), card::get_be32(header.data() + 12));
  return true;
}

}  // namespace card_bridge
