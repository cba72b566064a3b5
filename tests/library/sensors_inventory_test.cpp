// Temperature and inventory operations on the simulated shelf: which sensor
// register or EEPROM each one reaches, the conversion between the sensors'
// register format and whole degrees, and how failures come back.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "FW_cardinfo_api.h"
#include "i2c.h"
#include "linecards.h"
#include "shelf_test.h"

namespace {

using shelfsim::I2cBus;
using Sensor = shelfsim::I2cBus::Sensor;
using testing_support::ShelfTest;
using testing_support::bytes_text;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;
using Lines = std::vector<std::string>;
using Block = std::array<std::uint8_t, 256>;

// The trace of one complete I2C transfer. word appears twice because a good seek returns the
// position asked for. It carries the device in its upper part and the register or offset in the
// low 16 bits: 0x14e0003 is register 3 of the NT sensor, 0x500000 is offset 0 of the NT EEPROM.
Lines one_transfer(const std::string &word, const std::string &transfer) {
  return {"open i2c O_RDWR", "lseek i2c " + word + " -> " + word, transfer, "close i2c"};
}

class SensorsInventory : public ShelfTest {
 protected:
  // The base class sets up the shelf first; the slots are changed on the models it provides.
  void SetUp() override {
    ShelfTest::SetUp();
    // Every slot equipped, so that every line card's EEPROM answers.
    for (std::size_t slot = 0; slot < shelfsim::LineCards::kSlots; ++slot) {
      models().line_cards.set_equipped(slot, true);
    }
  }
  static I2cBus &bus() { return models().i2c; }
};

// Runs one operation and checks that it printed nothing on either stream.
template <typename F>
int silently(F operation) {
  // Capturing covers the operation alone, so a failure message from the check below goes to the
  // real stdout. The check is an EXPECT because gtest's ASSERT macros return without a value and
  // cannot be used in a function that returns int.
  CaptureStdout();
  CaptureStderr();
  const int status = operation();
  EXPECT_EQ(GetCapturedStdout() + GetCapturedStderr(), "") << "the operations print nothing";
  return status;
}

// ---- Reading temperatures ---------------------------------------------------------
struct Reading {
  // The high byte holds whole degrees in two's complement and bit 7 of the low byte adds half a
  // degree. 0x1980 is 25 + 0.5, giving 25; 0xe680 is -26 + 0.5 = -25.5, giving -25; 0xff80 is
  // -0.5, giving 0.
  std::uint16_t raw;
  int degrees;
};

// Half degrees are dropped toward zero.
constexpr Reading kReadings[] = {
    {0x1980, 25},  {0xe680, -25}, {0xff80, 0},   {0x8000, -128},
    {0x7f80, 127}, {0x0080, 0},   {0xe700, -25}, {0x7d00, 125},
};

TEST_F(SensorsInventory, ReadingsInWholeDegrees) {
  for (const Reading &r : kReadings) {
    SCOPED_TRACE(r.raw);
    // The two sensors get the value in different registers, 0 and 2, so the trace also shows that
    // the register number given to each getter reaches the bus.
    bus().set_sensor_register(Sensor::kNt, I2cBus::kTemperature, r.raw);
    bus().set_sensor_register(Sensor::kLt, I2cBus::kHysteresis, r.raw);
    clear_trace();
    // 0x5a5a is no temperature the sensors can report, so a getter that returned 0 without storing
    // a result would be noticed.
    int nt = 0x5a5a;
    int lt = 0x5a5a;
    EXPECT_EQ(FW_GetNtTemperature(&nt, 0), 0);
    EXPECT_EQ(FW_GetLtTemperature(&lt, 2), 0);
    EXPECT_EQ(nt, r.degrees);
    EXPECT_EQ(lt, r.degrees);
    char bytes[16];
    // The sensor sends the high byte first: 0x1980 appears as [19 80].
    std::snprintf(bytes, sizeof bytes, "[%02x %02x]", r.raw >> 8, r.raw & 0xffU);
    Lines expected = one_transfer("0x14e0000", std::string("read i2c @0x14e0000 2 -> 2 ") + bytes);
    const Lines lt_part = one_transfer("0x14f0002", std::string("read i2c @0x14f0002 2 -> 2 ") + bytes);
    expected.insert(expected.end(), lt_part.begin(), lt_part.end());
    EXPECT_EQ(trace(), expected);
  }
}

// Every value the register can hold: its half degrees divided by two,
// truncated toward zero.
TEST_F(SensorsInventory, EveryRegisterValueConverts) {
  // The register holds nine significant bits, a signed count of half degrees, hence -256 to 255.
  // Integer division in C++ truncates toward zero as the library must: -51 / 2 is -25, where an
  // arithmetic shift would give -26.
  for (int half = -256; half <= 255; ++half) {
    bus().set_half_degrees(Sensor::kNt, I2cBus::kOverTemperature, half);
    int degrees = 0x5a5a;
    // ASSERT ends the test at the first wrong value instead of repeating the same message for the
    // rest of the range.
    ASSERT_EQ(FW_GetNtTemperature(&degrees, 3), 0);
    ASSERT_EQ(degrees, half / 2) << "half degrees " << half;
  }
}

// The register number reaches the sensor unchecked.
TEST_F(SensorsInventory, RegisterNumberIsPassedThrough) {
  int degrees = 0;
  EXPECT_EQ(FW_GetNtTemperature(&degrees, 7), 0);
  EXPECT_EQ(degrees, 80) << "the sensor decodes register 7 as tOS";
  // Register 1 is the configuration register, not a limit. The setter still writes 25 there as the
  // bytes 19 00, which the last check finds as 0x1900; choosing a sensible register is up to the
  // caller.
  EXPECT_EQ(FW_SetLtTemperature(25, 1), 0);
  EXPECT_EQ(trace_starting("lseek"), (Lines{"lseek i2c 0x14e0007 -> 0x14e0007", "lseek i2c 0x14f0001 -> 0x14f0001"}));
  EXPECT_EQ(bus().sensor_register(Sensor::kLt, I2cBus::kConfiguration), 0x1900);
}

// ---- Setting limits -------------------------------------------------------------
struct Setting {
  const char *name;
  // Selects the NT sensor's setter when true and the line card sensor's when false.
  bool nt;
  int degrees;
  int reg;
  const char *word;
  const char *bytes;
};
// gtest finds this by argument lookup and uses it to print the parameter; without it, a failing
// case would be shown as a dump of the struct's raw bytes.
void PrintTo(const Setting &c, std::ostream *os) { *os << c.name; }

class SetTemperature : public SensorsInventory, public ::testing::WithParamInterface<Setting> {};

TEST_P(SetTemperature, WritesWholeDegrees) {
  const Setting &c = GetParam();
  EXPECT_EQ(c.nt ? FW_SetNtTemperature(c.degrees, c.reg) : FW_SetLtTemperature(c.degrees, c.reg), 0);
  EXPECT_EQ(trace(), one_transfer(c.word, std::string("write i2c @") + c.word + " 2 [" + c.bytes + "] -> 2"));
}

// Degrees go into the high byte in two's complement and the low byte is zero: -10 is 256 - 10 =
// 246 = 0xf6, and -125 is 256 - 125 = 131 = 0x83. The 125 and -125 cases are the outermost values
// the setters accept.
INSTANTIATE_TEST_SUITE_P(Cases, SetTemperature,
                         ::testing::Values(Setting{"NtEighty", true, 80, 3, "0x14e0003", "50 00"},
                                           Setting{"LtMinusTen", false, -10, 2, "0x14f0002", "f6 00"},
                                           Setting{"Highest", true, 125, 2, "0x14e0002", "7d 00"},
                                           Setting{"Lowest", true, -125, 2, "0x14e0002", "83 00"},
                                           Setting{"Zero", false, 0, 3, "0x14f0003", "00 00"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SensorsInventory, OutOfRangeIsRefusedWithoutTransfer) {
  // 126 and -126 are the first values past the limits. The others would not fit in the high byte
  // at all, so without the range check they would be cut down to some other temperature.
  for (const int degrees : {126, -126, 1000, -999}) {
    SCOPED_TRACE(degrees);
    EXPECT_EQ(silently([&] { return FW_SetNtTemperature(degrees, 3); }), -1);
    EXPECT_EQ(silently([&] { return FW_SetLtTemperature(degrees, 2); }), -1);
  }
  EXPECT_EQ(trace(), Lines{});
  // 0x5000 is 80 degrees, the value this register has before any setter has succeeded.
  EXPECT_EQ(bus().sensor_register(Sensor::kNt, I2cBus::kOverTemperature), 0x5000);
}

// Setting and getting must be exact inverses for whole degrees over the full accepted range. The
// sensors use different limit registers, 3 and 2, and both are written before either is read, so a
// mix-up between them would show from the first round.
TEST_F(SensorsInventory, EveryWritableTemperatureComesBack) {
  for (int degrees = -125; degrees <= 125; ++degrees) {
    int nt = 0x5a5a;
    int lt = 0x5a5a;
    ASSERT_EQ(FW_SetNtTemperature(degrees, 3), 0);
    ASSERT_EQ(FW_SetLtTemperature(degrees, 2), 0);
    ASSERT_EQ(FW_GetNtTemperature(&nt, 3), 0);
    ASSERT_EQ(FW_GetLtTemperature(&lt, 2), 0);
    ASSERT_EQ(nt, degrees);
    ASSERT_EQ(lt, degrees);
  }
}

// ---- Inventory ------------------------------------------------------------------

Block pattern(std::uint8_t seed) {
  Block b;
  // The step 7 is odd, so the 256 bytes are all different after wrapping at 256. Data that arrives
  // shifted, repeated or cut short cannot match. With seed 3 the block starts 3, 10, 17 and wraps
  // from 255 at index 36 to 6 at index 37.
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seed + 7 * i);
  return b;
}

bool holds(std::span<const std::uint8_t> eeprom, const Block &block) {
  // The form with both end iterators also compares the lengths, so an EEPROM that is not exactly
  // 256 bytes long is reported as different instead of being read past its end.
  return std::equal(block.begin(), block.end(), eeprom.begin(), eeprom.end());
}

TEST_F(SensorsInventory, NtInventoryIsOneBlockFromOffsetZero) {
  Block block;
  // Filled with a constant first, so that a read that stored nothing would not match the EEPROM's
  // contents.
  block.fill(0x5a);
  EXPECT_EQ(FW_GetNtInventory(block.data()), 0);
  EXPECT_TRUE(holds(bus().eeprom(I2cBus::kNtEeprom), block));
  EXPECT_EQ(trace(), one_transfer("0x500000", "read i2c @0x500000 256 -> 256 [" + bytes_text(block) + "]"));

  clear_trace();
  const Block written = pattern(3);
  EXPECT_EQ(FW_SetNtInventory(written.data()), 0);
  EXPECT_TRUE(holds(bus().eeprom(I2cBus::kNtEeprom), written));
  EXPECT_EQ(trace(), one_transfer("0x500000", "write i2c @0x500000 256 [" + bytes_text(written) + "] -> 256"));
}

class LtInventory : public SensorsInventory, public ::testing::WithParamInterface<std::uint32_t> {};

// Line card n's EEPROM answers at 0x51 + n; the others keep their contents.
TEST_P(LtInventory, EachCardHasItsOwnEeprom) {
  const std::uint32_t card = GetParam();
  char word[16];
  // The device number forms the upper part of the position: card 4 gives 0x51 + 4 = 0x55 and so
  // "0x550000".
  std::snprintf(word, sizeof word, "0x%x0000", 0x51 + card);
  Block block;
  block.fill(0x5a);
  EXPECT_EQ(FW_GetLtInventory(card, block.data()), 0);
  // The model keeps the NT EEPROM at index 0 and the line cards' after it, hence 1 + card.
  EXPECT_TRUE(holds(bus().eeprom(1 + card), block));
  EXPECT_EQ(trace(), one_transfer(word, std::string("read i2c @") + word + " 256 -> 256 [" + bytes_text(block) + "]"));

  // Copies all EEPROMs, the NT one included, before the write. The loop at the end can then tell a
  // write to the right device from one that also reached a neighbour.
  std::array<Block, I2cBus::kEeproms> before;
  for (std::size_t e = 0; e < I2cBus::kEeproms; ++e) {
    std::copy_n(bus().eeprom(e).begin(), 256, before[e].begin());
  }
  clear_trace();
  const Block written = pattern(static_cast<std::uint8_t>(card));
  EXPECT_EQ(FW_SetLtInventory(card, written.data()), 0);
  EXPECT_EQ(trace(), one_transfer(word, std::string("write i2c @") + word + " 256 [" + bytes_text(written) + "] -> 256"));
  for (std::size_t e = 0; e < I2cBus::kEeproms; ++e) {
    EXPECT_TRUE(holds(bus().eeprom(e), e == 1 + card ? written : before[e])) << "EEPROM " << e;
  }
}

INSTANTIATE_TEST_SUITE_P(Cards, LtInventory, ::testing::Values(0u, 1u, 2u, 3u, 4u));

TEST_F(SensorsInventory, CardAboveFourIsRefusedWithoutTransfer) {
  // 5 is the first card refused. The two largest values would turn negative in a signed int and
  // pass a check that looked for "greater than 4" alone, so they hold the comparison to unsigned.
  for (const std::uint32_t card : {5u, 6u, 0x80000000u, 0xffffffffu}) {
    SCOPED_TRACE(card);
    Block block;
    block.fill(0x5a);
    EXPECT_EQ(silently([&] { return FW_GetLtInventory(card, block.data()); }), -1);
    EXPECT_EQ(silently([&] { return FW_SetLtInventory(card, block.data()); }), -1);
    EXPECT_EQ(block[0], 0x5a);
  }
  EXPECT_EQ(trace(), Lines{});
}

TEST_F(SensorsInventory, EmptySlotEepromDoesNotAnswer) {
  // Slot 1 belongs to EEPROM index 2 at device 0x52, by the same offsets as above. The model keeps
  // the contents while the slot is empty, which lets the test prove that the refused write changed
  // nothing.
  models().line_cards.set_equipped(1, false);
  const Block before = [] {
    Block b;
    std::copy_n(models().i2c.eeprom(2).begin(), 256, b.begin());
    return b;
  }();
  Block block;
  block.fill(0x5a);
  EXPECT_EQ(FW_GetLtInventory(1, block.data()), -1);
  EXPECT_EQ(block[0], 0x5a);
  // The temporary block lives until the end of the full expression, so its pointer stays valid
  // throughout the call.
  EXPECT_EQ(FW_SetLtInventory(1, pattern(9).data()), -1);
  EXPECT_TRUE(holds(bus().eeprom(2), before));
  EXPECT_EQ(trace_starting("read"), Lines{"read i2c @0x520000 256 -> -1 ENXIO"});
  EXPECT_EQ(trace_starting("write"), Lines{"write i2c @0x520000 256 -> -1 ENXIO"});
  // One close for each of the two calls: a device that does not answer must not leave the node
  // open.
  EXPECT_EQ(trace_starting("close").size(), 2u);
}

// ---- Failures -----------------------------------------------------------------
// Each operation against each failing step: the status comes back, the node
// is closed once opened, a failed read stores nothing and a failed write
// changes nothing.
struct Operation {
  const char *name;
  bool write;
  // Takes both kinds of argument so that temperature and inventory operations fit in one table;
  // each lambda uses the one it needs and ignores the other.
  std::function<int(int *, std::uint8_t *)> call;
};
void PrintTo(const Operation &c, std::ostream *os) { *os << c.name; }

const Operation kOperations[] = {
    {"GetNtTemperature", false, [](int *t, std::uint8_t *) { return FW_GetNtTemperature(t, 3); }},
    {"SetNtTemperature", true, [](int *, std::uint8_t *) { return FW_SetNtTemperature(-40, 2); }},
    {"GetLtTemperature", false, [](int *t, std::uint8_t *) { return FW_GetLtTemperature(t, 0); }},
    {"SetLtTemperature", true, [](int *, std::uint8_t *) { return FW_SetLtTemperature(-40, 3); }},
    {"GetNtInventory", false, [](int *, std::uint8_t *b) { return FW_GetNtInventory(b); }},
    {"SetNtInventory", true, [](int *, std::uint8_t *b) { return FW_SetNtInventory(b); }},
    {"GetLtInventory", false, [](int *, std::uint8_t *b) { return FW_GetLtInventory(4, b); }},
    {"SetLtInventory", true, [](int *, std::uint8_t *b) { return FW_SetLtInventory(4, b); }},
};

struct Failure {
  const char *name;
  const char *fault;
  // The status expected from a getter, with write_status for a setter. They differ where a fault
  // concerns one direction, and for a failing close: a read then reports -1 while a write still
  // reports 0.
  int read_status;
  int write_status;
  bool transferred;  // whether the transfer itself took place
};
void PrintTo(const Failure &c, std::ostream *os) { *os << c.name; }

const Failure kFailures[] = {
    {"NodeMissing", "i2c missing", -1, -1, false},
    {"OpenFails", "i2c fail-open", -1, -1, false},
    {"SeekFails", "i2c fail-seek", -1, -1, false},
    {"ReadFails", "i2c fail-read", -1, 0, false},
    {"WriteFails", "i2c fail-write", 0, -1, false},
    {"CloseFails", "i2c fail-close", -1, 0, true},
    {"NoAcknowledge", "i2c no-ack", -1, -1, false},
};

class OperationFailures : public SensorsInventory,
                          public ::testing::WithParamInterface<std::tuple<Operation, Failure>> {};

TEST_P(OperationFailures, StatusAndCleanup) {
  const auto &[op, f] = GetParam();
  // A read fault cannot touch a write operation, nor the reverse. In those pairs the operation
  // succeeds, so the checks on unchanged state do not apply. The string_view makes this a
  // comparison of text; two plain const char pointers would be compared by address.
  const bool applies = op.write ? f.fault != std::string_view("i2c fail-read")
                                : f.fault != std::string_view("i2c fail-write");
  arm({f.fault});
  // Collects all sensor registers and EEPROM bytes into one vector, with each 16-bit register
  // split into two bytes. It reads the models directly, so it adds nothing to the trace and does
  // not meet the armed fault.
  auto snapshot = [] {
    std::vector<std::uint8_t> s;
    for (const auto sensor : {Sensor::kNt, Sensor::kLt}) {
      for (const auto r : {I2cBus::kTemperature, I2cBus::kConfiguration, I2cBus::kHysteresis,
                           I2cBus::kOverTemperature}) {
        const std::uint16_t v = models().i2c.sensor_register(sensor, r);
        s.push_back(static_cast<std::uint8_t>(v >> 8));
        s.push_back(static_cast<std::uint8_t>(v));
      }
    }
    for (std::size_t e = 0; e < I2cBus::kEeproms; ++e) {
      const auto eeprom = models().i2c.eeprom(e);
      s.insert(s.end(), eeprom.begin(), eeprom.end());
    }
    return s;
  };
  const std::vector<std::uint8_t> before = snapshot();
  int temperature = 0x5a5a;
  Block block = pattern(0x40);
  const int status = silently([&] { return op.call(&temperature, block.data()); });

  EXPECT_EQ(status, op.write ? f.write_status : f.read_status);
  const Lines opens = trace_starting("open i2c");
  // Has to be an ASSERT, since opens[0] is used next. Failed opens are counted too, because their
  // trace lines begin the same way and add the error at the end; the exact comparison below tells
  // the two apart.
  ASSERT_EQ(opens.size(), 1u);
  const bool opened = opens[0] == "open i2c O_RDWR";
  EXPECT_EQ(trace_starting("close i2c").size(), opened ? 1u : 0u) << "closed once opened";
  if (!applies) return;
  if (op.write && !f.transferred) {
    EXPECT_EQ(snapshot(), before) << "a failed write changes nothing";
  }
  // A read whose close fails is left out through transferred: its bytes have already moved, so an
  // inventory block may be overwritten although the status is -1.
  if (!op.write && status != 0 && !f.transferred) {
    EXPECT_EQ(temperature, 0x5a5a) << "a failed read stores nothing";
    EXPECT_EQ(block, pattern(0x40));
  }
}

// Combine pairs the 8 operations with the 7 failures, 56 tests in all, with names such as
// GetNtTemperature_NodeMissing.
INSTANTIATE_TEST_SUITE_P(Cases, OperationFailures,
                         ::testing::Combine(::testing::ValuesIn(kOperations), ::testing::ValuesIn(kFailures)),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// A read that fails at its close has moved the bytes, but reports -1; the
// caller must not use them.
TEST_F(SensorsInventory, CloseFailingAfterAReadIsAFailure) {
  arm({"i2c fail-close"});
  int temperature = 0x5a5a;
  EXPECT_EQ(FW_GetNtTemperature(&temperature, 0), -1);
  // The bytes did arrive, but the getter converts and stores them only after the whole transfer
  // has succeeded, so the caller's integer keeps its old value.
  EXPECT_EQ(temperature, 0x5a5a) << "a failed read stores nothing";
  // The same fault is still armed, yet a write reports 0: its data has reached the sensor by the
  // time of the close, as 30 = 0x1e in the high byte shows.
  EXPECT_EQ(FW_SetNtTemperature(30, 2), 0);
  EXPECT_EQ(bus().sensor_register(Sensor::kNt, I2cBus::kHysteresis), 0x1e00);
}

}  // namespace
