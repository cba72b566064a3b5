// Power cuts during an image copy, as the boot loader sees them afterwards.
//
// The copy runs in a child process on the shelf with the power cut at one
// access after the other ("power-cut at=N"); after each cut the shelf is asked
// what the boot loader would start now: the old image whole, the new image
// whole, or a broken one. Both board libraries include this sweep; their
// copies differ only in the waits, which are no accesses.
#ifndef TESTS_FLASH_POWER_CUT_H
#define TESTS_FLASH_POWER_CUT_H

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "FW_flash_api.h"
#include "boot_view.h"
#include "flash.h"
#include "flash_images.h"
#include "shelf_test.h"

namespace power_cut {

using testing_support::Bytes;
using shelfsim::Flash;
namespace boot_view = shelfsim::boot_view;
using Region = boot_view::Region;

using testing_support::pattern;

// The image the copy writes: three full chunks and an odd tail.
inline constexpr std::size_t kNewImageBytes = 3 * 8192 + 5;
// One bank's capacity and three chunks more: over the whole image area its
// tail lies in bank 2.
inline constexpr std::size_t kLargeImageBytes = 0x780000 + 3 * 8192;

// The shelf before the copy: the boot parameter and the image it selects.
struct StartingShelf {
  const char *name;
  std::uint16_t parameter;
  std::size_t old_image_bytes;
};
inline constexpr StartingShelf kBank1Selected{"Bank1Selected", 0x0001, 2 * 8192 + 1};
inline constexpr StartingShelf kBank2Selected{"Bank2Selected", 0x0002, 2 * 8192 + 1};
inline constexpr StartingShelf kWholeAreaSelected{"WholeAreaSelected", 0x0000, kLargeImageBytes};

struct SweepCase {
  const char *copy;  // "BankCopy" or "WholeAreaCopy"
  int partition;
  const StartingShelf *shelf;
  // What the boot loader starts after a cut at access 1, 2, ... of the copy
  // (O the old image, N the new one, B a broken one), then, after a blank,
  // what it starts once the copy ran to its end, and the copy's result.
  const char *starts;
  int status;
};

inline void PrintTo(const SweepCase &c, std::ostream *os) { *os << c.copy << " from " << c.shelf->name; }

// For bank copies from a bank the selection never breaks: the bank selected
// before stays selected and whole until the new image is complete. With the
// whole image area selected, a bank copy takes bank 2 as the boot loader's
// rule has it, and the old image reaches into bank 2: from the erase of bank
// 2 on, what is selected is broken until the new boot parameter is written.
// A copy over the whole image area erases what is selected.
inline const SweepCase kSweepCases[] = {
    {"BankCopy", kFlashBank, &kBank1Selected, "OOOOOOOO N", 0},
    {"BankCopy", kFlashBank, &kBank2Selected, "OOOOOOOON N", 0},
    {"BankCopy", kFlashBank, &kWholeAreaSelected, "OOBBBBBB N", 0},
    {"WholeAreaCopy", kFlashWholeImage, &kBank1Selected, "OBBBBBNN N", 0},
    {"WholeAreaCopy", kFlashWholeImage, &kBank2Selected, "OOBBBBBN N", 0},
    {"WholeAreaCopy", kFlashWholeImage, &kWholeAreaSelected, "OBBBBBNN N", 0},
};

class FlashPowerCut : public testing_support::ShelfTest, public ::testing::WithParamInterface<SweepCase> {
 protected:
  void TearDown() override {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  static Flash &flash() { return models().flash; }

  // The image area erased, the old image where the boot parameter points,
  // laid out as a copy lays it out.
  static void prepare(const StartingShelf &s, const Bytes &old_image) {
    shelf().factory_reset();
    testing_support::prepare_flash(s.parameter, old_image);
  }

  // What the boot loader starts now.
  static char starts(const Bytes &old_image, const Bytes &new_image) {
    const Region region = boot_view::selected(flash());
    if (boot_view::holds(flash(), region, new_image) == boot_view::kWhole) return 'N';
    if (boot_view::holds(flash(), region, old_image) == boot_view::kWhole) return 'O';
    return 'B';
  }

  // The copy in a child process with the power cut at shelf access `cut`
  // (none for 0). Returns its exit status: kPowerCutStatus when the cut
  // stopped it, else 0 for a copy that succeeded and 1 for one that failed.
  int copy(int partition, std::uint32_t cut) {
    if (cut != 0) arm({"power-cut at=" + std::to_string(cut)});
    else arm({});
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Messages of the copy are not part of what is looked at here.
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      _exit(FW_FlashCopy(path_.c_str(), partition) == 0 ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  std::string image_file(const Bytes &image) {
    path_ = testing_support::state_dir() + "/power-cut-image";
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(::write(fd, image.data(), image.size()), static_cast<ssize_t>(image.size()));
    ::close(fd);
    return path_;
  }

  std::string path_;
};

TEST_P(FlashPowerCut, BootLoaderStartsAfterACutAtEachAccess) {
  const SweepCase &c = GetParam();
  const Bytes old_image = pattern(c.shelf->old_image_bytes, 0x00);
  const Bytes new_image = pattern(kNewImageBytes, 0xa5);
  image_file(new_image);
  prepare(*c.shelf, old_image);
  ASSERT_EQ(starts(old_image, new_image), 'O');
  const Bytes before(flash().bytes().begin(), flash().bytes().end());

  std::string seen;
  for (std::uint32_t cut = 1;; ++cut) {
    ASSERT_LT(cut, 100u) << "the copy does not end";
    std::copy(before.begin(), before.end(), flash().writable().begin());
    clear_trace();
    const int status = copy(c.partition, cut);
    if (status != shelfsim::kPowerCutStatus) {
      // The copy made fewer accesses than `cut`: it ran to its end.
      seen += ' ';
      seen += starts(old_image, new_image);
      EXPECT_EQ(status, c.status == 0 ? 0 : 1);
      EXPECT_TRUE(trace_starting("power cut").empty());
      break;
    }
    seen += starts(old_image, new_image);
    const auto lines = trace();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with("power cut at access " + std::to_string(cut) + ": open flash"))
        << "cut " << cut << ": " << lines.back();
  }
  EXPECT_EQ(seen, c.starts);
}

INSTANTIATE_TEST_SUITE_P(Sweeps, FlashPowerCut, ::testing::ValuesIn(kSweepCases), [](const auto &info) {
  return std::string(info.param.copy) + "From" + info.param.shelf->name;
});

}  // namespace power_cut

#endif
