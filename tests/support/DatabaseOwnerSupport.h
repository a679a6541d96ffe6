#pragma once
// The state database's owner in test programs that link no cloud layer (whose wiring installs the
// account's): the core test program's wiring, and a fixed owner for the life of a fixture. Header
// only.

#include "core/DAOService.h"
#include "core/EndpointsManager.h"

#include <utility>

namespace qs::test {

// The core test program's wiring: the database belongs to the run's user name and API key, on no
// known device (device 0), as a program would see it before its account names a device.
inline void wireCoreTestLayer() {
    db::setDatabaseOwnerSource([] {
        const EndpointsInfo endpoints = currentEndpointsInfo();
        return db::DatabaseOwner{endpoints.userName, endpoints.apiKey, 0};
    });
}

// Installs a fixed owner while it lives and puts back the source it replaced.
class ScopedDatabaseOwner {
public:
    explicit ScopedDatabaseOwner(db::DatabaseOwner owner)
        : previous_(db::setDatabaseOwnerSource([owner = std::move(owner)] { return owner; })) {}
    ~ScopedDatabaseOwner() { db::setDatabaseOwnerSource(std::move(previous_)); }
    ScopedDatabaseOwner(const ScopedDatabaseOwner&) = delete;
    ScopedDatabaseOwner& operator=(const ScopedDatabaseOwner&) = delete;

private:
    db::DatabaseOwnerSource previous_;
};

} // namespace qs::test
