#pragma once
// The process-wide session of the cloud REST API: the session GUID that every request carries in
// session mode, and the recursive mutex that serialises log-ins. The log-in itself (getSession,
// auth, authPX) lives in cloud/RestLogin.h; the value sits apart so that services that never log
// in (logout of qs::ClientInfo) can clear it.
//
// Threads: every function may be called from any thread. setSession and currentSession take the
// session mutex; it is recursive, so a thread that holds it (a log-in in progress) does not block.

#include "utils/UUID.h"

#include <mutex>

namespace qs::rest {

// Makes the GUID the current session; the nil UUID forgets it, so the next getSession logs in.
// Logs nothing.
void setSession(const UUID& session);
// The current session; nil before the first log-in and after logout.
UUID currentSession();
// Held by getSession for the whole of a log-in.
std::recursive_mutex& sessionMutex();

} // namespace qs::rest
