#pragma once
// What the local-server layer hands the layers below it: the backup process (Dispatcher) learns
// how to start and stop the local server. Wires the daemon, transfer and cloud layers first: the
// engine's main calls this one function, and so does every test program or helper that links this
// layer. Calling it again does nothing; call it before the first job pointer is made.

namespace qs {

void wireLocalRestLayer();

} // namespace qs
