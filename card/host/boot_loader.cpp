#include "boot_loader.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "sim.h"

extern char **environ;

namespace card_bridge {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kImageHeaderBytes = 16;
constexpr std::uint8_t kImageMagic[4] = {'M', 'C', 'I', '1'};

struct CardImage {
  std::uint32_t kernel_bytes = 0;
  std::uint32_t initrd_bytes = 0;
  std::uint32_t crc = 0;
  Bytes body;  // the kernel, then the compressed initramfs
};

// n bytes of region from image byte `at` on, laid out as the image copy lays
// them out (shelfsim::boot_view::offset); fewer when the region ends.
Bytes region_bytes(const shelfsim::Flash &flash, shelfsim::boot_view::Region region, std::size_t at,
                   std::size_t n) {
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

// The card image at the start of region, or why there is none to boot.
std::optional<CardImage> image_in(const shelfsim::Flash &flash, shelfsim::boot_view::Region region,
                                  std::string &why, bool check_crc = true) {
  if (shelfsim::boot_view::erased(flash, region)) {
    why = "erased throughout";
    return std::nullopt;
  }
  const Bytes h = region_bytes(flash, region, 0, kImageHeaderBytes);
  if (h.size() < kImageHeaderBytes || !std::equal(kImageMagic, kImageMagic + 4, h.begin())) {
    why = "no card image there";
    return std::nullopt;
  }
  CardImage image;
  image.kernel_bytes = card::get_be32(h.data() + 4);
  image.initrd_bytes = card::get_be32(h.data() + 8);
  image.crc = card::get_be32(h.data() + 12);
  const std::uint64_t body = std::uint64_t{image.kernel_bytes} + image.initrd_bytes;
  if (image.kernel_bytes == 0 || image.initrd_bytes == 0 ||
      kImageHeaderBytes + body > shelfsim::Flash::kBytes) {
    why = "a card image header with lengths that do not fit";
    return std::nullopt;
  }
  if (!check_crc) return image;
  image.body = region_bytes(flash, region, kImageHeaderBytes, body);
  if (image.body.size() != body) {
    why = "a card image that runs past the region's end";
    return std::nullopt;
  }
  if (const std::uint32_t crc = card::crc32(image.body.data(), image.body.size()); crc != image.crc) {
    char text[120];
    std::snprintf(text, sizeof text, "a broken card image (CRC-32 0x%08x, its header says 0x%08x)", crc, image.crc);
    why = text;
    return std::nullopt;
  }
  return image;
}

bool write_bytes(const std::string &path, const std::uint8_t *data, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = card::write_all(fd, data, size);
  return ::close(fd) == 0 && ok;
}

// gzip -dc IN > OUT.
bool gunzip(const std::string &in, const std::string &out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  char gzip[] = "gzip", dc[] = "-dc";
  char *argv[] = {gzip, dc, nullptr};
  pid_t pid = -1;
  const int e = posix_spawnp(&pid, "gzip", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  return e == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool load_from_flash(const std::string &dir, std::string &kernel, std::string &initrd, bool &off) {
  const shelfsim::Flash &flash = shelfsim::models().flash;
  const auto region = shelfsim::boot_view::selected(flash);
  std::string why;
  const auto image = image_in(flash, region, why);
  if (!image) {
    std::fprintf(stderr, "boot loader: no bootable image in %s: %s; the card stays off\n",
                 shelfsim::boot_view::name(region), why.c_str());
    off = true;
    return false;
  }
  kernel = dir + "/vmlinux";
  initrd = dir + "/initramfs.cpio";
  const std::string packed = dir + "/initramfs.gz";
  const bool ok = write_bytes(kernel, image->body.data(), image->kernel_bytes) &&
                  write_bytes(packed, image->body.data() + image->kernel_bytes, image->initrd_bytes) &&
                  gunzip(packed, initrd);
  unlink(packed.c_str());
  if (!ok) std::fprintf(stderr, "card_bridge: cannot unpack the card image of %s into %s\n",
                        shelfsim::boot_view::name(region), dir.c_str());
  return ok;
}

bool factory_program(const std::string &image_path, const std::string &state_dir) {
  auto contents = [&]() -> std::optional<Bytes> {
    std::ifstream in(image_path, std::ios::binary);
    if (!in) return std::nullopt;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  if (!contents || contents->size() < kImageHeaderBytes ||
      !std::equal(kImageMagic, kImageMagic + 4, contents->begin())) {
    std::fprintf(stderr, "card_bridge: %s is not a card image (scripts/system build makes one)\n",
                 image_path.c_str());
    return false;
  }
  using Region = shelfsim::boot_view::Region;
  shelfsim::Flash &flash = shelfsim::models().flash;
  const Bytes header(contents->begin(), contents->begin() + kImageHeaderBytes);
  const std::string remembered_path = state_dir + "/card-factory";
  Bytes remembered;
  if (std::ifstream in(remembered_path, std::ios::binary); in) {
    remembered.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string why;
  const bool any = image_in(flash, Region::kBank1, why, false) || image_in(flash, Region::kBank2, why, false);
  const Bytes selected = region_bytes(flash, shelfsim::boot_view::selected(flash), 0, kImageHeaderBytes);
  const bool factory_selected = remembered.size() == kImageHeaderBytes && selected == remembered;
  if (any && !(factory_selected && selected != header)) return true;
  if (shelfsim::boot_view::offset(Region::kBank1, contents->size() - 1) >= shelfsim::Flash::kBytes) {
    std::fprintf(stderr, "card_bridge: %s (%zu bytes) does not fit bank 1\n", image_path.c_str(), contents->size());
    return false;
  }
  const auto all = flash.bytes();
  for (std::size_t at = 0;; ++at) {
    const std::size_t o = shelfsim::boot_view::offset(Region::kBank1, at);
    if (o >= all.size()) break;
    all[o] = at < contents->size() ? (*contents)[at] : 0xff;
  }
  flash.set_boot_parameter(static_cast<std::uint16_t>((flash.boot_parameter() & ~3U) | 1U));
  write_bytes(remembered_path, header.data(), header.size());
  std::fprintf(stderr, "factory: card image %s (%zu bytes, CRC-32 0x%08x) programmed into bank 1, bank 1 selected\n",
               image_path.c_str(), contents->size(), card::get_be32(header.data() + 12));
  return true;
}

}  // namespace card_bridge
