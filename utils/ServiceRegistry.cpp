#include "utils/ServiceRegistry.h"

#include <mutex>
#include <utility>
#include <vector>

namespace qs {

namespace {

enum class Phase { Running, Stopping, Releasing };

struct Registry {
    std::mutex mutex;
    Phase phase = Phase::Running;
    std::vector<ServiceRegistry::Stopper> stoppers;
    std::vector<ServiceRegistry::Release> releases;
};

// Never destroyed: the handles that use it are destroyed among the static objects, in an order
// nobody controls.
Registry& registry() {
    static Registry* const instance = new Registry;
    return *instance;
}

template <typename Function>
Function popNewest(std::vector<Function>& functions) {
    Function newest = std::move(functions.back());
    functions.pop_back();
    return newest;
}

// Stopping and releasing run during process exit, where nothing may escape.
void runQuietly(const std::function<void()>& function) {
    try {
        function();
    } catch (...) {
    }
}

} // namespace

void ServiceRegistry::addStopper(Stopper stopper) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.stoppers.push_back(std::move(stopper));
}

bool ServiceRegistry::addService(Release release) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.phase == Phase::Releasing) {
        return false;
    }
    r.releases.push_back(std::move(release));
    return true;
}

bool ServiceRegistry::creating() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.phase != Phase::Releasing;
}

void ServiceRegistry::shutdown() {
    Registry& r = registry();
    {
        std::lock_guard lock(r.mutex);
        if (r.phase != Phase::Running) {
            return;
        }
        r.phase = Phase::Stopping;
    }
    for (;;) {
        Stopper stopper;
        {
            std::lock_guard lock(r.mutex);
            if (r.stoppers.empty()) {
                r.phase = Phase::Releasing;
                break;
            }
            stopper = popNewest(r.stoppers);
        }
        runQuietly(stopper);
    }
    // A factory that was running when the release began may still add its stopper.
    for (;;) {
        std::function<void()> next;
        {
            std::lock_guard lock(r.mutex);
            if (!r.stoppers.empty()) {
                next = popNewest(r.stoppers);
            } else if (!r.releases.empty()) {
                next = popNewest(r.releases);
            } else {
                return;
            }
        }
        runQuietly(next);
    }
}

} // namespace qs
