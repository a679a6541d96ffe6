/*
 * Answers questions about the running process and its machine from what the detail functions read,
 * adding defaults, caching and locking. The digest and the system description have separate
 * mutexes, so hashing a large executable does not hold up system queries. Network interfaces and
 * the host name pass straight through. A digest store has to be named before the first digest is
 * asked for, or it goes unused.
 */
#include "utils/PlatformUtil.h"

#include "utils/HashInterface.h"
#include "utils/PlatformUtilPlatform.h"

#include <boost/assert.hpp>

#include <mutex>

namespace qs::platform {

namespace {

std::mutex& cacheMutex() {
    static std::mutex mutex;
    return mutex;
}

} // namespace

Path getCurrentProcessExecutableName() {
    static const Path binaryName = detail::readExecutablePath();
    BOOST_ASSERT(!binaryName.empty());
    return binaryName;
}

uint32_t currentProcessId() {
    return detail::processId();
}

BuildInfo getBuildInfo() {
    return BuildInfo{QS_VERSION, QS_BUILD_TAG, QS_BUILD_TAG_SUFFIX, QS_GIT_COMMIT};
}

ProductInfo getProductInfo() {
    ProductInfo info;
    const ProductInfo names = detail::readProductNames();
    // An empty name is skipped, since copying it would erase the default that info starts with.
    if (!names.internalName.empty()) {
        info.internalName = names.internalName;
    }
    if (!names.productName.empty()) {
        info.productName = names.productName;
    }
    if (!names.originalFilename.empty()) {
        info.originalFilename = names.originalFilename;
    }
    return info;
}

namespace {

struct ExecutableHash {
    std::mutex mutex;
    // Filled once; a failed digest leaves it empty so that the next call tries again.
    std::string digest;
    Path store;
};

ExecutableHash& executableHash() {
    static ExecutableHash state;
    return state;
}

} // namespace

void keepExecutableHashIn(const Path& store) {
    ExecutableHash& state = executableHash();
    std::lock_guard lock(state.mutex);
    state.store = store;
}

std::string getExecutableHash() {
    ExecutableHash& state = executableHash();
    // Held through the hashing, so callers arriving meanwhile wait and then find the digest
    // instead of reading the file again.
    std::lock_guard lock(state.mutex);
    if (!state.digest.empty()) {
        return state.digest;
    }
    const Path executable = getCurrentProcessExecutableName();
    state.digest = state.store.empty()
                       ? crypto::HashInterface::hashFile("SHA1", executable, 0, 0).toHexString()
                       : detail::sha1KeptIn(executable, state.store);
    return state.digest;
}

std::optional<SystemInfo> getSystemInfo() {
    static std::optional<SystemInfo> cache;
    std::lock_guard lock(cacheMutex());
    if (!cache) {
        cache = detail::readSystemInfo();
    }
    // The returned copy is made before the lock is released.
    return cache;
}

std::vector<NetworkInterface> getNetworkInterfaces() {
    return detail::readNetworkInterfaces();
}

std::optional<std::string> getHostName() {
    return detail::readHostName();
}

} // namespace qs::platform
