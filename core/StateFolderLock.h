#pragma once
// One engine per state folder: the engine (and a command that opens the state database) holds an
// exclusive lock on a file in the variable folder for the life of the process; the supervisor
// holds one of its own beside it. A second process that wants the same lock is told at once who
// holds it, before it has touched anything.

#include "utils/Types.h"

#include <stdexcept>
#include <string>

namespace qs::platform {

// Another process holds the lock; what() is the text for the user.
class StateFolderInUse : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class StateLockKind { Engine, Supervisor };

// Takes the lock of `kind` on `varDir` (created when missing) for the rest of the process; a lock
// this process already holds is kept. Throws StateFolderInUse when another process holds it, and
// std::runtime_error when the lock file can't be opened.
void lockStateFolder(const Path& varDir, StateLockKind kind = StateLockKind::Engine);
// Throws what lockStateFolder would when another process holds the lock of `kind` on `varDir`;
// holds nothing afterwards (a lock it could take is let go at once). A supervisor asks this of
// the engine's lock before it starts a child that would only be refused.
void requireStateFolderFree(const Path& varDir, StateLockKind kind = StateLockKind::Engine);

} // namespace qs::platform
