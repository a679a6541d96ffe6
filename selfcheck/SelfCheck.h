#pragma once
// The runner of the engine's built-in self-check suites ("cli unittest"). The suites are one
// Boost.Test module whose cases register themselves during static initialisation of the engine
// program (they are linked into Quillstone-Core only, never into a library that tests link).
//
// runUnitTests makes a new private scratch folder "UT_XXXXXX" with mkdtemp (under the system
// temporary folder, else under the folder the run started in), makes it the working folder and
// the default application root, runs the Boost.Test main over the registered cases with the given options,
// puts the working folder back, removes the scratch folder and ends the process at once with the
// Boost.Test result code (standard output and error flushed first). It returns only when no
// scratch folder could be made: then it prints why and returns 1.
//
// Call it once, on the main thread, before any other thread of the engine starts.

namespace qs {

// argc/argv as Boost.Test expects them: argv[0] stands where the program name would.
int runUnitTests(int argc, char* argv[]);

} // namespace qs
