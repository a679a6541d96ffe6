#pragma once
// The call stack of one thread of this process as text, one line per frame:
//
//    0# 0x000055d0c6a1b2c4 qs::Worker::run() in Quillstone-Core
//
// frame number (right-aligned in 2), "# ", the instruction address (16 hex digits), the function
// name when the debug information of the module holding the address names it, and " in " with
// that module's file name. Names come from the executable's own debug information (DWARF); a
// stripped executable gives one WARNING "Symbols file {} not found" per call and lines with
// addresses and module names only.
//
// Tracing another thread interrupts it with a real-time signal (SIGRTMIN + 4, reserved for this)
// and has its handler record the stack; that thread must not block the signal. Traces are
// serialised inside; each waits at most two seconds for the traced thread.

#include <cstddef>
#include <cstdint>
#include <string>

namespace qs {

// Trace of the thread with this operating-system id (gettid), skipping the given number of
// innermost frames; numbering starts at 0 after the skipped ones. For the calling thread frame 0
// is stack_trace itself. Empty when the thread is not one of this process (or has ended), does
// not answer, or has fewer frames than the skip count.
std::string stack_trace(uintmax_t threadId, size_t skip);

// Trace of the calling thread, starting at the caller of stack_trace (this function).
std::string currentStackTrace();

} // namespace qs
