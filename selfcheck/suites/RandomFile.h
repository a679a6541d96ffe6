#pragma once
// Files of random bytes for the stream suites. Header only.

#include <boost/filesystem/path.hpp>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace qs::selfcheck {

// Writes `size` bytes of std::rand() to a new file at `path`; the suite seeds the generator.
inline void writeRandomFile(const boost::filesystem::path& path, int size) {
    std::ofstream file(path.string(), std::ios::out | std::ios::binary);
    if (!file) {
        throw std::runtime_error("Can't create the random file " + path.string());
    }
    for (int i = 0; i < size; ++i) {
        const char byte = static_cast<char>(std::rand() & 0xff);
        file.write(&byte, 1);
        if (!file) {
            throw std::runtime_error("Can't write the random file " + path.string());
        }
    }
}

} // namespace qs::selfcheck
