// How the bridge ends on SIGINT, SIGTERM and SIGHUP (Ctrl-C at the
// console, a timeout, a closed terminal): a thread of its own takes them,
// ends the card's emulator (and serve's command), puts the terminal back,
// removes the work directory, puts the front panel's word at "off" and ends
// the bridge with 128 + the signal's number. The rest of the bridge notes
// here what there is to end; nothing new starts once the bridge is ending.
// (A bridge killed outright takes its emulator with it all the same: the
// emulator has the kernel send it SIGTERM when the bridge goes,
// PR_SET_PDEATHSIG; the next bridge removes the work directory it left,
// work_dir.h.)
#ifndef CARD_SHUTDOWN_H
#define CARD_SHUTDOWN_H

#include <signal.h>
#include <sys/types.h>

#include <mutex>
#include <string>

namespace card_bridge::shutdown {

// Called first in main, before any other thread starts: the three signals
// are blocked in every thread but the one that takes them.
void install();

// The signal mask a child of the bridge starts its program with: nothing
// blocked.
const sigset_t &child_mask();

// The lock under which the notes below change; held by the ending thread
// from the signal on. A holder checks ending() before it starts anything.
std::unique_lock<std::mutex> hold();
bool ending();

// Under hold(). The card's emulator (-1: none), serve's command, the work
// directory (empty: none), the front panel's file (-1: none).
void note_emulator(pid_t pid);
void note_command(pid_t pid);
void note_work_dir(const std::string &path);
void note_panel(int fd);

}  // namespace card_bridge::shutdown

#endif
