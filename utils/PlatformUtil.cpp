#include "utils/PlatformUtil.h"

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

ProductInfo getProductInfo() {
    ProductInfo info;
    const ProductInfo names = detail::readProductNames();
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

std::optional<SystemInfo> getSystemInfo() {
    static std::optional<SystemInfo> cache;
    std::lock_guard lock(cacheMutex());
    if (!cache) {
        cache = detail::readSystemInfo();
    }
    return cache;
}

} // namespace qs::platform
