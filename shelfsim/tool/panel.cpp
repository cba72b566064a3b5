#include "tool/panel.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/real.h"
#include "core/shelf.h"
#include "core/state_dir.h"
#include "models/flash.h"
#include "models/gpio.h"
#include "models/linecards.h"
#include "device_rows.h"

namespace shelfsim {

namespace {

// One cell of the panel: its text as plain letters, its width on the
// screen, and the terminal escape that colours it.
struct Cell {
  std::string text;
  std::size_t width = 0;
};

constexpr std::string_view kReset = "\x1b[0m";

Cell plain(std::string_view text) { return {std::string(text), text.size()}; }

Cell painted(std::string_view text, std::string_view colour, PanelStyle style) {
  if (style == PanelStyle::kPlain || colour.empty()) return plain(text);
  return {std::string(colour) + std::string(text) + std::string(kReset), text.size()};
}

// An LED from its two-bit colour code: bit 0 the red element, bit 1 the
// green one.
Cell led(unsigned code, PanelStyle style) {
  static constexpr std::array<std::string_view, 4> kLetters{"-", "R", "G", "Y"};
  static constexpr std::array<std::string_view, 4> kColours{"\x1b[2m", "\x1b[1;31m", "\x1b[1;32m", "\x1b[1;33m"};
  code &= 3U;
  if (style == PanelStyle::kPlain) return plain(kLetters[code]);
  // U+25CF BLACK CIRCLE lit, U+25CB WHITE CIRCLE dark: one column each.
  const std::string_view glyph = code == 0 ? "\u25cb" : "\u25cf";
  return {std::string(kColours[code]) + std::string(glyph) + std::string(kReset), 1};
}

constexpr std::string_view kRed = "\x1b[1;31m";
constexpr std::string_view kYellow = "\x1b[33m";

// A row: a label on the left and a value on the right of width columns.
Cell row(std::string_view label, const Cell &value, std::size_t width) {
  Cell c;
  const std::size_t used = label.size() + value.width;
  c.text = std::string(label) + std::string(used < width ? width - used : 1, ' ') + value.text;
  c.width = used < width ? width : used + 1;
  return c;
}

Cell centred(std::string_view text, std::size_t width) {
  const std::size_t left = text.size() < width ? (width - text.size()) / 2 : 0;
  return {std::string(left, ' ') + std::string(text), left + text.size()};
}

constexpr std::size_t kNtWidth = 10;
constexpr std::size_t kSlotWidth = 8;
constexpr std::size_t kRows = 8;  // the NT card's

constexpr std::string_view kDim = "\x1b[2m";

// The emulated controller card's processor, when card_bridge runs one on
// this shelf: <state>/card holds its word ("booting", or "up" once its init
// is up), and the bridge holds a record lock on the file while it runs the
// card; unlocked, the card is off whatever the word. A card booted from the
// flash has more after the word: the region booted, why (plain, trial,
// fallback, last) and the attempts left, e.g. "up 2 trial 2". Nothing for a
// shelf that never had one.
struct CardWord {
  std::string_view word;
  std::string_view why;  // empty when the word stands alone
  std::string_view region;
  std::string_view left;
};

// The card word's fields; the boot fields only when all three are there and
// read as the bridge writes them, else the word alone counts.
CardWord card_word(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  std::array<std::string_view, 5> fields{};
  std::size_t n = 0;
  while (!line.empty() && n < fields.size()) {
    const std::size_t blank = line.find(' ');
    fields[n++] = line.substr(0, blank);
    line = blank == std::string_view::npos ? std::string_view{} : line.substr(blank + 1);
  }
  CardWord w{fields[0], {}, {}, {}};
  const auto digits = [](std::string_view t) {
    return !t.empty() && t.size() <= 2 && t.find_first_not_of("0123456789") == std::string_view::npos;
  };
  const bool region = fields[1].size() == 1 && fields[1][0] >= '0' && fields[1][0] <= '2';
  const bool why = fields[2] == "plain" || fields[2] == "trial" || fields[2] == "fallback" || fields[2] == "last";
  if (n == 4 && line.empty() && region && why && digits(fields[3])) {
    w.region = fields[1];
    w.why = fields[2];
    w.left = fields[3];
  }
  return w;
}

std::vector<Cell> card_processor(Shelf &shelf, PanelStyle style) {
  const int fd = shelf.state().open_file("card", O_RDONLY | O_NONBLOCK);
  if (fd < 0) return {};
  char text[64] = {};
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  bool held = false;
  {
    Shelf::Locked locked(shelf);
    (void)real::read(fd, text, sizeof text - 1);
    held = real::fcntl(fd, F_GETLK, reinterpret_cast<long>(&probe)) == 0 && probe.l_type != F_UNLCK;
  }
  real::close(fd);
  const CardWord w = card_word(text);
  std::vector<Cell> rows;
  if (held && w.word == "up") {
    rows.push_back(row("CPU", plain("up"), kNtWidth));
  } else if (held && w.word == "booting") {
    rows.push_back(row("CPU", painted("boot", kYellow, style), kNtWidth));
  } else {
    rows.push_back(row("CPU", painted("off", kDim, style), kNtWidth));
    return rows;
  }
  // How it booted, when not plainly: on trial with the attempts left after
  // this boot, the other bank taken, or a spent trial booted once more.
  if (w.why == "trial") {
    rows.push_back(row("TRY", painted(std::string(w.left) + " left", kYellow, style), kNtWidth));
  } else if (w.why == "fallback") {
    rows.push_back(row("FALLBACK", painted(w.region == "0" ? "all" : w.region, kRed, style), kNtWidth));
  } else if (w.why == "last") {
    rows.push_back(row("TRY", painted("spent", kRed, style), kNtWidth));
  }
  return rows;
}

std::vector<Cell> nt_card(Shelf &shelf, PanelStyle style) {
  Gpio &gpio = models().gpio;
  std::vector<Cell> rows;
  rows.push_back(plain("NT card"));
  rows.push_back(row("SYS", led(gpio.system_led(), style), kNtWidth));
  rows.push_back(row("ALM", led(gpio.alarm_led(), style), kNtWidth));
  for (std::size_t i = 0; i < Gpio::kAlarmLines.size(); ++i) {
    // The alarm outputs are active low.
    const bool raised = gpio.level(Gpio::kAlarmLines[i]) == 0;
    const std::string label = "ALARM" + std::to_string(i + 1);
    rows.push_back(row(label, raised ? painted("ON", kRed, style) : plain("off"), kNtWidth));
  }
  const bool fan_on = gpio.level(Gpio::kFanEnableLine) == 0;
  rows.push_back(row("FAN", fan_on ? plain("on") : painted("off", kYellow, style), kNtWidth));
  const bool fan_error = gpio.level(Gpio::kFanErrorLine) != 0;
  rows.push_back(row("FAN ERR", fan_error ? painted("!!", kRed, style) : plain("no"), kNtWidth));
  // Only the low two bits of the boot parameter count: 2 is bank 2, 0 the
  // whole image area, anything else bank 1.
  const unsigned bits = models().flash.boot_parameter() & 3U;
  rows.push_back(row("BANK", plain(bits == 2 ? "2" : bits == 0 ? "all" : "1"), kNtWidth));
  for (const Cell &cpu : card_processor(shelf, style)) rows.push_back(cpu);
  return rows;
}

std::vector<Cell> slot(std::size_t s, PanelStyle style) {
  LineCards &cards = models().line_cards;
  Gpio &gpio = models().gpio;
  std::vector<Cell> rows;
  rows.push_back(plain("slot " + std::to_string(s)));
  if (!cards.equipped(s)) {
    rows.resize(kRows);
    rows[kRows / 2] = centred("empty", kSlotWidth);
    return rows;
  }
  const unsigned leds = cards.reg(s, LineCards::kLed);
  rows.push_back(row("SYS", led(leds >> LineCards::kSystemLedShift, style), kSlotWidth));
  rows.push_back(row("DSL", led(leds >> LineCards::kDslLedShift, style), kSlotWidth));
  char type[16];
  std::snprintf(type, sizeof type, "%02x", static_cast<unsigned>(cards.reg(s, LineCards::kType)));
  rows.push_back(row("type", plain(type), kSlotWidth));
  const bool running = gpio.level(Gpio::kSwResetLines[s]) != 0;
  rows.push_back(running ? plain("running") : painted("in reset", kYellow, style));
  const bool bus = gpio.level(Gpio::kHostBusLines[s]) != 0;
  rows.push_back(bus ? plain("bus on") : painted("bus off", kYellow, style));
  rows.resize(kRows);
  return rows;
}

void border(std::string &out, const std::vector<std::size_t> &widths) {
  for (std::size_t i = 0; i < widths.size(); ++i) {
    out += i == 0 ? "+" : " +";
    out += std::string(widths[i] + 2, '-');
    out += "+";
  }
  out += "\n";
}

}  // namespace

std::string front_panel(Shelf &shelf, PanelStyle style) {
  std::vector<std::vector<Cell>> boxes;
  std::vector<std::size_t> widths;
  boxes.push_back(nt_card(shelf, style));
  widths.push_back(kNtWidth);
  for (std::size_t s = 0; s < LineCards::kSlots; ++s) {
    boxes.push_back(slot(s, style));
    widths.push_back(kSlotWidth);
  }
  std::size_t rows = 0;
  for (const auto &b : boxes) rows = std::max(rows, b.size());
  std::string out = "Front panel:\n";
  border(out, widths);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t b = 0; b < boxes.size(); ++b) {
      const Cell cell = r < boxes[b].size() ? boxes[b][r] : Cell{};
      out += b == 0 ? "| " : " | ";
      out += cell.text;
      if (cell.width < widths[b]) out += std::string(widths[b] - cell.width, ' ');
      out += " |";
    }
    out += "\n";
  }
  border(out, widths);
  return out;
}

PanelStyle panel_style_for(int fd) {
  const char *no_colour = std::getenv("NO_COLOR");
  if (no_colour != nullptr && no_colour[0] != '\0') return PanelStyle::kPlain;
  return isatty(fd) != 0 ? PanelStyle::kColour : PanelStyle::kPlain;
}

}  // namespace shelfsim
