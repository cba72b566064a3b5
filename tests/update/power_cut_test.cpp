// Power cuts during morvin_update install, during the boot loader's mark of
// the first boot's attempt and during the confirmation, as the boot loader
// sees the shelf afterwards (boot_view::choose): after every cut it boots
// something (O the old image's region, N the new one's), and an image that
// has never come up is never confirmed. A cut at an access stops the shelf
// before that access; the flash changes only at the write accesses, so the
// sweep cuts at every write, at the access after each write, and at a
// sample of the reads between (the compare, the check of the whole bank);
// for a large image at the first and last accesses and a sample between.
#include <cstdio>
#include <string>
#include <vector>

#include "update_support.h"

namespace update_test {
namespace {

struct StartingShelf {
  const char *name;
  std::uint16_t parameter;
  std::size_t old_kernel;
  bool select_first;  // "select 1 --image OLD" from the whole area selected
  bool padded;        // the old image padded with 0xff into bank 2
};
constexpr StartingShelf kBank1{"Bank1Selected", 1, 2 * 8192, false, false};
constexpr StartingShelf kBank2{"Bank2Selected", 2, 2 * 8192, false, false};
constexpr StartingShelf kSelected1{"Select1FromWholeArea", 0, 0x380000, true, false};
// select 1 refuses the padded image (it does not fit bank 1), and so does
// install while the whole area is selected.
constexpr StartingShelf kPadded{"WholeAreaPaddedIntoBank2", 0, 2 * 8192, true, true};

struct SweepCase {
  const StartingShelf *shelf;
  std::size_t new_kernel;
  int status;  // of the uncut install
};

const SweepCase kCases[] = {
    {&kBank1, 3 * 8192, 0}, {&kBank2, 3 * 8192, 0},        {&kSelected1, 3 * 8192, 0},
    {&kPadded, 3 * 8192, 1}, {&kBank1, kBank - 48 - 4096, 0}, {&kBank2, 0x380000, 0},
};

class PowerCut : public UpdateTest, public ::testing::WithParamInterface<SweepCase> {
 protected:
  // What the boot loader boots now: O, N or X (nothing), checking that a
  // region that has never come up is not confirmed.
  char boots(std::uint16_t old_region, std::uint16_t new_region, bool new_came_up) {
    const boot_view::Boot b = boot_view::choose(flash());
    EXPECT_NE(b.choice.booted, kBootRegionNone) << "the card stays off";
    if (b.choice.selected == new_region && !new_came_up) {
      EXPECT_TRUE(b.choice.on_trial) << "an image that never came up is confirmed";
    }
    return b.choice.booted == new_region ? 'N' : b.choice.booted == old_region ? 'O' : 'X';
  }

  // The accesses of the run just made at which a cut can leave another
  // flash: every write and the one after it; first, last and a sample.
  std::vector<std::size_t> cut_points() {
    const auto accesses = testing_support::node_accesses(trace());
    std::size_t writes = 0;
    for (const auto &a : accesses) writes += a.writes ? 1 : 0;
    // A large image: every write of its first and last chunks, the erase
    // and the selection, and a sample of the chunks between.
    const bool every_write = writes <= 40;
    std::vector<std::size_t> cuts;
    for (std::size_t i = 0; i < accesses.size(); ++i) {
      const std::size_t n = i + 1;
      const bool near_end = n <= 12 || n + 12 > accesses.size();
      const bool write = accesses[i].writes || (i > 0 && accesses[i - 1].writes);
      if (near_end || (write && every_write) || n % 97 == 0) cuts.push_back(n);
    }
    return cuts;
  }

