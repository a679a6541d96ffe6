#pragma once
// Set-up shared by the built-in suites: the settings back at their defaults, a state database in
// memory, files of random bytes. Header only.

#include "cloud/AccountInfo.h"
#include "core/SettingsManager.h"

#include <boost/filesystem/path.hpp>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace qs::selfcheck {

// No run arguments and nothing set: every setting at its default.
inline void defaultSettings() {
    const char* argv[] = {"selfcheck"};
    svc<SettingsManager>()->clear();
    svc<SettingsManager>()->fillRunArgs(1, argv);
}

// Default settings, with the state database of device 1 of a self-check account kept in memory.
inline void memoryStateDatabase() {
    defaultSettings();
    svc<SettingsManager>()->setRunArg("PersistentCache", "No");
    svc<SettingsManager>()->setRunArg("Username", "selfcheck@tests.quillstone.example");
    svc<AccountInfo>()->setDeviceId(1);
}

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
