#pragma once
// What the daemon layer hands the layers below it: nothing of its own (a job pointer counts on its
// configuration through the job itself). Wires the transfer and cloud layers first, so a program
// that links up to this layer calls this alone.
//
// Called once at start by the engine's main and by every test program or helper that links this
// layer; calling it again does nothing.
//
// requireWiring is the engine's check at start (the backup process and the command line call it
// before they run anything): what the lower layers call upward has no fallback, so a program that
// forgot a wiring call fails there with a sentence naming the call, not later and differently.

#include <string>
#include <vector>

namespace qs {

void wireDaemonLayer();

// What the engine's start needs and no wiring installed, one sentence each naming the call that
// installs it; empty when the program is wired. Any thread.
std::vector<std::string> missingWiring();
// Throws std::logic_error "The engine is not wired: <missingWiring, joined by "; ">" when
// something is missing.
void requireWiring();

} // namespace qs
