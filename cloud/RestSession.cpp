#include "cloud/RestSession.h"

namespace qs::rest {

namespace {

// Never destroyed: threads may still ask for the session while the process ends.
struct SessionState {
    std::recursive_mutex mutex;
    UUID session;
};

SessionState& state() {
    static auto* instance = new SessionState;
    return *instance;
}

} // namespace

void setSession(const UUID& session) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.session = session.str().empty() ? UUID() : session;
}

UUID currentSession() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.session;
}

std::recursive_mutex& sessionMutex() {
    return state().mutex;
}

} // namespace qs::rest
