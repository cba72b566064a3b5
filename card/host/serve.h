// `card_bridge serve`: one booted card for a test program, one program in
// the card per connection to its socket (card/wire/run_request.h).
#ifndef CARD_SERVE_H
#define CARD_SERVE_H

#include <string>
#include <vector>

#include "card.h"

namespace card_bridge {

// Runs command (the test program) with MORVIN_CARD=socket_path and serves
// its connections until it ends; its exit status.
int serve(Card &card, const std::string &socket_path, std::vector<std::string> command);

}  // namespace card_bridge

#endif
