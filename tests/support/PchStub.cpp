// Compiled once so that the test executables can share its precompiled header.
