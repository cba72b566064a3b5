// morvin_update's subcommands on the simulated shelf: what each prints, its
// exit status, and what it leaves in the flash.
#include <stdlib.h>
#include <sys/file.h>

#include <array>
#include <span>

#include <string>
#include <vector>

#include "update_support.h"

namespace update_test {
namespace {

using Outcome = testing_support::Run;

// Gives the CRC-32 in the form the tool prints it, with 0x and eight digits, so the tests can
// paste it into the expected text.
std::string crc_of(const Bytes &b) { return hex(shelfsim::crc32(b), 8); }

// ---- install ----------------------------------------------------------------------

struct InstallCase {
  // Becomes the last part of the test's name through the lambda at the instantiation; GoogleTest
  // takes only letters, digits and underscores there.
  const char *name;
  std::uint16_t parameter;  // selected before
  std::size_t bytes;
  bool pipe;                // the image on standard input, "-"
  std::uint16_t target;     // the bank it goes to
};

// Each case starts from a bank that is already selected and holds an old image, so one test body
// can check both the bank written and the bank that must stay as it was.
class Install : public UpdateTest, public ::testing::WithParamInterface<InstallCase> {};

// Installs over a known old image, then checks the printed result, the parameter words, both
// banks, the reserved stretch and the progress. The target follows from the parameter: with bank 1
// selected the image goes to bank 2, and the other way round.
TEST_P(Install, ProgramsTheOtherBankComparesItAndSelectsIt) {
  const InstallCase &c = GetParam();
  const Bytes old_image = pattern(0x2001, 0x11);
  const Bytes image = pattern(c.bytes, 0xa5);
  prepare(c.parameter, old_image);
  // Taken before the install: afterwards selected() gives the new bank, and the old one could no
  // longer be compared.
  const Region old_region = boot_view::selected(flash());
  const std::string path = file(image);
  // The pattern bytes are not a card image, so without --raw the install would be refused before
  // or after programming, depending on whether a file or a pipe is read.
  const Outcome r = c.pipe ? update({"install", "-", "--raw"}, std::string(image.begin(), image.end()))
                           : update({"install", path, "--raw"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string shown = c.pipe ? "standard input" : path;
  const std::string bank = "bank " + std::to_string(c.target);
  EXPECT_EQ(r.out, bank + ": installed " + shown + ", " + std::to_string(c.bytes) + " bytes, file CRC-32 " + crc_of(image) +
                       "\nboot parameter " + hex(c.target, 4) + ": the boot loader starts " + bank +
                       ", on trial: 0 of 3 attempts used\n");
  EXPECT_EQ(flash().boot_parameter(), c.target);
  // Word 0 selects the bank and word 3 holds the attempts allowed, 3 unless --attempts says
  // otherwise. Word 1 stays erased (0xffff), which is what makes this a trial: a confirmed
  // selection has 0 there.
  EXPECT_EQ(boot_view::parameter_words(flash()), (std::array<std::uint16_t, 4>{c.target, 0xffff, 0xffff, 3}));
  EXPECT_TRUE(holds(boot_view::selected(flash()), image));
  EXPECT_TRUE(holds(old_region, old_image)) << "the bank selected before is untouched";
  // Nothing is programmed into the reserved stretch.
  const auto bytes = flash().bytes();
  // Bank 1 lies in two parts around this stretch: image bytes 0 to 0x37ffff sit at flash offsets
  // 0x080000 to 0x3fffff, and the rest goes on at 0x480000. An install that ran straight on would
  // leave programmed bytes here.
  EXPECT_TRUE(std::all_of(bytes.begin() + 0x400000, bytes.begin() + 0x480000, [](std::uint8_t b) { return b == 0xff; }));
  // Progress goes to standard error, a line per phase and per tenth.
  EXPECT_NE(r.err.find("erasing " + bank + "\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("programming and comparing " + bank + "\n"), std::string::npos) << r.err;
  // A share of the whole can be given only when the size is known at the start, so the line with
  // 100% is expected for a file and not for a pipe.
  if (!c.pipe) {
    EXPECT_NE(r.err.find("programming and comparing " + bank + ": 100% (" + std::to_string(c.bytes) + " of "), std::string::npos)
        << r.err;
  }
}

// The sizes sit on the edges of the layout: 0x380000 bytes just fill the first part of bank 1, and
// two more bytes land at 0x480000 and 0x480001, past the reserved stretch. 8192 is one piece as
// the image is read, and kBank fills a bank to its last byte. Parameter 3 counts as bank 1
// selected, so that install goes to bank 2.
INSTANTIATE_TEST_SUITE_P(
    Images, Install,
    ::testing::Values(InstallCase{"OneByte", 1, 1, false, 2}, InstallCase{"ThreeBytes", 1, 3, false, 2},
                      InstallCase{"OneChunk", 1, 8192, false, 2}, InstallCase{"ThreeBytesFromBank2", 2, 3, false, 1},
                      InstallCase{"FirstPartOfBank1", 2, 0x380000, false, 1},
                      InstallCase{"StepsOverTheReservedStretch", 2, 0x380002, false, 1},
                      InstallCase{"WholeBank2", 1, kBank, false, 2}, InstallCase{"WholeBankFromLowBits3", 3, kBank, false, 2},
                      InstallCase{"PipeOfThreeBytes", 1, 3, true, 2},
                      InstallCase{"PipeOverTheReservedStretch", 2, 0x380002, true, 1}),
    [](const auto &info) { return std::string(info.param.name); });

// An install that must fail with status 1 and leave the old image selected and whole.
struct RefusedInstall {
  const char *name;
  std::size_t bytes;
  bool pipe;
  std::uint16_t parameter;
  // Words put after --raw on the command line.
  std::vector<std::string> extra;
  // IMAGE stands for the path of the test's file, which is known only when the test runs.
  std::string message;  // on standard error
  bool touches_flash;   // a pipe tells its size only at its end
};

class InstallRefused : public UpdateTest, public ::testing::WithParamInterface<RefusedInstall> {};

// Holds for each refusal, early or late: nothing on standard output, the reason on standard error,
// and the same parameter and selected image as before. Whether the other bank may have been
// written depends on touches_flash.
TEST_P(InstallRefused, LeavesTheSelectionAsItWas) {
  const RefusedInstall &c = GetParam();
  const Bytes old_image = pattern(0x2001, 0x11);
  prepare(c.parameter, old_image);
  const Bytes image = pattern(c.bytes, 0x5a);
  const std::string path = file(image);
  std::vector<std::string> args{"install", c.pipe ? "-" : path, "--raw"};
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  // Empties the trace after the flash has been set up, so that flash_records() below counts the
  // install alone.
  clear_trace();
  const Outcome r = c.pipe ? update(args, std::string(image.begin(), image.end())) : update(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  std::string message = c.message;
  // Puts the real path in for each IMAGE. The loop searches from the start again after every
  // replacement, so it ends only because the path itself does not contain IMAGE.
  for (std::size_t at; (at = message.find("IMAGE")) != std::string::npos;) message.replace(at, 5, path);
  EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
  EXPECT_EQ(flash().boot_parameter(), c.parameter);
  EXPECT_TRUE(holds(boot_view::selected(flash()), old_image));
  // A pipe that turns out too long has already been programmed into the bank that is not selected,
  // so there only the selection and the old image are held to be unchanged.
  if (!c.touches_flash) {
    EXPECT_EQ(flash_records(), 0u);
  }
}

// kBank + 1 is 7864321 bytes, one more than fits. As a file it is refused from its size, before
// any erase. As a pipe, with bank 2 selected, it fills bank 1 before the extra byte shows up, and
// the message then says that bank 2 stays selected. An empty pipe is noticed early enough that the
// flash is not touched.
INSTANTIATE_TEST_SUITE_P(
    Images, InstallRefused,
    ::testing::Values(
        RefusedInstall{"EmptyFile", 0, false, 1, {}, "install: IMAGE is empty: an empty image has nothing to boot; nothing was written", false},
        RefusedInstall{"EmptyPipe", 0, true, 1, {}, "install: standard input is empty: an empty image has nothing to boot", false},
        RefusedInstall{"LargerThanABank", kBank + 1, false, 1, {},
                       "install: IMAGE holds 7864321 bytes, more than a bank takes (7864320 bytes, 7.5 MiB); nothing was written", false},
        RefusedInstall{"PipeLargerThanABank", kBank + 1, true, 2, {},
                       "install: standard input holds more than bank 1 takes (7864320 bytes)\n"
                       "morvin_update: install: nothing selected: bank 2 stays selected (boot parameter 0x0002)",
                       true},
        RefusedInstall{"WholeAreaSelected", 16, false, 0, {},
                       "install: the whole image area is selected (boot parameter 0x0000): the running image starts "
                       "in bank 1 and may reach into bank 2, and a bank 2 that reads erased proves nothing, since an "
                       "image's padding reads the same; nothing was written\n"
                       "  when the running image fits in bank 1 (7.5 MiB), select it there first: morvin_update select 1 --image RUNNING\n"
                       "  or install into bank 2 all the same with --force",
                       false}),
    [](const auto &info) { return std::string(info.param.name); });

// One path opens but is neither a regular file nor a pipe, the other does not open at all. Both
// must fail before the flash is even read, which is why the whole trace has to be empty and not
// just its erase and program records.
TEST_F(UpdateTest, InstallRefusesWhatIsNotAFileOrAPipe) {
  for (const char *path : {"/dev/null", "/nonexistent/image"}) {
    clear_trace();
    const Outcome r = update({"install", path});
    EXPECT_EQ(r.status, 1) << path;
    // The second character tells the two paths apart: 'd' for /dev/null, 'n' for
    // /nonexistent/image.
    EXPECT_NE(r.err.find(std::string("install: ") + (path[1] == 'd' ? "/dev/null is not a regular file or a pipe"
                                                                       : "cannot open /nonexistent/image")),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(trace().empty()) << "no access before every check";
  }
}

// With parameter 0 the running image starts in bank 1, so the forced install takes bank 2 and the
// parameter goes from 0 to 2. The options stand before and after the file here, and both places
// must be accepted.
TEST_F(UpdateTest, ForcedInstallWithTheWholeAreaSelectedGoesToBank2) {
  prepare(0, pattern(0x2001, 0x11));
  const Bytes image = pattern(5000, 0x22);
  const Outcome r = update({"install", "--force", file(image), "--quiet", "--raw"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "") << "--quiet: no progress";
  EXPECT_EQ(flash().boot_parameter(), 2);
  EXPECT_TRUE(holds(Region::kBank2, image));
}

// ---- status, crc ------------------------------------------------------------------

TEST_F(UpdateTest, StatusSaysWhatBootsAndWhatEachBankHolds) {
  // Two bytes longer than the first part of bank 1, so its last byte, 0x380001, is reported at
  // flash offset 0x480001. The other image has 0x1234 = 4660 bytes and ends at 0x880000 + 0x1233 =
  // 0x881233.
  const Bytes one = pattern(0x380002, 0x31);
  const Bytes two = pattern(0x1234, 0x42);
  prepare(2, two);
  // Has to come after prepare(), which starts from an erased image area: the second half of this
  // test relies on that to find bank 2 erased again.
  put(Region::kBank1, one);
  Outcome r = update({"status"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The factory's word 1 (confirmed) stays: prepare() sets the parameter
  // word alone, as an external programmer would.
  EXPECT_EQ(r.out, "boot parameter 0x0002: the boot loader starts bank 2, confirmed\n"
                   "booted: nothing from this flash (not running on the card)\n"
                   "bank 1: 3670018 bytes, programmed up to flash offset 0x480001, file CRC-32 " + crc_of(one) + "; no card image there\n"
                   "bank 2 (selected): 4660 bytes, programmed up to flash offset 0x881233, file CRC-32 " + crc_of(two) + "; no card image there\n"
                   "next boot: boot loader: no bootable image in bank 2 (no card image there) nor in bank 1 (no card image there); the card stays off\n"
                   "install: goes to bank 1\n");
  // status reads the banks but must not erase or program anything.
  EXPECT_TRUE(trace_starting("flash erase").empty() && trace_starting("flash program").empty());

  // The whole image area selected, an image with 0xff bytes inside it and an
  // erased bank 2.
  Bytes whole = pattern(0x300, 0x50);
  // The extent of an image runs to its last byte that is not 0xff, so this one inside must not end
  // it: the size stays 0x300 = 768 bytes, up to offset 0x0802ff.
  whole[0x100] = 0xff;
  // 0xfff0 selects the whole image area just as 0 does, although the word is not 0.
  prepare(0xfff0, whole);
  r = update({"status"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The whole area and bank 1 start at the same offset, so the same 768 bytes are reported for
  // both.
  EXPECT_NE(r.out.find("the whole image area (selected): 768 bytes, programmed up to flash offset 0x0802ff, file CRC-32 " +
                       crc_of(whole) + "; no card image there\nbank 1: 768 bytes"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("bank 2: erased throughout\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("install: refused while the whole image area is selected (see morvin_update --help)\n")) << r.out;
  // An erased word is not the whole area: the boot loader takes it as bank 1, and status has to
  // say why.
  flash().set_boot_parameter(0xffff);
  r = update({"status"});
  EXPECT_EQ(testing_support::lines(r.out).front(),
            "boot parameter 0xffff: the boot loader starts bank 1 (the word is erased), confirmed");
}

// Each region's state, what was booted and the payload and file CRCs, in
// text and in JSON.
TEST_F(UpdateTest, StatusOfCardImagesInTheCard) {
  // The release has quotes in it on purpose: the text output prints them as they are, while the
  // JSON output must escape them.
  const Bytes good = card_image(0x3000, 0x800, 0x21, 2, "rel \"a\"");
  Bytes cut = card_image(0x3000, 0x800, 0x22, 1);
  // Leaves 8192 bytes of an image whose header gives 16 + 0x3800 = 14352, so the header can be
  // read but the payload is not whole.
  cut.resize(0x2000);
  prepare(1, good);
  put(Region::kBank2, cut);
  // Turns bank 1 from a trial into a plain selection, so that the choice below is kBootPlain and
  // no attempts are counted.
  ASSERT_EQ(update({"confirm"}).status, 0);
  // The expected boot comes from boot_view, which chooses from the same flash contents, and it is
  // passed on to the tool as what the card was booted with.
  const boot_view::Boot b = boot_view::choose(flash());
  ASSERT_EQ(b.choice.why, kBootPlain);
  const auto env = booted_as(b.choice);
  // images is indexed by region number, 1 for bank 1 and 2 for bank 2. The value is the CRC-32 the
  // header gives; bank 1 holds a whole image, so it is the payload's own as well.
  const std::string payload = hex(b.images[1].header_crc32, 8);
  Outcome r = update({"status"}, {}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "boot parameter 0x0001: the boot loader starts bank 1, confirmed\n"
                   "booted: bank 1\n"
                   "bank 1 (selected): " + std::to_string(good.size()) + " bytes, programmed up to flash offset " +
                       hex(0x80000 + good.size() - 1, 6) + ", file CRC-32 " + crc_of(good) +
                       "; a whole card image (MCI2), release \"rel \"a\"\", payload CRC-32 " + payload + "\n"
                   "bank 2: 8192 bytes, programmed up to flash offset 0x881fff, file CRC-32 " + crc_of(cut) +
                       "; a card image cut short: its header gives " + std::to_string(16 + 0x3800) + " bytes\n"
                   "install: goes to bank 2\n");
  r = update({"status", "--json"}, {}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  // The JSON is compared whole, so the order of the fields is part of what is checked. For the
  // image cut short, payload_crc32 is what the header gives, since the payload itself is
  // incomplete. attempts is 3 although the fourth parameter word is erased: that is the default.
  EXPECT_EQ(r.out, "{\"parameter\":1,\"selected\":1,\"confirmed\":true,\"attempts\":3,\"attempts_used\":0,"
                   "\"booted\":{\"region\":1,\"why\":\"plain\",\"attempts_left\":0},"
                   "\"next_boot\":{\"region\":1,\"why\":\"plain\"},\"regions\":["
                   "{\"region\":1,\"name\":\"bank 1\",\"state\":\"card-image\",\"bytes\":" + std::to_string(good.size()) +
                       ",\"file_crc32\":\"" + crc_of(good) + "\",\"end\":\"" + hex(0x80000 + good.size() - 1, 6) +
                       "\",\"format\":\"MCI2\",\"image_bytes\":" + std::to_string(good.size()) +
                       ",\"release\":\"rel \\\"a\\\"\",\"payload_crc32\":\"" + payload + "\"},"
                   "{\"region\":2,\"name\":\"bank 2\",\"state\":\"cut-short\",\"bytes\":8192,\"file_crc32\":\"" + crc_of(cut) +
                       "\",\"end\":\"0x881fff\",\"format\":\"MCI1\",\"image_bytes\":" + std::to_string(16 + 0x3800) +
                       ",\"release\":\"\",\"payload_crc32\":\"" + hex(b.images[2].header_crc32, 8) + "\"}],"
                   "\"install\":2}\n");
  // The factory's development machine: nothing booted, the install goes
  // to the bank the parameter does not select.
  not_booted();
  // Without anything booted the field is null and not left out, so a reader of the JSON can rely
  // on it being there.
  r = update({"status", "--json"});
  EXPECT_NE(r.out.find("\"booted\":null,"), std::string::npos) << r.out;
}

// ---- install: what is checked before anything is erased ----------------------------

struct CardCheck {
  // One file given to install, with or without --raw, and whether the checks made on the file let
  // it through.
  const char *name;
  Bytes image;
  bool raw;
  int status;
  // Without the leading "morvin_update: " and the last newline, which the test adds; IMAGE stands
  // for the file's path.
  std::string message;  // on standard error; empty when installed
};

class InstallChecks : public UpdateTest, public ::testing::WithParamInterface<CardCheck> {};

// Starts from a confirmed bank 1 so that a refusal has something to lose: the words must stay
// exactly as they were, the confirmation included. An accepted image replaces them with a trial of
// 5 attempts in bank 2.
TEST_P(InstallChecks, RefuseWhatTheBootLoaderWouldNotBoot) {
  const CardCheck &c = GetParam();
  const Bytes old_image = card_image(0x2000, 0x100, 0x11);
  prepare(1, old_image);
  ASSERT_EQ(update({"confirm"}).status, 0);
  // Read after the confirm and before the install, so it holds the confirmed state that a refusal
  // must leave behind.
  const auto words_before = boot_view::parameter_words(flash());
  const std::string path = file(c.image);
  clear_trace();
  // 5 differs from the default of 3, so a lost --attempts would show both in the printed line and
  // in word 3. With -q a successful install must leave standard error empty.
  std::vector<std::string> args{"install", path, "-q", "--attempts", "5"};
  if (c.raw) args.push_back("--raw");
  const Outcome r = update(args);
  EXPECT_EQ(r.status, c.status) << r.err;
  std::string message = c.message;
  for (std::size_t at; (at = message.find("IMAGE")) != std::string::npos;) message.replace(at, 5, path);
  if (c.status == 0) {
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with("bank 2: installed " + path + ", " + std::to_string(c.image.size()) +
                                  " bytes, file CRC-32 " + crc_of(c.image)))
        << r.out;
    EXPECT_TRUE(r.out.ends_with("boot parameter 0x0002: the boot loader starts bank 2, on trial: 0 of 5 attempts used\n"))
        << r.out;
    EXPECT_TRUE(holds(Region::kBank2, c.image));
    EXPECT_EQ(boot_view::parameter_words(flash()), (std::array<std::uint16_t, 4>{2, 0xffff, 0xffff, 5}));
  } else {
    EXPECT_EQ(r.out, "");
    // Compared whole, so a refused install may print no progress and no further message.
    EXPECT_EQ(r.err, "morvin_update: " + message + "\n");
    EXPECT_EQ(flash_records(), 0u) << "refused before anything is erased";
    EXPECT_EQ(boot_view::parameter_words(flash()), words_before);
  }
}

// The last argument is added to the CRC-32 in the header, so the header gives one more than the
// payload's real value and all the rest of the image stays valid.
Bytes broken_crc() { return card_image(0x3000, 0x200, 0x31, 2, "x", 1); }
// Recomputes the real CRC-32 over what follows the 48 bytes of the MCI2 header, for the expected
// message.
std::uint32_t broken_payload_crc() {
  const Bytes b = broken_crc();
  return shelfsim::crc32(std::span<const std::uint8_t>(b).subspan(48));
}
// The kernel length is stored with its highest byte first in bytes 4 to 7, so setting byte 7 turns
// 0x3000 into 0x3001. The lengths then add up to 16 + 12289 + 512 = 12817 bytes, one more than the
// 12816 in the file.
Bytes too_long_header() {
  Bytes b = card_image(0x3000, 0x200, 0x32, 1);
  b[7] = 0x01;  // kernel 0x3001 bytes: past the file's end
  return b;
}
// The opposite case: the header's lengths and CRC-32 are right, but the file has one byte after
// the 48 + 12288 + 512 = 12848 that they describe.
Bytes trailing_bytes() {
  Bytes b = card_image(0x3000, 0x200, 0x33, 2);
  b.push_back(0x00);
  return b;
}

// Both header formats pass, and each check on the file has a case that fails it alone. The last
// two give bytes that would be refused together with --raw, which lets them through.
INSTANTIATE_TEST_SUITE_P(
    Images, InstallChecks,
    ::testing::Values(
        CardCheck{"WholeMci2", card_image(0x3000, 0x200, 0x30, 2), false, 0, ""},
        CardCheck{"WholeMci1", card_image(0x3000, 0x200, 0x30, 1), false, 0, ""},
        CardCheck{"BrokenCrc", broken_crc(), false, 1,
                  "install: IMAGE is a broken card image: its payload CRC-32 is " + hex(broken_payload_crc(), 8) +
                      ", its header gives " + hex(broken_payload_crc() + 1, 8) + "; nothing was written"},
        CardCheck{"LengthsPastTheFile", too_long_header(), false, 1,
                  "install: IMAGE: its card image header's lengths do not fit: header 16 + kernel 12289 + initramfs 512 "
                  "bytes, the file holds 12816 and a bank 7864320; nothing was written"},
        CardCheck{"BytesPastTheImage", trailing_bytes(), false, 1,
                  "install: IMAGE holds 1 bytes past the card image its header describes (12848 bytes); nothing was written"},
        CardCheck{"NotACardImage", pattern(5000, 0x34), false, 1,
                  "install: IMAGE is not a card image (it does not start with MCI1 or MCI2); nothing was written\n"
                  "  give --raw to put other bytes into the flash all the same"},
        CardCheck{"RawWithRaw", pattern(5000, 0x34), true, 0, ""},
        CardCheck{"BrokenWithRaw", broken_crc(), true, 0, ""}),
    [](const auto &info) { return std::string(info.param.name); });

// A card image from a pipe is checked on the bank, before it is selected.
TEST_F(UpdateTest, InstallFromAPipeChecksTheCardImageInTheBank) {
  // A pipe cannot be read a second time, so its bytes are programmed first and checked as the bank
  // holds them. Selecting comes last, and a failed check therefore costs the contents of the
  // unselected bank but not the selection.
  prepare(1, card_image(0x2000, 0x100, 0x11));
  const Bytes good = card_image(0x2100, 0x100, 0x12);
  Outcome r = update({"install", "-", "-q"}, std::string(good.begin(), good.end()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(flash().boot_parameter(), 2);
  // Bank 2 is selected by now, so these bytes go into bank 1. They are not a card image, and the
  // parameter must stay at 2.
  const Bytes raw = pattern(3000, 0x13);
  r = update({"install", "-", "-q"}, std::string(raw.begin(), raw.end()));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("install: standard input is not a whole card image (no card image there)"), std::string::npos) << r.err;
  EXPECT_EQ(flash().boot_parameter(), 2) << "nothing selected";
}

// In the card the install takes the bank that the card is not running
// from, whatever the parameter selects.
TEST_F(UpdateTest, InstallInTheCardTakesTheOtherOfTheBootedBank) {
  // The parameter alone would lead to the wrong bank here. It selects bank 2, whose other bank is
  // bank 1, but bank 1 is what the card fell back to and runs from. The install must go by what
  // was booted and take bank 2.
  const Bytes one = card_image(0x2000, 0x100, 0x11);
  prepare(2, pattern(3000, 0x14));  // bank 2 selected, no card image: the card fell back to bank 1
  put(Region::kBank1, one);
  const boot_view::Boot b = boot_view::choose(flash());
  // Makes sure the setup really ends in a fallback; with a plain boot of bank 2 the test would
  // prove nothing.
  ASSERT_EQ(b.choice.why, kBootFallback);
  const Bytes image = card_image(0x2200, 0x100, 0x15);
  const Outcome r = update({"install", file(image), "-q"}, {}, booted_as(b.choice));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("bank 2: installed ")) << r.out;
  EXPECT_TRUE(holds(Region::kBank1, one)) << "the running bank is never programmed";
  // The new image in bank 2 is whole, so the next boot no longer falls back.
  EXPECT_EQ(boot_view::choose(flash()).choice.booted, kBootRegionBank2);
}

// ---- one install at a time ---------------------------------------------------------

TEST_F(UpdateTest, ASecondInstallOrSelectIsRefusedWhileOneRuns) {
  // The test holds the lock itself, so no second install has to be timed. The three commands that
  // change the flash must all give up before they even read it.
  prepare(1, card_image(0x2000, 0x100, 0x11));
  put(Region::kBank2, card_image(0x2000, 0x100, 0x12));
  // The lock as a running install holds it.
  const std::string lock = testing_support::state_dir() + "/morvin_update.lock";
  // flock() belongs to this open file, so the tool, a process of its own that opens the lock file
  // again, finds it taken. The lock lasts until the descriptor is closed.
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // The holder's pid and command line, which the refused command quotes. No process has to have
  // this pid, since the lock alone decides.
  const std::string holder = "4242 install /images/new.img\n";
  ASSERT_EQ(::write(fd, holder.data(), holder.size()), static_cast<ssize_t>(holder.size()));
  const std::string image = file(card_image(0x2000, 0x100, 0x13));
  for (const std::vector<std::string> &args : {std::vector<std::string>{"install", image, "-q"},
                                               std::vector<std::string>{"select", "2"},
                                               std::vector<std::string>{"confirm"}}) {
    clear_trace();
    const Outcome r = update(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err, "morvin_update: " + args[0] +
                         ": another morvin_update is at work on the flash (pid 4242: install /images/new.img); nothing was done\n");
    EXPECT_TRUE(trace().empty()) << args[0] << ": refused before any access";
  }
  ::close(fd);
  // The holder's line is still in the file, but the lock went with the descriptor: text left
  // behind must not keep the next install out.
  const Outcome r = update({"install", image, "-q"});
  EXPECT_EQ(r.status, 0) << r.err;
}

// ---- select and confirm --------------------------------------------------------------

struct SelectCase {
  // The first letter also sets up the flash: a name that begins with R gets plain bytes in bank 2,
  // any other a card image. A new case has to be named with that in mind.
  const char *name;
  std::vector<std::string> args;
  int status;
  std::string out;                 // or, for a refusal, standard error
  std::array<std::uint16_t, 4> words;  // the parameter block afterwards
};

class Select : public UpdateTest, public ::testing::WithParamInterface<SelectCase> {};

// Each case starts with bank 1 selected and confirmed, so the words afterwards show whether select
// wrote a new trial, wrote a confirmed selection or left the block alone.
TEST_P(Select, OnTrialConfirmedOrRefused) {
  const SelectCase &c = GetParam();
  prepare(1, card_image(0x2000, 0x100, 0x11));
  ASSERT_EQ(update({"confirm"}).status, 0);
  // Put there after prepare(), which would erase it again.
  put(Region::kBank2, c.name[0] == 'R' ? pattern(0x2000, 0x12) : card_image(0x2000, 0x100, 0x12));
  const Outcome r = update(c.args);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(c.status == 0 ? r.out : r.err, c.out);
  EXPECT_EQ(boot_view::parameter_words(flash()), c.words);
}

// In the words a trial is {bank, 0xffff, 0xffff, attempts} and a confirmed selection {bank, 0,
// 0xffff, 0xffff}, where the attempts no longer matter and stay erased. Selecting bank 1 again and
// the refused bank 2 both end with the words the setup left.
INSTANTIATE_TEST_SUITE_P(
    Banks, Select,
    ::testing::Values(
        SelectCase{"OnTrial", {"select", "2"}, 0,
                   "boot parameter 0x0002: the boot loader starts bank 2, on trial: 0 of 3 attempts used\n", {2, 0xffff, 0xffff, 3}},
        SelectCase{"Attempts", {"select", "2", "--attempts=7"}, 0,
                   "boot parameter 0x0002: the boot loader starts bank 2, on trial: 0 of 7 attempts used\n", {2, 0xffff, 0xffff, 7}},
        SelectCase{"Confirmed", {"select", "2", "--confirmed"}, 0,
                   "boot parameter 0x0002: the boot loader starts bank 2, confirmed\n", {2, 0, 0xffff, 0xffff}},
        SelectCase{"ConfirmedAlready", {"select", "1", "--confirmed"}, 0,
                   "bank 1 is selected already\nboot parameter 0x0001: the boot loader starts bank 1, confirmed\n", {1, 0, 0xffff, 0xffff}},
        SelectCase{"RawRefused", {"select", "2"}, 1,
                   "morvin_update: select: bank 2 holds no card image there: the boot loader would not boot it; nothing selected\n"
                   "  give --raw to select it all the same\n", {1, 0, 0xffff, 0xffff}},
        SelectCase{"RawWithRaw", {"select", "2", "--raw"}, 0,
                   "boot parameter 0x0002: the boot loader starts bank 2, on trial: 0 of 3 attempts used\n", {2, 0xffff, 0xffff, 3}}),
    [](const auto &info) { return std::string(info.param.name); });

// A trial of one bank, some boots of it, and whether confirm may then mark it good.
struct ConfirmCase {
  const char *name;
  std::uint16_t selected;
  // Three use up the default number of attempts, after which the boot loader falls back to the
  // other bank.
  int marks;          // boots the boot loader has marked
  bool in_card;       // the command line says what booted
  int status;
  std::string text;   // found on standard output (0) or error (1)
  bool confirmed;
};

class Confirm : public UpdateTest, public ::testing::WithParamInterface<ConfirmCase> {};

// Plays the boot loader between select and confirm. confirm must accept a trial that is still
// running and refuse one whose attempts are spent, whether it learns this from what booted or, by
// hand, from the parameter block alone.
TEST_P(Confirm, MarksGoodOnlyWhatCameUp) {
  const ConfirmCase &c = GetParam();
  prepare(1, card_image(0x2000, 0x100, 0x11));
  put(Region::kBank2, card_image(0x2000, 0x100, 0x12));
  ASSERT_EQ(update({"select", std::to_string(c.selected), "-q"}).status, 0);
  boot_view::Boot b = boot_view::choose(flash());
  // Chooses anew before each mark, as every boot would, because the marks made so far decide what
  // is chosen next.
  for (int i = 0; i < c.marks; ++i) {
    b = boot_view::choose(flash());
    boot_view::mark_attempt(flash(), b.choice);
  }
  // What the card would be running now: bank 2 while attempts are left, and bank 1 as the fallback
  // after three marks.
  b = boot_view::choose(flash());
  const Outcome r = update({"confirm"}, {}, c.in_card ? booted_as(b.choice) : std::vector<std::string>{});
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.text), std::string::npos) << r.out << r.err;
  // Any value but the erased 0xffff in this word counts as confirmed, so a refusal must leave it
  // erased.
  EXPECT_EQ(boot_view::parameter_words(flash())[kBootWordConfirm] != 0xffff, c.confirmed);
}

INSTANTIATE_TEST_SUITE_P(
    Boots, Confirm,
    ::testing::Values(
        ConfirmCase{"TrialInTheCard", 2, 1, true, 0, "bank 2, confirmed", true},
        ConfirmCase{"ByHand", 2, 0, false, 0, "bank 2, confirmed", true},
        ConfirmCase{"FallbackInTheCard", 2, 3, true, 1,
                    "confirm: the card runs bank 1 as a fallback, not bank 2 that the boot parameter selects", false},
        ConfirmCase{"SpentByHand", 2, 3, false, 1, "confirm: bank 2 was not confirmed within its 3 attempts", false}),
    [](const auto &info) { return std::string(info.param.name); });

// A bank cannot show where an image with 0xff at its end stops, so crc gives a second size and
// CRC-32 for comparison with status.
TEST_F(UpdateTest, CrcOfAnImageAndOfWhatABankShowsOfIt) {
  Bytes image = pattern(10000, 0x01);
  Outcome r = update({"crc", file(image)});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, testing_support::state_dir() + "/image: 10000 bytes, file CRC-32 " + crc_of(image) + "\n");
  // Trailing 0xff reads as erased flash: status shows the image without it.
  const Bytes shown = image;
  // From here on image is the padded one with 10003 bytes, while shown keeps the 10000 that a bank
  // gives back.
  image.insert(image.end(), 3, 0xff);
  r = update({"crc", "-"}, std::string(image.begin(), image.end()));
  EXPECT_EQ(r.out, "standard input: 10003 bytes, file CRC-32 " + crc_of(image) +
                       "\n  ends with 3 bytes of 0xff: status shows a bank holding it as 10000 bytes, file CRC-32 " + crc_of(shown) + "\n");
  // And it agrees with status once installed.
  ASSERT_EQ(update({"install", "-q", "--raw", file(image)}).status, 0);
  r = update({"status"});
  // The last byte shown is number 9999 = 0x270f, so bank 2 is programmed up to 0x880000 + 0x270f =
  // 0x88270f.
  EXPECT_NE(r.out.find("bank 2 (selected): 10000 bytes, programmed up to flash offset 0x88270f, file CRC-32 " + crc_of(shown)),
            std::string::npos)
      << r.out;
}

// Runs of 0xff inside the image and at its end, across the 8 KiB pieces in
// which both the file and the bank are read: crc and status agree on the
// bytes a bank shows and their CRC-32.
TEST_F(UpdateTest, CrcAndStatusAgreeOnRunsOfFfAcrossPieces) {
  // A stretch of 0xff bytes in the image, from byte at on.
  struct Run {
    std::size_t at;
    std::size_t bytes;
  };
  struct Case {
    const char *name;
    std::size_t size;
    std::vector<Run> runs;
  };
  // The pieces meet at multiples of 8192. 8000 to 8499 crosses the first border; 8192 to 16383 is
  // a whole piece inside the image, with a run at the end from 30000 as well; 16384 to 24575 is
  // the last piece entirely; and the last case leaves one byte to show. A run at the end must be
  // dropped and one inside must be counted, even if nothing else is in its piece.
  for (const Case &c : {Case{"InsideAcrossAPiece", 30000, {{8000, 500}}},
                        Case{"AWholePieceAndTheEnd", 40000, {{8192, 8192}, {30000, 10000}}},
                        Case{"TheEndFromAPiece", 24576, {{16384, 8192}}},
                        Case{"AllButTheFirstByte", 20000, {{1, 19999}}}}) {
    SCOPED_TRACE(c.name);
    Bytes image = pattern(c.size, 0x07);
    // Takes out the 0xff bytes the pattern has by itself, so that the runs in the table are the
    // only ones.
    std::replace(image.begin(), image.end(), std::uint8_t{0xff}, std::uint8_t{0xfe});
    for (const Run &run : c.runs) std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(run.at), run.bytes, 0xff);
    // Works out the expected size apart from the tool: 40000 bytes with a run from 30000 to the
    // end give 30000.
    std::size_t shown = image.size();
    while (shown > 0 && image[shown - 1] == 0xff) --shown;
    const std::string shown_crc = crc_of(Bytes(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(shown)));
    const Outcome r = update({"crc", file(image)});
    EXPECT_EQ(r.status, 0);
    // Without 0xff at the end there is one size, and the extra line about it must not appear.
    if (shown == image.size()) {
      EXPECT_EQ(r.out.find("0xff"), std::string::npos) << r.out;
    } else {
      EXPECT_NE(r.out.find("status shows a bank holding it as " + std::to_string(shown) + " bytes, file CRC-32 " +
                           shown_crc + "\n"),
                std::string::npos)
          << r.out;
    }
    ASSERT_EQ(update({"install", "-q", "--raw", file(image)}).status, 0);
    // The bank just installed is the one selected.
    const Outcome status = update({"status"});
    // Each round installs into the bank that the round before did not select, so the line is found
    // by its mark and not by a bank number.
    const std::size_t at = status.out.find("(selected): ");
    ASSERT_NE(at, std::string::npos) << status.out;
    // Cut at the end of its line, so the CRC-32 of the other bank cannot satisfy the check.
    const std::string line = status.out.substr(at, status.out.find('\n', at) - at);
    EXPECT_TRUE(line.starts_with("(selected): " + std::to_string(shown) + " bytes, programmed up to flash offset 0x"))
        << line;
    EXPECT_NE(line.find(", file CRC-32 " + shown_crc + ";"), std::string::npos) << line;
  }
}

// ---- verify -----------------------------------------------------------------------

TEST_F(UpdateTest, VerifyComparesABankWithAnImage) {
  // Reaches two bytes past the reserved stretch, so the comparison has to step over it in the same
  // way as programming does.
  const Bytes image = pattern(0x380002, 0x61);
  prepare(1, image);
  const std::string path = file(image);
  // Without --bank the selected bank is compared, here bank 1.
  Outcome r = update({"verify", path, "-q"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "bank 1 holds " + path + " whole: 3670018 bytes, file CRC-32 " + crc_of(image) + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(flash_records(), 0u);

  // The first byte that differs, past the reserved stretch.
  flash().writable()[0x480001] ^= 0x10;
  // The byte changed is at flash offset 0x480001, which is image byte 0x380001: the message must
  // give both positions and count the image byte without the reserved stretch.
  r = update({"verify", path, "--bank", "1", "-q"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "morvin_update: verify: bank 1 differs from " + path + " at image byte 0x380001 (flash offset 0x480001): " +
                       hex(image[0x380001], 2) + " expected, " + hex(image[0x380001] ^ 0x10, 2) + " found\n");

  // Bank 2 is erased, so the very first byte differs and 0xff is found.
  r = update({"verify", path, "--bank=2", "-q"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "morvin_update: verify: bank 2 differs from " + path + " at image byte 0x0 (flash offset 0x880000): " +
                       hex(image[0], 2) + " expected, 0xff found\n");

  // An empty image would agree with any bank, so it is refused and not reported as held.
  r = update({"verify", file({}, "empty"), "-q"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("is empty: an empty image has nothing to boot"), std::string::npos) << r.err;

  // Its size rules out a match with the bank, so the message is about the size and not about a
  // byte that differs.
  r = update({"verify", file(pattern(kBank + 2, 0x61), "large"), "--bank", "2", "-q"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("holds more than bank 2 takes (7864320 bytes)"), std::string::npos) << r.err;
}

// A file that is only the first part of what the bank holds is not held
// whole: the bank holds more.
TEST_F(UpdateTest, VerifyChecksThatNothingIsProgrammedBeyondTheImage) {
  // The first 0x1000 bytes agree with the bank, so a comparison that stopped at the end of the
  // file would succeed. The next byte, at 0x880000 + 0x1000 = 0x881000, is programmed and gives it
  // away.
  const Bytes image = card_image(0x3000, 0x200, 0x62);
  prepare(2, image);
  const Bytes first_part(image.begin(), image.begin() + 0x1000);
  const std::string path = file(first_part, "part");
  Outcome r = update({"verify", path, "-q"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "morvin_update: verify: bank 2 holds more than " + path +
                       ": image byte 0x1000 (flash offset 0x881000) is programmed, past its 4096 bytes\n");
  // select --image makes the same comparison, even for the bank that is selected already.
  r = update({"select", "2", "--image", path, "-q"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("select: bank 2 holds more than"), std::string::npos) << r.err;
  r = update({"verify", file(image), "-q"});
  EXPECT_EQ(r.status, 0) << r.err;
}

// The image has kBank + 0x1000 = 7868416 bytes, more than a bank takes. With the whole area
// selected that is no error, and its last 4096 bytes are compared with the start of bank 2.
TEST_F(UpdateTest, VerifyWithTheWholeAreaSelectedComparesTheWholeArea) {
  const Bytes image = pattern(kBank + 0x1000, 0x71);
  prepare(0, image);
  const Outcome r = update({"verify", "-", "-q"}, std::string(image.begin(), image.end()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "the whole image area holds standard input whole: 7868416 bytes, file CRC-32 " + crc_of(image) + "\n");
}

// ---- select -----------------------------------------------------------------------

TEST_F(UpdateTest, SelectGoesBackToTheOtherBank) {
  // Neither image is a card image, so each select needs --raw; the test is about the selection and
  // the comparison with --image.
  const Bytes one = pattern(0x3000, 0x01);
  const Bytes two = pattern(0x2000, 0x02);
  prepare(2, two);
  put(Region::kBank1, one);
  Outcome r = update({"select", "1", "--raw"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "boot parameter 0x0001: the boot loader starts bank 1, on trial: 0 of 3 attempts used\n");
  EXPECT_EQ(flash().boot_parameter(), 1);

  // With --image the bank is compared with the file first, and selected only if it holds it whole.
  r = update({"select", "2", "--raw", "--image", file(two), "-q"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(flash().boot_parameter(), 2);

  // Selecting the selected bank again must write nothing, so the trace is emptied to count this
  // run alone.
  clear_trace();
  r = update({"select", "2", "--raw"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "bank 2 is selected already\nboot parameter 0x0002: the boot loader starts bank 2, on trial: 0 of 3 "
                   "attempts used\n");
  EXPECT_EQ(flash_records(), 0u);

  // Bank 1 holds the other image, so the comparison fails and the parameter must stay at 2.
  r = update({"select", "1", "--raw", "--image", file(two, "other"), "-q"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("select: bank 1 differs from"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("select: nothing selected"), std::string::npos) << r.err;
  EXPECT_EQ(flash().boot_parameter(), 2);
}

// An erased bank has a message of its own, apart from the one for a bank that holds something
// other than a card image.
TEST_F(UpdateTest, SelectRefusesAnErasedBank) {
  prepare(1, pattern(0x100, 0x01));
  clear_trace();
  const Outcome r = update({"select", "2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "morvin_update: select: bank 2 is erased throughout: it has nothing to boot; nothing selected\n");
  EXPECT_EQ(flash().boot_parameter(), 1);
  EXPECT_EQ(flash_records(), 0u);
}

// Bank 1 and the whole area start at the same offset, so an image that ends within bank 1 can be
// selected there without being programmed again. --image shows that the running image really ends
// there.
TEST_F(UpdateTest, SelectOneFromTheWholeAreaTakesAnImageThatStaysInBank1) {
  const Bytes running = pattern(0x380002, 0x0c);
  prepare(0, running);
  Outcome r = update({"select", "1", "--raw", "--image", file(running), "-q"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(flash().boot_parameter(), 1);
  EXPECT_TRUE(holds(Region::kBank1, running));

  // Padded with 0xff into bank 2, the image does not fit bank 1.
  Bytes padded = running;
  // Resized to kBank + 0x10 bytes. The padding reads like erased flash, but it counts as part of
  // the file, so the image is refused by its size.
  padded.resize(kBank + 0x10, 0xff);
  prepare(0, padded);
  r = update({"select", "1", "--raw", "--image", file(padded, "padded"), "-q"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("holds more than bank 1 takes (7864320 bytes)"), std::string::npos) << r.err;
  EXPECT_EQ(flash().boot_parameter(), 0);
}

// ---- the command line -----------------------------------------------------------------

struct UsageCase {
  // A command line that is wrong in itself, and the message for it without the program's name and
  // the hint.
  std::vector<std::string> args;
  std::string message;
};

class Usage : public UpdateTest, public ::testing::WithParamInterface<UsageCase> {};

// Mistakes on the command line end with status 2, while refusals of a file or a bank end with 1.
// The files named in the cases need not exist, since the words are checked before anything is
// opened or read.
TEST_P(Usage, IsRefusedBeforeAnyAccess) {
  const UsageCase &c = GetParam();
  const Outcome r = update(c.args);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "morvin_update: " + c.message + "\nTry 'morvin_update --help'.\n");
  EXPECT_TRUE(trace().empty());
}

// Covers a missing word, one too many, an option that belongs to another command, values out of
// range and options given twice. Numbers are taken in their plain form only, so 01 and 03 are
// refused although their values would fit. An option's value may follow as the next word or after
// =.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, Usage,
    ::testing::Values(UsageCase{{}, "a command is needed: status, crc, install, verify, select or confirm"},
                      UsageCase{{"flash"}, "unknown command 'flash': expected status, crc, install, verify, select or confirm"},
                      UsageCase{{"install"}, "install: an image file is needed (- for standard input)"},
                      UsageCase{{"install", "a", "b"}, "install: unexpected argument 'b'"},
                      UsageCase{{"install", "a", "--bank", "1"}, "install: unknown option '--bank'"},
                      UsageCase{{"verify", "a", "--force"}, "verify: unknown option '--force'"},
                      UsageCase{{"verify", "a", "--bank", "3"}, "verify: bad bank '3': expected 1 or 2"},
                      UsageCase{{"verify", "a", "--bank"}, "verify: --bank needs a bank: 1 or 2"},
                      UsageCase{{"verify", "a", "--bank", "1", "--bank=2"}, "verify: --bank given twice"},
                      UsageCase{{"select"}, "select: a bank is needed: 1 or 2"},
                      UsageCase{{"select", "0"}, "select: bad bank '0': expected 1 or 2"},
                      UsageCase{{"select", "01"}, "select: bad bank '01': expected 1 or 2"},
                      UsageCase{{"select", "1", "--image"}, "select: --image needs a file (- for standard input)"},
                      UsageCase{{"select", "1", "--image", "a", "--image", "b"}, "select: --image given twice"},
                      UsageCase{{"status", "now"}, "status: unexpected argument 'now'"},
                      UsageCase{{"crc"}, "crc: an image file is needed (- for standard input)"},
                      UsageCase{{"install", "a", "--attempts", "0"}, "install: bad attempts '0': expected 1 to 15"},
                      UsageCase{{"install", "a", "--attempts=16"}, "install: bad attempts '16': expected 1 to 15"},
                      UsageCase{{"select", "1", "--attempts", "03"}, "select: bad attempts '03': expected 1 to 15"},
                      UsageCase{{"select", "1", "--attempts"}, "select: --attempts needs a number: 1 to 15"},
                      UsageCase{{"select", "1", "--confirmed", "--attempts", "2"},
                                "select: --confirmed and --attempts exclude each other"},
                      UsageCase{{"verify", "a", "--raw"}, "verify: unknown option '--raw'"},
                      UsageCase{{"confirm", "now"}, "confirm: unexpected argument 'now'"},
                      UsageCase{{"status", "--raw"}, "status: unknown option '--raw'"}));

// Both answer on standard output with status 0 and do not touch the flash.
TEST_F(UpdateTest, HelpAndVersion) {
  Outcome r = update({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("usage: morvin_update status [--json]\n")) << r.out;
  EXPECT_EQ(r.err, "");
  r = update({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "morvin_update " MORVIN_VERSION "\n");
  EXPECT_TRUE(trace().empty());
}

}  // namespace
}  // namespace update_test

namespace update_test {
namespace {

// On a terminal the progress is one line redrawn in place; the result
// still goes to standard output.
TEST_F(UpdateTest, ProgressOnATerminalIsOneLineRedrawn) {
  // The test keeps the master side of a pseudoterminal and gives the other side to the tool as
  // standard error. O_NOCTTY keeps it from becoming the controlling terminal of the test.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  // Access has to be granted and the terminal unlocked before its other side can be opened.
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  // ptsname() may return a buffer that its next call overwrites, so the name is copied into a
  // string.
  const std::string terminal = ::ptsname(master);
  const Bytes image = pattern(20001, 0x33);
  const std::string path = file(image);
  // The command is put together here by hand because just standard error goes to the terminal;
  // standard output is still caught as usual.
  testing_support::Launch launched =
      testing_support::launch(testing_support::Program{"morvin_update", MORVIN_UPDATE_PATH, false});
  testing_support::Command command;
  // The shell opens the terminal as standard error and then becomes the tool through exec, so the
  // status is the tool's own. The last "sh" is $0 of the script, and the words added below become
  // "$@".
  command.args = {"sh", "-c", "exec \"$@\" 2>" + terminal, "sh"};
  command.args.insert(command.args.end(), launched.args.begin(), launched.args.end());
  command.args.insert(command.args.end(), {"install", path, "--raw"});
  command.env = launched.env;
  const testing_support::Run r = testing_support::run_command(command);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("bank 2: installed ")) << r.out;
  std::string shown;
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  char buffer[4096];
  // The tool has ended by now and its output waits in the terminal. Reading stops at the first
  // error or end; with O_NONBLOCK an empty terminal gives an error and does not block the test.
  for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) shown.append(buffer, static_cast<std::size_t>(n));
  ::close(master);
  // \r goes back to the start of the line and \033[K clears what is left of the longer text before
  // it.
  EXPECT_NE(shown.find("\rerasing bank 2\033[K"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\rprogramming and comparing bank 2: 20001 of 20001 bytes, 100%, "), std::string::npos) << shown;
  // A line ends only when its phase does: one for the erase, one for the programming.
  std::size_t ends = 0;
  // The terminal may turn \n into \r\n, which does not change the number of \n.
  for (const char ch : shown) ends += ch == '\n' ? 1 : 0;
  EXPECT_EQ(ends, 2u) << shown;
  // Looks for the line per tenth that is printed when standard error is not a terminal. 100% does
  // not contain "10%", so the last state of the redrawn line does not match.
  EXPECT_EQ(shown.find("10%"), std::string::npos) << shown;
}

}  // namespace
}  // namespace update_test
