// The controller's I2C bus behind the I2C master node.
//
// The seek offset is the address word: bits 31..28 zero, transfer mode in
// bits 27..24, 7-bit device address in bits 23..16, register or byte offset
// in bits 15..0. The driver checks the word when it is set: a seek fails
// with EINVAL when bits 31..28 are not 0, when the mode is neither 0 nor 1,
// when the device field holds more than a 7-bit address, or when the
// register does not fit the one address byte that the driver sends.
//
// Modes: 0 is a block transfer (the address byte, then any number of data
// bytes), 1 a register transfer (the address byte, then one or two data
// bytes; any other count fails with EINVAL before the bus is touched). The
// devices see only the address byte and the data, so a device reached in
// the other mode answers just the same.
//
// Devices:
//   0x4e  NT temperature sensor    LM75-style, two-byte registers high byte
//   0x4f  LT temperature sensor    first: 0 temperature (read-only), 1
//                                  configuration (one byte), 2 tHYST, 3 tOS.
//                                  Only the low 2 bits of the register number
//                                  count (register 7 is tOS). Bits 6..0 of a
//                                  low byte always read 0. The pointer does
//                                  not advance: a longer read repeats the
//                                  register, and the configuration byte is
//                                  sent again for every byte read; bytes
//                                  written beyond a register are ignored.
//   0x50  NT inventory EEPROM      256 bytes each. The address counter is 8
//   0x51+n inventory EEPROM of     bits wide, so a transfer that runs past
//         line card n (0 to 4)     offset 0xff wraps to offset 0 (traced).
// Any other address, and the EEPROM of an empty slot, gives no acknowledge:
// the transfer fails with ENXIO, as a real bus does. Sensors and EEPROMs are
// powered with the shelf, not reset with the controller.
//
// Device fault of its own: "i2c no-ack [device=<addr>]": that device (every
// device without device=) does not acknowledge its address, on every access.
#ifndef SHELFSIM_MODELS_I2C_H
#define SHELFSIM_MODELS_I2C_H

#include "core/device.h"
#include "core/faults.h"
#include "core/state_file.h"
#include "core/trace.h"
#include "models/card_slots.h"

namespace shelfsim {

class I2cBus final : public Device {
 public:
  static constexpr std::uint64_t kWordMask = 0x0fffffff;  // bits 31..28 must be 0
  static constexpr unsigned kModeShift = 24;
  static constexpr unsigned kDeviceShift = 16;
  static constexpr std::uint32_t kModeBlock = 0;
  static constexpr std::uint32_t kModeRegister = 1;
  static constexpr std::uint32_t kMaxDevice = 0x7f;
  static constexpr std::uint32_t kMaxRegister = 0xff;

  enum class Sensor : std::uint8_t { kNt, kLt };
  static constexpr std::size_t kSensors = 2;
  static constexpr std::array<std::uint8_t, kSensors> kSensorAddress{0x4e, 0x4f};
  enum SensorRegister : std::uint8_t { kTemperature, kConfiguration, kHysteresis, kOverTemperature };
  static constexpr std::size_t kSensorRegisters = 4;
  static constexpr std::array<std::string_view, kSensorRegisters> kRegisterNames{
      "temperature", "configuration", "tHYST", "tOS"};
  static constexpr std::uint8_t kPointerMask = 0x03;
  static constexpr std::uint8_t kHalfDegreeBit = 0x80;  // the only used bit of a low byte

  static constexpr std::size_t kEepromBytes = 256;
  static constexpr std::size_t kEeproms = 6;  // the NT card's, then slots 0 to 4
  static constexpr std::size_t kNtEeprom = 0;
  static constexpr std::uint8_t kNtEepromAddress = 0x50;
  static constexpr std::uint8_t kLtEepromAddressBase = 0x51;
  static constexpr std::uint8_t kErased = 0xff;  // an unprogrammed EEPROM byte

  // An empty slot's inventory EEPROM does not answer.
  I2cBus(Trace &trace, NodeFaults faults, const CardSlots &slots) : trace_(trace), faults_(faults), slots_(slots) {}
  bool attach(StateDir &dir) override;
  void detach() override { state_.unmap(); }
  void factory_reset() override;
  std::int64_t seek(std::uint64_t offset) override;
  Moved read(std::uint64_t position, std::uint8_t *buf, std::size_t length) override;
  Moved write(std::uint64_t position, const std::uint8_t *buf, std::size_t length) override;
  // A whole 256-byte EEPROM at most.
  std::size_t longest_transfer(bool) const override { return 256; }

  // A sensor register as its two bytes on the wire, high byte first (the
  // configuration register's byte is the high byte, the low byte is 0).
  std::uint16_t sensor_register(Sensor s, SensorRegister r) const;
  // Sets a register as the sensor itself would hold it: bits 6..0 of the
  // low byte cleared, the configuration register's low byte ignored.
  void set_sensor_register(Sensor s, SensorRegister r, std::uint16_t value);
  // A temperature register's 9-bit value in half degrees, -256 to 255.
  int half_degrees(Sensor s, SensorRegister r) const;
  void set_half_degrees(Sensor s, SensorRegister r, int half_degrees);

  // EEPROM 0 is the NT card's, 1 + n that of line card n.
  std::span<std::uint8_t> eeprom(std::size_t index) const;
  static std::uint8_t eeprom_address(std::size_t index);

 private:
  // State file "i2c": per sensor 8 bytes (four registers, two bytes each,
  // high byte first), then the six EEPROMs of 256 bytes.
  static constexpr std::size_t kSensorBytes = 2 * kSensorRegisters;
  static constexpr std::size_t kEepromOffset = kSensors * kSensorBytes;
  static constexpr std::size_t kStateBytes = kEepromOffset + kEeproms * kEepromBytes;
  static void defaults(std::span<std::uint8_t> bytes);

  // What answers at a 7-bit address.
  struct Target {
    enum Kind : std::uint8_t { kNone, kSensor, kEeprom } kind = kNone;
    std::size_t index = 0;  // sensor or EEPROM number
  };
  static Target target_at(std::uint32_t device);
  // Whether the device acknowledges; traces why not.
  bool acknowledges(std::uint32_t device, const Target &t);
  // The checks every transfer makes before the bus is used: a failure is
  // returned as -errno.
  long begin_transfer(std::uint64_t position, std::size_t length, Target &t);
  std::uint8_t *sensor_bytes(Sensor s) const;

  Trace &trace_;
  NodeFaults faults_;
  const CardSlots &slots_;
  StateFile state_;
};

}  // namespace shelfsim

#endif
