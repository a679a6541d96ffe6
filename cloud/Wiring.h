#pragma once
// What the cloud layer hands the layers below it: the state database learns its owner (user name,
// API key and device of the logged-in account) from here.
//
// Nothing is installed before main runs: the engine's main wires every layer once at start, and so
// does every test program or helper that links this layer. Calling it again does nothing; any
// thread, though before other threads use the database.

namespace qs {

void wireCloudLayer();

} // namespace qs
