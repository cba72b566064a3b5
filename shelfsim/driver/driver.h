// The drivers' file operations on the five nodes: the faults that apply, the
// device's part, the trace line. The preload library calls them for the
// program it is loaded into, keeping one OpenFile per descriptor; anything
// else that serves the nodes' file operations calls the very same functions,
// so every way of running the product sees the same drivers and writes the
// same trace.
#ifndef SHELFSIM_DRIVER_DRIVER_H
#define SHELFSIM_DRIVER_DRIVER_H

#include <cstddef>
#include <cstdint>

#include "core/nodes.h"

namespace shelfsim {

// One open file of a node, owned by the caller (the preload library keeps one
// per descriptor).
struct OpenFile {
  Node node{};
  int access_mode = 0;        // O_RDONLY, O_WRONLY or O_RDWR
  std::uint64_t position = 0;
  std::uint32_t access = 0;   // which access (open) of the node this is, from 1
  // The caller's buffers were looked at already, by the kernel of the
  // machine the call comes from (the card's driver): the driver layer takes
  // them as they come.
  bool buffers_checked = false;
};

// Each returns its result, or -errno on failure; none of them touches errno.
// Each writes its line of the trace. Each runs under the shelf's lock, as a
// driver serialises its file operations, and fails with EIO when a state
// file has been shrunk under the program.
// 0 or -errno; fills file. *restarted is set when the power failed as this
// open began (a "power-cut" fault): the open never happened, the shelf is
// back at its power-on values and the cut traced; the caller ends the
// program or restarts the machine.
int driver_open(Node node, int flags, OpenFile &file, bool *restarted = nullptr);
std::int64_t driver_lseek(OpenFile &file, std::int64_t offset, int whence);  // position or -errno
// *restarted is set when the transfer restarted the controller (the shelf's
// volatile state is then back at its power-on values and the reset traced);
// the caller ends the program or restarts the machine.
long driver_read(OpenFile &file, void *buf, std::size_t length, bool *restarted);
long driver_write(OpenFile &file, const void *buf, std::size_t length, bool *restarted);
int driver_close(OpenFile &file);  // 0 or -errno
// An open of node that failed before it reached the driver (no descriptor
// left for it, say): only traced.
void driver_open_failed(Node node, int flags, int error);

// The symbolic name of an errno value, as the trace writes it.
const char *errno_name(int error);

}  // namespace shelfsim

#endif
