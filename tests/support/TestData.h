#pragma once
// Generated content for tests, and quoting for handing test files to command-line tools.

#include "utils/Types.h"

#include <cstddef>
#include <string>

namespace qs::test {

// size pseudo-random bytes, the same for the same seed.
std::string randomBytes(std::size_t size, unsigned seed = 1);

// The path in single quotes, safe to put into a shell command line.
std::string shellQuote(Path_cref path);

} // namespace qs::test