  // Runs args with a cut at each of cuts, from flash state before; the
  // letters of what boots after each.
  std::string sweep(const std::vector<std::string> &args, const std::vector<std::string> &env,
                    const std::vector<std::size_t> &cuts, const Bytes &before, std::uint16_t old_region,
                    std::uint16_t new_region, bool new_came_up) {
    std::string seen;
    for (const std::size_t cut : cuts) {
      std::copy(before.begin(), before.end(), flash().writable().begin());
      arm({"power-cut at=" + std::to_string(cut)});
      clear_trace();
      const testing_support::Run r = update(args, {}, env);
      EXPECT_EQ(r.status, shelfsim::kPowerCutStatus) << "cut " << cut << ": " << r.err;
      seen += boots(old_region, new_region, new_came_up);
    }
    arm({});
    return seen;
  }
};

TEST_P(PowerCut, TheBootLoaderBootsOldOrNewAfterACutAtEachAccess) {
  const SweepCase &c = GetParam();
  Bytes old_image = card_image(c.shelf->old_kernel, 4096, 0x10, 2, "old release");
  if (c.shelf->padded) old_image.resize(kBank + 0x2000, 0xff);
  const Bytes new_image = card_image(c.new_kernel, 4096, 0xa5, 2, "new release");
  prepare(c.shelf->parameter, old_image);
  const std::string old_path = file(old_image, "old");
  const std::string new_path = file(new_image, "new");
  if (c.shelf->select_first) {
    const testing_support::Run r = update({"select", "1", "--confirmed", "--image", old_path, "-q"});
    ASSERT_EQ(r.status, c.shelf->padded ? 1 : 0) << r.err;
  }
  const std::uint16_t old_region = boot_view::choose(flash()).choice.booted;
  ASSERT_NE(old_region, kBootRegionNone);
  const std::uint16_t new_region = FW_BootOtherRegion(old_region);
  const Bytes before(flash().bytes().begin(), flash().bytes().end());

  // The uncut install first: which accesses it makes.
  clear_trace();
  const std::vector<std::string> install{"install", new_path, "-q"};
  const testing_support::Run whole = update(install);
  ASSERT_EQ(whole.status, c.status) << whole.err;
  const std::vector<std::size_t> cuts = cut_points();
  const Bytes installed(flash().bytes().begin(), flash().bytes().end());
  const std::string seen = sweep(install, {}, cuts, before, old_region, new_region, false);
  std::copy(installed.begin(), installed.end(), flash().writable().begin());
  const char ends = boots(old_region, new_region, false);
  std::printf("[ install  ] %s, %zu bytes: %zu cuts: %s %c\n", c.shelf->name, new_image.size(), cuts.size(),
              seen.c_str(), ends);
  EXPECT_EQ(seen.find('X'), std::string::npos) << seen;
  // The old image boots until the new one is selected, then the new one.
  const std::size_t first_new = seen.find('N');
  if (first_new != std::string::npos) {
    EXPECT_EQ(seen.find('O', first_new), std::string::npos) << seen;
  }
  EXPECT_EQ(ends, c.status == 0 ? 'N' : 'O');
  if (c.status != 0) return;

  // The first boot of the new image: the boot loader marks an attempt
  // (cut before or after that write), then the running system confirms.
  for (const bool marked : {false, true}) {
    std::copy(installed.begin(), installed.end(), flash().writable().begin());
    const boot_view::Boot first = boot_view::choose(flash());
    ASSERT_EQ(first.choice.why, kBootTrial);
    ASSERT_EQ(first.choice.booted, new_region);
    if (marked) boot_view::mark_attempt(flash(), first.choice);
    EXPECT_EQ(boots(old_region, new_region, false), 'N') << "a cut " << (marked ? "after" : "before") << " the mark";
    const Bytes booted(flash().bytes().begin(), flash().bytes().end());
    const std::vector<std::string> env = booted_as(first.choice);
    clear_trace();
    const testing_support::Run confirmed = update({"confirm"}, {}, env);
    ASSERT_EQ(confirmed.status, 0) << confirmed.err;
    EXPECT_EQ(boot_view::choose(flash()).choice.why, kBootPlain);
    const std::vector<std::size_t> confirm_cuts = cut_points();
    const std::string confirm_seen = sweep({"confirm"}, env, confirm_cuts, booted, old_region, new_region, true);
    std::printf("[ confirm  ] %s, marked %d: %zu cuts: %s\n", c.shelf->name, marked, confirm_cuts.size(),
                confirm_seen.c_str());
    EXPECT_EQ(confirm_seen, std::string(confirm_cuts.size(), 'N'));
  }

  // Never confirmed: after its attempts the boot loader goes back by
  // itself, and a confirm in the fallback boot confirms nothing.
  std::copy(installed.begin(), installed.end(), flash().writable().begin());
  for (int boot = 0; boot < 3; ++boot) {
    const boot_view::Boot b = boot_view::choose(flash());
    ASSERT_EQ(b.choice.booted, new_region) << "boot " << boot;
    boot_view::mark_attempt(flash(), b.choice);
  }
  const boot_view::Boot back = boot_view::choose(flash());
  EXPECT_EQ(back.choice.why, kBootFallback);
  EXPECT_EQ(back.choice.booted, old_region);
  const testing_support::Run refused = update({"confirm"}, {}, booted_as(back.choice));
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("as a fallback"), std::string::npos) << refused.err;
  EXPECT_EQ(boot_view::parameter_words(flash())[kBootWordConfirm], 0xffff);
}

INSTANTIATE_TEST_SUITE_P(Sweeps, PowerCut, ::testing::ValuesIn(kCases), [](const auto &info) {
  return std::string(info.param.shelf->name) + "Kernel" + std::to_string(info.param.new_kernel);
});

}  // namespace
}  // namespace update_test
