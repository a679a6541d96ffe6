#pragma once
// What the transfer layer hands the layers below it: the cloud object source creates its cloud
// folders through uploaders. Wires the cloud layer first, so a program that links up to this layer
// calls this alone.
//
// Called once at start by the engine's main and by every test program or helper that links this
// layer; calling it again does nothing.

namespace qs {

void wireTransferLayer();

} // namespace qs
