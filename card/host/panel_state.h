#ifndef CARD_PANEL_STATE_H
#define CARD_PANEL_STATE_H

namespace card_bridge {

// What the shelf's front panel shows of the card (shelfsim show and watch):
// <state>/card holds one word, "booting" or "up" (its init is up: at the
// console's prompt or running a program) while this bridge runs the card,
// "off" once it is off. Booted from the flash, the word is followed by the
// booted region's number, the boot loader's why word (plain, trial,
// fallback, last) and the attempts left, a blank between each:
// "up 2 trial 2". The bridge holds a record lock on the file all the
// while, so that a bridge that ended however it ended leaves a card that
// reads as off. The word changes under the shelf's lock.
class PanelState {
 public:
  PanelState() = default;
  PanelState(const PanelState &) = delete;
  PanelState &operator=(const PanelState &) = delete;
  ~PanelState();

  // The bound shelf's card is this bridge's from now on (unless another
  // bridge runs one on it, which keeps it).
  void claim();

  // "booting", "up" or "off", and for a boot from the flash what it booted.
  void set(const char *word);

 private:
  int fd_ = -1;
};

}  // namespace card_bridge

#endif
