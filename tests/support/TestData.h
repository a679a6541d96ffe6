#pragma once
// Generated content and records for tests, and quoting for handing test files to command-line tools.

#include "core/CFSObject.h"
#include "utils/Types.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace qs::test {

// size pseudo-random bytes, the same for the same seed.
std::string randomBytes(std::size_t size, unsigned seed = 1);

// size pseudo-random bytes made eight at a time (xorshift): for contents of hundreds of MiB; the
// same for the same seed.
std::string fastRandomBytes(std::size_t size, uint64_t seed = 1);

// size pseudo-random letters of a small alphabet: text that compresses, the same for the same seed.
std::string looseText(std::size_t size, unsigned seed);

// The time point that many seconds after 1970.
inline TimePoint at(int64_t seconds) {
    return TimePoint(std::chrono::seconds(seconds));
}

// A cloud object record with the fields the cache keys on; size 0 unless set afterwards.
CFSObject objectRecord(CfsId id, CfsId parent, int type, int state, const std::string& trunkPath, Path_cref localPath,
                       TimePoint uploaded);

// The path in single quotes, safe to put into a shell command line.
std::string shellQuote(Path_cref path);

} // namespace qs::test
