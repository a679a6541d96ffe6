#pragma once
// What the local-server layer hands the layers below it: the file history learns whether the
// local server exists (installed here, once), and the backup process (Dispatcher) is made with the
// server's start and stop (localServerHooks). Wires the daemon, transfer and cloud layers first:
// the engine's main calls this one function, and so does every test program or helper that links
// this layer. Calling it again does nothing.

#include "daemon/Dispatcher.h"

namespace qs {

void wireLocalRestLayer();

// How the backup process starts the local server (first use creates it, and it prints its port)
// and stops it; for the Dispatcher's constructor.
Dispatcher::LocalServerHooks localServerHooks();

} // namespace qs
