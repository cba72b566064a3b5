// The shelf's front panel as text: the NT card and the five line-card slots
// side by side, each LED lit in its colour, what holds a card off the host
// bus, the alarm outputs, the fan and the boot bank.
#ifndef SHELFSIM_TOOL_PANEL_H
#define SHELFSIM_TOOL_PANEL_H

#include <string>

namespace shelfsim {

class Shelf;

enum class PanelStyle : bool {
  kPlain,   // LEDs as letters: R red, G green, Y yellow, - off
  kColour,  // LEDs as lit glyphs in their colours, with terminal escapes
};

std::string front_panel(Shelf &shelf, PanelStyle style);

// Colour when the stream is a terminal and NO_COLOR is unset or empty.
PanelStyle panel_style_for(int fd);

}  // namespace shelfsim

#endif
