// I2C master access on the simulated shelf: each call is one open (read and
// write alike), one absolute seek to the address word, one transfer and one
// close; failures come back as a status and nothing is printed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include "FW_i2c_api.h"
#include "i2c.h"
#include "linecards.h"
#include "shelf_test.h"

namespace {

using shelfsim::I2cBus;
using testing_support::ShelfTest;
using testing_support::bytes_text;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;
using Lines = std::vector<std::string>;

// Gives the access tests known sensor contents. The tests call FW_ReadI2c and FW_WriteI2c, then
// compare the trace and the model's registers with what the call should have done.
class I2cAccess : public ShelfTest {
 protected:
  void SetUp() override {
    // The base set-up runs first, so it cannot overwrite the register values put in below.
    ShelfTest::SetUp();
    // Neighbouring devices and registers all differ, so a wrong target shows.
    I2cBus &bus = models().i2c;
    // Registers travel high byte first, so 0x2980 reads as 29 80. The four high bytes 29, 50, 26
    // and 55 differ, and the first byte alone tells which register answered.
    bus.set_sensor_register(I2cBus::Sensor::kNt, I2cBus::kTemperature, 0x2980);
    bus.set_sensor_register(I2cBus::Sensor::kNt, I2cBus::kOverTemperature, 0x5000);
    bus.set_sensor_register(I2cBus::Sensor::kLt, I2cBus::kTemperature, 0x2600);
    bus.set_sensor_register(I2cBus::Sensor::kLt, I2cBus::kOverTemperature, 0x5500);
  }
};

// Runs one access and checks that it printed nothing on either stream.
template <typename F>
int silently(F access) {
  // The captures enclose the access alone. They are ended before the expectation is judged,
  // because gtest's own failure text goes to stdout and would be captured too.
  CaptureStdout();
  CaptureStderr();
  const int status = access();
  EXPECT_EQ(GetCapturedStdout() + GetCapturedStderr(), "") << "the I2C layer prints nothing";
  // The status is handed back unchecked, so the same helper serves calls that must succeed and
  // calls that must fail.
  return status;
}

// ---- Address words --------------------------------------------------------------
struct ReadCase {
  const char *name;
  // The three arguments as the caller passes them, possibly with more bits than their fields hold.
  std::uint32_t device, reg, mode;
  // The word holds the mode from bit 24, the device from bit 16 and the register below: mode 1,
  // device 0x4e and register 3 give 0x14e0003.
  const char *word;
  const char *bytes;
};
// gtest finds this by argument-dependent lookup and prints the case's name; without it a failure
// would show the struct as raw bytes.
void PrintTo(const ReadCase &c, std::ostream *os) { *os << c.name; }

class I2cRead : public I2cAccess, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(I2cRead, SeeksToTheAddressWord) {
  const ReadCase &c = GetParam();
  // 0xa5 does not occur in the registers read here, so a byte that was not filled shows.
  std::array<std::uint8_t, 2> buffer{0xa5, 0xa5};
  EXPECT_EQ(silently([&] { return FW_ReadI2c(buffer.data(), c.device, c.reg, 2, c.mode); }), 0);
  const std::string word = c.word;
  EXPECT_EQ(trace(), (Lines{"open i2c O_RDWR", "lseek i2c " + word + " -> " + word,
                            "read i2c @" + word + " 2 -> 2 [" + c.bytes + "]", "close i2c"}));
  // The trace tells what the driver moved; this checks that the same bytes reached the caller's
  // buffer in the same order.
  EXPECT_EQ("[" + bytes_text(buffer) + "]", std::string("[") + c.bytes + "]");
}

// The wide cases must give the same words as the narrow ones. In WideRegister, bit 16 of 0x10003
// would spill into the device field and turn 0x4e into 0x4f, reading 55 00 from the other sensor.
// In WideMode, 0x11 is cut to 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, I2cRead,
    ::testing::Values(ReadCase{"NtSensorOverTemperature", 0x4e, 3, 1, "0x14e0003", "50 00"},
                      ReadCase{"LtSensorTemperature", 0x4f, 0, 1, "0x14f0000", "26 00"},
                      // Bits beyond each field are dropped.
                      ReadCase{"WideDevice", 0x14f, 0, 1, "0x14f0000", "26 00"},
                      ReadCase{"WideRegister", 0x4e, 0x10003, 1, "0x14e0003", "50 00"},
                      ReadCase{"WideMode", 0x4e, 3, 0x11, "0x14e0003", "50 00"},
                      ReadCase{"EverythingWide", 0xf4f, 0xffff0003, 0xfffffff1, "0x14f0003", "55 00"}),
    [](const auto &info) { return std::string(info.param.name); });

