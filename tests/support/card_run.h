// Console programs run on the emulated controller card instead of in a
// process here: when MORVIN_CARD names the socket of a card_bridge that
// serves a booted card (scripts/system test), run() hands each program,
// its input and this test's state directory to the card, and the test
// prepares the shelf and reads its trace here exactly as for a run here.
#ifndef TESTS_CARD_RUN_H
#define TESTS_CARD_RUN_H

#include <chrono>
#include <string_view>

#include "shelf_test.h"

namespace testing_support {

// The card's socket, or nullptr when the programs run here.
const char *card_socket();
// How the program's input reaches it in the card: all at once, as a pipe
// gives it here (a restart of the controller ends the run), or as the
// card's console takes a piped session: a line at a time whenever the
// program waits for more, and the program started again after a restart.
enum class CardInput { kAll, kLineByLine };

// Runs the program in the card, on the shelf in state_dir().
Run run_on_card(const char *socket, const Program &program, std::string_view input, std::chrono::seconds limit,
                CardInput mode = CardInput::kAll);

}  // namespace testing_support

#endif
