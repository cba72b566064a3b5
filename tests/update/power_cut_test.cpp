// Power cuts during morvin_update install, as the boot loader sees them
// afterwards: the tool runs on the shelf with the power cut at one access
// after the other ("power-cut at=N"), and after each cut `shelfsim flash boot`
// is asked what the boot loader would start now (O the old image whole, N
// the new one whole, B a broken one). A small image is cut at every access; a large one
// at every access of its first and last chunks and a sample between.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tool.h"
#include "update_support.h"

namespace update_test {
namespace {

// The shelf before the install.
struct StartingShelf {
  const char *name;
  std::uint16_t parameter;
  std::size_t old_bytes;
  bool select_first;  // "select 1 --image OLD" from the whole area selected
};
constexpr StartingShelf kBank1{"Bank1Selected", 1, 2 * 8192 + 1, false};
constexpr StartingShelf kBank2{"Bank2Selected", 2, 2 * 8192 + 1, false};
constexpr StartingShelf kSelected1{"Select1FromWholeArea", 0, 0x380002, true};
// The whole area selected, its image padded with 0xff into bank 2: select 1
// refuses it (it does not fit bank 1), and so does install.
constexpr StartingShelf kPadded{"WholeAreaPaddedIntoBank2", 0, kBank + 0x2000, true};

struct SweepCase {
  const StartingShelf *shelf;
  std::size_t new_bytes;
  // After a cut at access 1, 2, ..., then a blank and what the uncut run
  // leaves; empty for a sampled sweep, which is checked for no B and its end.
  const char *starts;
  char ends;
  int status;
};

constexpr std::size_t kSmall = 3 * 8192 + 5;

// Accesses of an install of kSmall (four chunks): the boot parameter read,
// the erase of the target (one record for bank 2, two for bank 1), a program
// record and a read back per chunk, then the parameter block's erase, its
// program and its read back. A cut before the program of the new word leaves
// it erased (0xffff), which selects bank 1.
const SweepCase kCases[] = {
    {&kBank1, kSmall, "OOOOOOOOOOOON N", 'N', 0},
    {&kBank2, kSmall, "OOOOOOOOOOOONN N", 'N', 0},
    {&kSelected1, kSmall, "OOOOOOOOOOOON N", 'N', 0},
    {&kPadded, kSmall, "O O", 'O', 1},
    {&kBank1, kBank, "", 'N', 0},
    {&kBank2, 0x380002, "", 'N', 0},
};

// "shelfsim flash boot IMAGE": status 0 when the region the boot parameter
// selects holds IMAGE whole.
bool boots(const std::string &image) {
  char *text = nullptr;
  std::size_t size = 0;
  std::FILE *out = open_memstream(&text, &size);
  const std::string_view args[] = {"boot", image};
  const int status = shelfsim::tool::command(shelfsim::models().flash, args, out, out);
  std::fclose(out);
  std::free(text);
  return status == 0;
}

class InstallPowerCut : public UpdateTest, public ::testing::WithParamInterface<SweepCase> {
 protected:
  // What the boot loader starts now, as shelfsim flash boot OLD NEW says.
  char starts(const Bytes &old_image, const Bytes &new_image) {
    const char seen = boots(new_path_) ? 'N' : boots(old_path_) ? 'O' : 'B';
    // The shelf's own view agrees.
    const Region region = boot_view::selected(flash());
    EXPECT_EQ(seen, holds(region, new_image) ? 'N' : holds(region, old_image) ? 'O' : 'B');
    return seen;
  }
  std::string old_path_;
  std::string new_path_;
};

TEST_P(InstallPowerCut, BootLoaderStartsOldOrNewAfterACutAtEachAccess) {
  const SweepCase &c = GetParam();
  Bytes old_image = pattern(c.shelf->old_bytes, 0x00);
  if (c.shelf == &kPadded) std::fill(old_image.begin() + 0x10000, old_image.end(), std::uint8_t{0xff});
  const Bytes new_image = pattern(c.new_bytes, 0xa5);
  prepare(c.shelf->parameter, old_image);
  const std::string old_path = old_path_ = file(old_image, "old");
  const std::string new_path = new_path_ = file(new_image, "new");
  if (c.shelf->select_first) {
    const testing_support::Run r = update({"select", "1", "--image", old_path, "-q"});
    ASSERT_EQ(r.status, c.shelf == &kPadded ? 1 : 0) << r.err;
  }
  ASSERT_EQ(starts(old_image, new_image), 'O');
  const Bytes before(flash().bytes().begin(), flash().bytes().end());
  const std::uint16_t parameter = flash().boot_parameter();

  // The uncut run first: how many accesses it makes.
  arm({});
  clear_trace();
  const testing_support::Run whole = update({"install", new_path, "-q"});
  ASSERT_EQ(whole.status, c.status) << whole.err;
  const char ends = starts(old_image, new_image);
  EXPECT_EQ(ends, c.ends);
  const std::size_t accesses = trace_starting("open flash").size();
  ASSERT_GT(accesses, 0u);

  std::vector<std::size_t> cuts;
  const bool sampled = *c.starts == '\0';
  for (std::size_t cut = 1; cut <= accesses; ++cut) {
    // Every access of the first and the last chunks (and the erase and
    // parameter accesses around them), every 97th between.
    if (!sampled || cut <= 8 || cut + 8 > accesses || cut % 97 == 0) cuts.push_back(cut);
  }
  std::string seen;
  for (const std::size_t cut : cuts) {
    std::copy(before.begin(), before.end(), flash().bytes().begin());
    ASSERT_EQ(flash().boot_parameter(), parameter);
    arm({"power-cut at=" + std::to_string(cut)});
    clear_trace();
    const testing_support::Run r = update({"install", new_path, "-q"});
    ASSERT_EQ(r.status, shelfsim::kPowerCutStatus) << "cut " << cut << ": " << r.err;
    seen += starts(old_image, new_image);
    const auto lines = trace();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with("power cut at access " + std::to_string(cut) + ": open flash")) << lines.back();
  }
  seen += ' ';
  seen += ends;
  if (sampled) {
    EXPECT_EQ(seen.find('B'), std::string::npos) << seen;
    // Until the new word is programmed the old image boots; after it the new.
    const std::string expected_end = c.shelf->parameter == 2 ? "ONN N" : "OON N";
    EXPECT_TRUE(seen.ends_with(expected_end)) << seen;
    std::printf("[ sweep    ] %s, %zu bytes: %zu accesses, %zu cuts: %s\n", c.shelf->name, c.new_bytes, accesses,
                cuts.size(), seen.c_str());
  } else {
    EXPECT_EQ(seen, c.starts);
  }
}

INSTANTIATE_TEST_SUITE_P(Sweeps, InstallPowerCut, ::testing::ValuesIn(kCases), [](const auto &info) {
  return std::string(info.param.shelf->name) + "Image" + std::to_string(info.param.new_bytes);
});

}  // namespace
}  // namespace update_test
