// The five line-card slots as other devices of the shelf see them: a slot is
// equipped or empty. The GPIO presence inputs show it (and setting one
// equips or empties its slot); an empty slot's inventory EEPROM does not
// answer on the I2C bus.
#ifndef SHELFSIM_MODELS_CARD_SLOTS_H
#define SHELFSIM_MODELS_CARD_SLOTS_H

#include <cstddef>

namespace shelfsim {

class CardSlots {
 public:
  virtual bool equipped(std::size_t slot) const = 0;
  virtual void set_equipped(std::size_t slot, bool present) = 0;

 protected:
  ~CardSlots() = default;
};

}  // namespace shelfsim

#endif
