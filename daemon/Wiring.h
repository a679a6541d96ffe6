#pragma once
// What the daemon layer hands the layers below it: every job pointer counts on its configuration
// (connectJobHolderCounting). Wires the transfer and cloud layers first, so a program that links
// up to this layer calls this alone.
//
// Called once at start, before the first job pointer is made, by the engine's main and by every
// test program or helper that links this layer; calling it again does nothing.

namespace qs {

void wireDaemonLayer();

} // namespace qs