// Each field keeps all of its bits, even those the driver then refuses.
TEST_F(I2cAccess, FieldsKeepTheirWholeWidth) {
  // why is the reason the driver gives when it refuses the word.
  struct Case {
    std::uint32_t device, reg, mode;
    const char *word;
    const char *why;
  };
  // The register field is 16 bits wide (0x12345 becomes 0x2345), the device field 8 (0x1ff becomes
  // 0xff) and the mode field 4 (0x1f becomes 15). The access layer passes them on as they are; the
  // range check belongs to the driver.
  for (const Case &c : {Case{0x4e, 0x12345, 1, "0x14e2345", "register 0x2345 does not fit the one address byte"},
                        Case{0x1ff, 3, 1, "0x1ff0003", "device 0xff is not a 7-bit address"},
                        Case{0x4e, 3, 0x1f, "0xf4e0003", "mode 15 is not a transfer mode of this driver"}}) {
    SCOPED_TRACE(c.word);
    clear_trace();
    std::array<std::uint8_t, 2> buffer{0x11, 0x22};
    EXPECT_EQ(silently([&] { return FW_ReadI2c(buffer.data(), c.device, c.reg, 2, c.mode); }), -1);
    const std::string word = c.word;
    // No read line follows the refused seek, and the node is closed all the same.
    EXPECT_EQ(trace(), (Lines{"open i2c O_RDWR", "i2c: address word " + word + ": " + c.why,
                              "lseek i2c " + word + " -> -1 EINVAL", "close i2c"}));
  }
}

TEST_F(I2cAccess, EepromBlockIsOneWriteAtOffsetZero) {
  std::array<std::uint8_t, 256> block{};
  // Runs from 0xff down to 0x00, so no value occurs twice and a shifted or reordered block cannot
  // compare equal.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(255 - i);
  // The device and mode again carry extra bits: 0x150 is cut to 0x50 and 0x10 to mode 0, which
  // gives the word 0x500000.
  EXPECT_EQ(silently([&] { return FW_WriteI2c(block.data(), 0x150, 0, 256, 0x10); }), 0);
  EXPECT_EQ(trace(), (Lines{"open i2c O_RDWR", "lseek i2c 0x500000 -> 0x500000",
                            "write i2c @0x500000 256 [" + bytes_text(block) + "] -> 256", "close i2c"}));
  // The trace shows what was sent; this shows that it was stored, starting at offset 0.
  EXPECT_TRUE(std::equal(block.begin(), block.end(), models().i2c.eeprom(I2cBus::kNtEeprom).begin()));
}

TEST_F(I2cAccess, EepromBlockIsOneReadAtOffsetZero) {
  std::array<std::uint8_t, 256> block;
  // Gives the buffer a known content before the read, as the array is declared without an
  // initialiser.
  block.fill(0x5a);
  EXPECT_EQ(silently([&] { return FW_ReadI2c(block.data(), 0x50, 0, 256, 0); }), 0);
  const auto eeprom = models().i2c.eeprom(I2cBus::kNtEeprom);
  EXPECT_TRUE(std::equal(block.begin(), block.end(), eeprom.begin()));
  // One transfer of 256 bytes: the access layer does not split the block.
  EXPECT_EQ(trace(), (Lines{"open i2c O_RDWR", "lseek i2c 0x500000 -> 0x500000",
                            "read i2c @0x500000 256 -> 256 [" + bytes_text(eeprom) + "]", "close i2c"}));
}

TEST_F(I2cAccess, SensorRegisterWrite) {
  const std::array<std::uint8_t, 2> bytes{0xf6, 0x00};
  EXPECT_EQ(silently([&] { return FW_WriteI2c(bytes.data(), 0x4f, 2, 2, 1); }), 0);
  EXPECT_EQ(trace(), (Lines{"open i2c O_RDWR", "lseek i2c 0x14f0002 -> 0x14f0002",
                            "write i2c @0x14f0002 2 [f6 00] -> 2", "close i2c"}));
  // The first byte is the high half of the register, so f6 00 is stored as 0xf600.
  EXPECT_EQ(models().i2c.sensor_register(I2cBus::Sensor::kLt, I2cBus::kHysteresis), 0xf600);
}

