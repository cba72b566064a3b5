// card/pack-image: the card image it writes is one the boot loader boots
// from a bank (its MCI2 header, the release, the payload CRC-32, a gzip
// stream of the initramfs), and its command line is checked before any
// file is read or written.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FW_boot_api.h"
#include "boot_view.h"
#include "core/crc32.h"
#include "flash.h"
#include "flash_images.h"
#include "shelf_test.h"
#include "tool_runner.h"

namespace {

using testing_support::Bytes;
namespace boot_view = shelfsim::boot_view;

// Runs the packing script under bash on small files in the test's state directory and reads back
// what it wrote. One test takes the image apart field by field, then puts the same bytes into the
// flash model and asks boot_view what it sees, so the script and the boot loader's view are held
// to one format. The other gives the script command lines it must refuse and checks that no image
// appears.
class PackImage : public testing_support::ShelfTest {
 protected:
  std::string path(const std::string &name) { return testing_support::state_dir() + "/" + name; }
  std::string write(const std::string &name, const Bytes &bytes) {
    // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
    // before its path is handed on.
    std::ofstream(path(name), std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                                        static_cast<std::streamsize>(bytes.size()));
    return path(name);
  }
  static Bytes read(const std::string &file) {
    std::ifstream in(file, std::ios::binary);
    // A file that cannot be opened gives an empty result, which the size check in the test turns
    // into a failure.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Taken by value, since bash and the script's path are put in front of the caller's words.
  static tool_test::ToolRun pack(std::vector<std::string> args) {
    args.insert(args.begin(), {"bash", std::string(MORVIN_SOURCE_DIR) + "/card/pack-image"});
    return tool_test::run_host(args);
  }
};

// Reads four bytes, highest first: 00 00 13 88 gives 5000. The caller makes sure that at + 3 is
// inside the image.
std::uint32_t be32(const Bytes &b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

TEST_F(PackImage, WritesACardImageTheBootLoaderBootsWithItsRelease) {
  const Bytes kernel = testing_support::pattern(5000, 3, true);
  const Bytes initramfs = testing_support::pattern(20000, 9);
  const std::string k = write("vmlinux", kernel);
  const std::string i = write("initramfs.cpio", initramfs);
  // The release is given as a separate word, after an equals sign at the full 32 characters, and
  // not at all, which yields the default. Each round writes card.img anew.
  for (const auto &[args, release] :
       {std::pair{std::vector<std::string>{"--release", "R3.2 field trial"}, std::string("R3.2 field trial")},
        std::pair{std::vector<std::string>{"--release=" + std::string(32, 'x')}, std::string(32, 'x')},
        std::pair{std::vector<std::string>{}, std::string("morvin card " MORVIN_VERSION)}}) {
    SCOPED_TRACE(release);
    std::vector<std::string> words = args;
    words.insert(words.end(), {k, i, path("card.img")});
    const tool_test::ToolRun r = pack(words);
    ASSERT_EQ(r.status, 0) << r.err;
    const Bytes image = read(path("card.img"));
    // Asserted, because the checks below index into the header, the kernel and at least one byte
    // after it.
    ASSERT_GT(image.size(), std::size_t{kBootHeaderV2Bytes} + kernel.size());
    EXPECT_EQ(std::string(image.begin(), image.begin() + 4), "MCI2");
    EXPECT_EQ(be32(image, 4), kernel.size());
    // The length stored is that of the compressed initramfs: what remains of the image after
    // header and kernel.
    EXPECT_EQ(be32(image, 8), image.size() - kBootHeaderV2Bytes - kernel.size());
    EXPECT_EQ(be32(image, 12), shelfsim::crc32(std::span(image).subspan(kBootHeaderV2Bytes)));
    // The release, padded with zero bytes to its 32.
    Bytes field(image.begin() + 16, image.begin() + 48);
    Bytes expected(release.begin(), release.end());
    // "R3.2 field trial" has 16 characters and gets 16 zero bytes; the release of 32 gets none, so
    // the field need not end in a zero.
    expected.resize(32, 0);
    EXPECT_EQ(field, expected);
    EXPECT_TRUE(std::equal(kernel.begin(), kernel.end(), image.begin() + kBootHeaderV2Bytes));
    // The initramfs is a gzip stream of the archive: its trailer gives the
    // archive's CRC-32 and size.
    const std::size_t end = image.size();
    EXPECT_EQ(image[kBootHeaderV2Bytes + kernel.size()], 0x1f);
    // gzip stores this size lowest byte first, unlike the header: 20000 is 0x4e20, so the last
    // four bytes are 20 4e 00 00.
    EXPECT_EQ(image[end - 4] | image[end - 3] << 8 | image[end - 2] << 16 | std::uint32_t{image[end - 1]} << 24,
              initramfs.size());
    // In bank 2, it is what the boot loader boots.
    testing_support::put_image(boot_view::Region::kBank2, image);
    const boot_image seen = boot_view::inspect(models().flash, boot_view::Region::kBank2);
    EXPECT_EQ(seen.kind, kBootImageWhole);
    EXPECT_EQ(seen.release, release);
    // The size seen must be that of the file, not of the bank it lies in.
    EXPECT_EQ(seen.image_bytes, image.size());
  }
}

TEST_F(PackImage, ChecksItsCommandLineBeforeWritingAnything) {
  // Both inputs exist and can be read, so a refusal comes from the words of the case; NoKernel
  // names a missing file on purpose.
  const std::string k = write("vmlinux", Bytes(100, 1));
  const std::string i = write("initramfs.cpio", Bytes(100, 2));
  const std::string out = path("refused.img");
  ::unlink(out.c_str());
  const struct {
    const char *name;
    std::vector<std::string> args;
    // 2 for a command line that is wrong in itself, 1 for a good one whose kernel cannot be read.
    int status;
    std::string error;
  } cases[] = {
      {"TwoFiles", {k, i}, 2, "OUT is missing"},
      {"FourFiles", {k, i, out, out}, 2, "unexpected argument " + out},
      {"UnknownOption", {"--releas", "x", k, i, out}, 2, "unknown option --releas"},
      {"ReleaseWithoutText", {k, i, out, "--release"}, 2, "--release needs a TEXT"},
      {"ReleaseTooLong", {"--release", std::string(33, 'x'), k, i, out}, 2, "33 characters, at most 32"},
      {"ReleaseEmpty", {"--release=", k, i, out}, 2, "an empty release"},
      {"ReleaseNotText", {"--release", "R3\x01", k, i, out}, 2, "printable ASCII text only"},
      {"NoKernel", {"--release", "x", path("missing"), i, out}, 1, "cannot read the kernel"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const tool_test::ToolRun r = pack(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    // The output was removed before the first case and must stay absent after each one, so no
    // cleaning up is needed in between.
    EXPECT_NE(::access(out.c_str(), F_OK), 0) << "nothing written";
  }
}

}  // namespace
