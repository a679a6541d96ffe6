/*
 * Runs the hook through the engine's process launcher and waits for it, turning a system error
 * from either step into -1, which webAuthCheck answers with 401.
 */
#include "localrest/WebAuth.h"

#include "core/ProcessLauncher.h"

#include <system_error>

namespace qs::http {

int runWebAuthHook(Path_cref hook, const std::map<std::string, std::string>& variables) {
    SpawnRequest request;
    request.program = hook;
    request.environment = environmentWith(variables);
    request.userMask = false;
    try {
        return waitForExit(spawnProcess(request, "Can't start " + hook.string()));
    } catch (const std::system_error&) {
        return -1;
    }
}

} // namespace qs::http