// ---- Failures ---------------------------------------------------------------------
struct FailureCase {
  const char *name;
  // Passed to arm() as it stands, so a case could combine several faults.
  std::vector<std::string> faults;
  bool write;
  int status;
  Lines trace;
  bool moved = false;  // the bytes were transferred before the failure
};
// Keeps the fault and trace lists out of gtest's messages; the name identifies the case.
void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class I2cFailures : public I2cAccess, public ::testing::WithParamInterface<FailureCase> {};

// Reads go to the NT sensor's tOS register, writes to its tHYST register.
TEST_P(I2cFailures, StatusAndClose) {
  const FailureCase &c = GetParam();
  arm(c.faults);
  // Serves both directions: a write sends 11 22, as the traces show, and a read must leave these
  // values alone when it fails before moving anything.
  std::array<std::uint8_t, 2> buffer{0x11, 0x22};
  const int status = silently([&] {
    return c.write ? FW_WriteI2c(buffer.data(), 0x4e, 2, 2, 1) : FW_ReadI2c(buffer.data(), 0x4e, 3, 2, 1);
  });
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(trace(), c.trace);
  // Writes do not change the buffer, and successful reads are covered by the trace. A read whose
  // close failed is left out because its bytes had already arrived.
  if (!c.write && c.status != 0 && !c.moved) {
    EXPECT_EQ(buffer, (std::array<std::uint8_t, 2>{0x11, 0x22}));
  }
}

