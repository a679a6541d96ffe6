/*
 * Builds repeatable test contents, shell-quoted paths and object records; no state is kept between
 * calls, so the same arguments give the same result.
 */
#include "tests/support/TestData.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace qs::test {

std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 engine(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string data(size, '\0');
    for (auto& c : data)
        c = static_cast<char>(byte(engine));
    return data;
}

std::string fastRandomBytes(std::size_t size, uint64_t seed) {
    // The + 1 makes seed 0 start at state 1; from state 0 the shifts would yield only zeros.
    uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1;
    std::string data(size, '\0');
    for (std::size_t at = 0; at < size; at += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(data.data() + at, &state, std::min<std::size_t>(8, size - at));
    }
    return data;
}

std::string looseText(std::size_t size, unsigned seed) {
    std::string text = randomBytes(size, seed);
    for (auto& c : text) {
        // Without the unsigned cast a negative char would give a negative remainder and fall below
        // 'a'; byte 200 gives 8, so 'i'.
        c = static_cast<char>('a' + static_cast<unsigned char>(c) % 16);
    }
    return text;
}

std::string shellQuote(Path_cref path) {
    std::string quoted = "'";
    for (char c : path.string()) {
        // Nothing can be escaped within single quotes, so they are closed around an escaped quote:
        // it's becomes 'it'\''s'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

CFSObject objectRecord(CfsId id, CfsId parent, int type, int state, const std::string& trunkPath, Path_cref localPath,
                       TimePoint uploaded) {
    CFSObject o;
    o.setId(id);
    o.setParentId(parent);
    o.setType(type);
    o.setState(state);
    o.setTrunkPath(trunkPath);
    o.setLocalPath(localPath);
    o.setUploaded(uploaded);
    return o;
}

} // namespace qs::test
