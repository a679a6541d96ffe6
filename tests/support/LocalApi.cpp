/*
 * Reads the engine's session file and puts its text into request headers.
 */
#include "tests/support/LocalApi.h"

#include "tests/support/TestSupport.h"

#include <boost/filesystem/operations.hpp>

#include <stdexcept>

namespace qs::test {

std::string readSession(const Path& varDir) {
    const Path file = varDir / "webUISession";
    if (!boost::filesystem::exists(file)) {
        throw std::runtime_error("No session file " + file.string());
    }
    const std::string session = readFile(file);
    // Only the length is checked, so a line end after the session would be refused as well.
    if (session.size() != 36) {
        throw std::runtime_error("No session in " + file.string() + ": '" + session + "'");
    }
    return session;
}

HeaderList withSession(const Path& varDir, const HeaderList& extra) {
    HeaderList headers{{"Authorization", readSession(varDir)}};
    // An "Authorization" among the extras is added, not substituted.
    headers.insert(headers.end(), extra.begin(), extra.end());
    return headers;
}

} // namespace qs::test
