#pragma once
// The engine's local REST API as its own clients reach it: they read the run's session from the
// file "webUISession" in the engine's variable folder and send it, as it stands, as the
// "Authorization" header of every request (no scheme word in front).

#include "tests/support/FakeCloud.h"
#include "utils/Types.h"

#include <string>

namespace qs::test {

// The session text of the engine whose variable folder this is; throws std::runtime_error when
// the file is missing or does not hold a session.
std::string readSession(const Path& varDir);

// {"Authorization", session} followed by the extra headers.
HeaderList withSession(const Path& varDir, const HeaderList& extra = {});

} // namespace qs::test