// After a successful open the trace always ends with a close, whatever failed in between. Status
// -1 from a read therefore does not prove that the buffer is unchanged: in CloseFailsAfterRead the
// bytes 50 00 were already delivered.
INSTANTIATE_TEST_SUITE_P(
    Cases, I2cFailures,
    ::testing::Values(
        FailureCase{"ReadNodeMissing", {"i2c missing"}, false, -1, {"open i2c O_RDWR -> -1 ENOENT"}},
        FailureCase{"WriteNodeMissing", {"i2c missing"}, true, -1, {"open i2c O_RDWR -> -1 ENOENT"}},
        FailureCase{"OpenFails", {"i2c fail-open"}, false, -1, {"open i2c O_RDWR -> -1 EIO"}},
        FailureCase{"ReadSeekFails", {"i2c fail-seek"}, false, -1,
                    {"open i2c O_RDWR", "lseek i2c 0x14e0003 -> -1 EIO (fault)", "close i2c"}},
        FailureCase{"WriteSeekFails", {"i2c fail-seek"}, true, -1,
                    {"open i2c O_RDWR", "lseek i2c 0x14e0002 -> -1 EIO (fault)", "close i2c"}},
        FailureCase{"ReadFails", {"i2c fail-read"}, false, -1,
                    {"open i2c O_RDWR", "lseek i2c 0x14e0003 -> 0x14e0003",
                     "read i2c @0x14e0003 2 -> -1 EIO (fault)", "close i2c"}},
        FailureCase{"WriteFails", {"i2c fail-write"}, true, -1,
                    {"open i2c O_RDWR", "lseek i2c 0x14e0002 -> 0x14e0002",
                     "write i2c @0x14e0002 2 -> -1 EIO (fault)", "close i2c"}},
        // A successful read returns what the close returned; a write does not.
        FailureCase{"CloseFailsAfterRead", {"i2c fail-close"}, false, -1,
                    {"open i2c O_RDWR", "lseek i2c 0x14e0003 -> 0x14e0003",
                     "read i2c @0x14e0003 2 -> 2 [50 00]", "close i2c -> -1 EIO (fault)"},
                    true},
        FailureCase{"CloseFailsAfterWrite", {"i2c fail-close"}, true, 0,
                    {"open i2c O_RDWR", "lseek i2c 0x14e0002 -> 0x14e0002",
                     "write i2c @0x14e0002 2 [11 22] -> 2", "close i2c -> -1 EIO (fault)"}},
        // The device does not acknowledge its address: the bus fails the transfer.
        FailureCase{"ReadNotAcknowledged", {"i2c no-ack device=0x4e"}, false, -1,
                    {"open i2c O_RDWR", "lseek i2c 0x14e0003 -> 0x14e0003",
                     "i2c 0x4e: no acknowledge (fault)", "read i2c @0x14e0003 2 -> -1 ENXIO",
                     "close i2c"}},
        FailureCase{"WriteNotAcknowledged", {"i2c no-ack"}, true, -1,
                    {"open i2c O_RDWR", "lseek i2c 0x14e0002 -> 0x14e0002",
                     "i2c 0x4e: no acknowledge (fault)", "write i2c @0x14e0002 2 -> -1 ENXIO",
                     "close i2c"}},
        // A short transfer is not noticed.
        FailureCase{"ShortRead", {"i2c short-read=1"}, false, 0,
                    {"open i2c O_RDWR", "lseek i2c 0x14e0003 -> 0x14e0003",
                     "read i2c @0x14e0003 2 -> 1 [50] (short)", "close i2c"}},
        FailureCase{"ShortWrite", {"i2c short-write=0"}, true, 0,
                    {"open i2c O_RDWR", "lseek i2c 0x14e0002 -> 0x14e0002",
                     "write i2c @0x14e0002 2 [] -> 0 (short)", "close i2c"}},
        // Only a negative seek result is a failure: a seek that lands on
        // another device goes on and reads that device.
        FailureCase{"SeekLandsElsewhere", {"i2c seek-to=0x14f0003"}, false, 0,
                    {"open i2c O_RDWR", "lseek i2c 0x14e0003 -> 0x14f0003 (fault)",
                     "read i2c @0x14f0003 2 -> 2 [55 00]", "close i2c"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(I2cAccess, EmptySlotEepromDoesNotAnswer) {
  // The premise of the test: with a card in slot 2 the EEPROM would answer and the expectations
  // below would mean nothing.
  ASSERT_FALSE(models().line_cards.equipped(2));
  std::array<std::uint8_t, 256> block;
  block.fill(0x5a);
  // The EEPROM of slot n answers at 0x51 + n, so 0x53 belongs to slot 2 and is number 3 in the
  // model.
  EXPECT_EQ(silently([&] { return FW_ReadI2c(block.data(), 0x53, 0, 256, 0); }), -1);
  EXPECT_EQ(silently([&] { return FW_WriteI2c(block.data(), 0x53, 0, 256, 0); }), -1);
  // The seek succeeds because it checks only the form of the address word; whether a device is
  // there comes out at the transfer, as ENXIO.
  EXPECT_EQ(trace(), (Lines{"open i2c O_RDWR", "lseek i2c 0x530000 -> 0x530000",
                            "i2c 0x53: no acknowledge (slot 2 is empty)",
                            "read i2c @0x530000 256 -> -1 ENXIO", "close i2c",
                            "open i2c O_RDWR", "lseek i2c 0x530000 -> 0x530000",
                            "i2c 0x53: no acknowledge (slot 2 is empty)",
                            "write i2c @0x530000 256 -> -1 ENXIO", "close i2c"}));
  // The failed read left the filler in place, so the write that followed was offering 0x5a.
  EXPECT_EQ(block[0], 0x5a);
  const auto eeprom = models().i2c.eeprom(3);
  // The model keeps contents even for an empty slot, so it can be checked that the refused write
  // did not change them.
  EXPECT_NE(eeprom[0], 0x5a) << "nothing reaches the EEPROM of a card that is not there";
}

TEST_F(I2cAccess, AddressWithoutDeviceDoesNotAnswer) {
  std::array<std::uint8_t, 2> buffer{0x11, 0x22};
  // 0x48 is a valid 7-bit address and passes the seek; the transfer fails because no device has
  // it.
  EXPECT_EQ(silently([&] { return FW_ReadI2c(buffer.data(), 0x48, 0, 2, 1); }), -1);
  EXPECT_EQ(trace(), (Lines{"open i2c O_RDWR", "lseek i2c 0x1480000 -> 0x1480000",
                            "i2c 0x48: no acknowledge (nothing at this address)",
                            "read i2c @0x1480000 2 -> -1 ENXIO", "close i2c"}));
}

// ---- The simulated bus ----------------------------------------------------------
// The rules of the driver and the devices behind the node, seen through the
// node itself.
class I2cDriver : public ShelfTest {
 protected:
  // seek and moved are the return values of the calls, and moved stays 0 when the seek was
  // refused. error is errno after the last of them, or 0.
  struct Result {
    long seek = 0;
    long moved = 0;
    int error = 0;
  };
  // Goes to the node with plain system calls, so a test can send words and byte counts exactly as
  // given, without the field masks of the access layer.
  static Result transfer(std::uint64_t word, std::uint8_t *buffer, std::size_t count, bool write) {
    Result r;
    const int fd = ::open("/dev/tz58_i2c_master", O_RDWR);
    // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and
    // cannot be used in a function that returns a Result.
    EXPECT_GE(fd, 0);
    // A successful call does not reset errno, so an old value would look like an error of this
    // transfer.
    errno = 0;
    r.seek = ::lseek(fd, static_cast<off_t>(word), SEEK_SET);
    if (r.seek >= 0) {
      r.moved = write ? ::write(fd, buffer, count) : ::read(fd, buffer, count);
    }
    // Saved before the close, which may set errno itself.
    r.error = errno;
    ::close(fd);
    return r;
  }
};

TEST_F(I2cDriver, RefusesAddressWordsItCannotSend) {
  struct Case {
    // A 64-bit type keeps a word such as 0x80000000 positive on its way to the seek.
    std::uint64_t word;
    const char *why;
  };
  // Each word breaks one rule. The first two set bits 28 and 31, the ends of the range that must
  // be 0; 0x80 is the first device beyond 7 bits and 0x100 the first register beyond one byte.
  for (const Case &c : {Case{0x10500000, "i2c: address word 0x10500000: bits 31..28 are not 0"},
                        Case{0x80000000, "i2c: address word 0x80000000: bits 31..28 are not 0"},
                        Case{0x02500000, "i2c: address word 0x2500000: mode 2 is not a transfer mode of this driver"},
                        Case{0x00800000, "i2c: address word 0x800000: device 0x80 is not a 7-bit address"},
                        Case{0x00500100, "i2c: address word 0x500100: register 0x100 does not fit the one address byte"}}) {
    SCOPED_TRACE(c.why);
    clear_trace();
    std::uint8_t byte = 0;
    const Result r = transfer(c.word, &byte, 1, false);
    EXPECT_EQ(r.seek, -1);
    EXPECT_EQ(r.error, EINVAL);
    const Lines t = trace();
    // Fatal, because the lines below index the trace. The four entries are open, reason, seek and
    // close.
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[1], c.why);
    EXPECT_EQ(t[2].substr(0, 10), "lseek i2c ");
    EXPECT_TRUE(t[2].ends_with("-> -1 EINVAL")) << t[2];
  }
}

TEST_F(I2cDriver, RegisterModeMovesOneOrTwoBytes) {
  std::array<std::uint8_t, 3> buffer{};
  const Result r = transfer(0x014e0000, buffer.data(), 3, false);
  EXPECT_EQ(r.moved, -1);
  // The word itself is valid and the seek accepts it; the count of 3 is what the driver refuses,
  // at the transfer.
  EXPECT_EQ(r.error, EINVAL);
  // In block mode the sensor answers, and its pointer does not advance.
  EXPECT_EQ(transfer(0x004e0000, buffer.data(), 3, false).moved, 3);
  // The register holds 0x2980, and with the pointer standing still its two bytes repeat: 29, 80,
  // then 29 again.
  EXPECT_EQ(buffer, (std::array<std::uint8_t, 3>{0x29, 0x80, 0x29}));
}

TEST_F(I2cDriver, SensorRegisters) {
  using S = I2cBus::Sensor;
  I2cBus &bus = models().i2c;
  // The low byte 0xff has all bits set, so those that a register does not keep show up in the
  // checks below.
  std::array<std::uint8_t, 2> bytes{0x12, 0xff};
  // The temperature register is read-only.
  EXPECT_EQ(transfer(0x014e0000, bytes.data(), 2, true).moved, 2);
  // The write reports 2 bytes moved although the register keeps its value; only the trace note
  // tells that it was ignored.
  EXPECT_EQ(bus.sensor_register(S::kNt, I2cBus::kTemperature), 0x2980);
  // Bits 6..0 of a limit's low byte do not exist.
  EXPECT_EQ(transfer(0x014e0002, bytes.data(), 2, true).moved, 2);
  // 0x12ff without bits 6 to 0 is 0x1280. Dropping these bits leaves no trace note, as the list at
  // the end of the test shows.
  EXPECT_EQ(bus.sensor_register(S::kNt, I2cBus::kHysteresis), 0x1280);
  // The configuration register is one byte; a read repeats it.
  bytes = {0x18, 0x77};
  EXPECT_EQ(transfer(0x014f0001, bytes.data(), 2, true).moved, 2);
  // Cleared so that the 0x18 below must come from the sensor and not from the write before.
  bytes = {};
  EXPECT_EQ(transfer(0x014f0001, bytes.data(), 2, false).moved, 2);
  EXPECT_EQ(bytes, (std::array<std::uint8_t, 2>{0x18, 0x18}));
  // Only the low two bits of the register number count: 7 is tOS.
  EXPECT_EQ(transfer(0x014f0007, bytes.data(), 2, false).moved, 2);
  // 7 modulo 4 is 3. The value 0x5000 is the LT sensor's starting limit, as this fixture sets no
  // registers of its own.
  EXPECT_EQ(bytes, (std::array<std::uint8_t, 2>{0x50, 0x00}));
  EXPECT_EQ(trace_starting("i2c 0x"),
            (Lines{"i2c 0x4e: temperature register is read-only, write ignored",
                   "i2c 0x4f: configuration register holds 1 byte(s), 1 byte(s) ignored"}));
}

TEST_F(I2cDriver, EepromAddressCounterWraps) {
  // Slot 4 is empty in the factory shelf and its EEPROM at 0x55 would not acknowledge.
  models().line_cards.set_equipped(4, true);
  // Taken before the write and compared after it: this is a view of the model's storage and not a
  // copy.
  const auto eeprom = models().i2c.eeprom(5);
  std::array<std::uint8_t, 4> bytes{0xa1, 0xa2, 0xa3, 0xa4};
  // Starting at 0xfe, the four bytes go to 0xfe, 0xff, 0x00 and 0x01.
  EXPECT_EQ(transfer(0x005500fe, bytes.data(), 4, true).moved, 4);
  EXPECT_EQ(eeprom[0xfe], 0xa1);
  EXPECT_EQ(eeprom[0xff], 0xa2);
  EXPECT_EQ(eeprom[0x00], 0xa3);
  EXPECT_EQ(eeprom[0x01], 0xa4);
  bytes = {};
  // The read crosses the same edge: offset 0xff gives a2 and offset 0x00 gives a3.
  EXPECT_EQ(transfer(0x005500ff, bytes.data(), 2, false).moved, 2);
  EXPECT_EQ(bytes[0], 0xa2);
  EXPECT_EQ(bytes[1], 0xa3);
  EXPECT_EQ(trace_starting("i2c 0x55"), (Lines{"i2c 0x55: write ran past offset 0xff and wrapped to 0",
                                               "i2c 0x55: read ran past offset 0xff and wrapped to 0"}));
}

// Sensors and EEPROMs keep their contents in the state directory, and the
// controller's reset does not reach them.
TEST_F(I2cDriver, StateOutlivesTheProgramAndTheControllerReset) {
  I2cBus &bus = models().i2c;
  // A negative odd number, so that both the sign and the half-degree bit have to survive.
  bus.set_half_degrees(I2cBus::Sensor::kLt, I2cBus::kOverTemperature, -21);
  bus.eeprom(1)[7] = 0x42;
  shelf().controller_reset();
  // Binding again to the same state directory takes the place of a new program start. Fatal, since
  // the checks below would otherwise look at a shelf without its state.
  ASSERT_TRUE(shelf().bind(testing_support::state_dir().c_str()));
  EXPECT_EQ(bus.half_degrees(I2cBus::Sensor::kLt, I2cBus::kOverTemperature), -21);
  // -21 half degrees are -10.5 degrees; with 256 steps to a degree that is -2688, or 0xf580 in
  // 16-bit two's complement.
  EXPECT_EQ(bus.sensor_register(I2cBus::Sensor::kLt, I2cBus::kOverTemperature), 0xf580);
  EXPECT_EQ(bus.eeprom(1)[7], 0x42);
}

}  // namespace
