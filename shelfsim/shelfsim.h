// The simulated shelf as the programs outside it use it (the card's bridge,
// the tests): the core's headers and the shelf's devices (models(), the
// rows): the five device nodes of the controller card and the hardware
// behind them, kept in a state directory so that the shelf outlives the
// programs that use it. No part of the simulator includes this header.
//
// The preload library routes the product's calls on the node paths here
// (through the drivers' file operations, driver/driver.h); the `shelfsim`
// tool and the tests use the same classes to inspect and change the shelf.
// Nothing on the path of a node access allocates on the heap, so the
// console's own allocation figures stay meaningful when it runs here.
#ifndef SHELFSIM_SHELFSIM_H
#define SHELFSIM_SHELFSIM_H

#include "core/bytes.h"
#include "core/crc32.h"
#include "core/device.h"
#include "core/faults.h"
#include "core/nodes.h"
#include "core/numbers.h"
#include "core/real.h"
#include "core/shelf.h"
#include "core/state_dir.h"
#include "core/state_file.h"
#include "core/trace.h"
#include "device_rows.h"

#endif
