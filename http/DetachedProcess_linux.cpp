/*
 * Merges the environment and builds the argument list, then launches the program through a
 * short-lived intermediate process. The pointer arrays borrow from local strings, which therefore
 * have to stay unchanged until both forks are done.
 */
#include "http/DetachedProcess.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

extern char** environ;

namespace qs::http {

void startDetached(Path_cref program, const std::vector<std::string>& arguments,
                   const std::vector<std::pair<std::string, std::string>>& environment) {
    // Everything the child needs is built before fork: after it only async-signal-safe calls run.
    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        const std::string variable(*entry);
        const std::string name = variable.substr(0, variable.find('='));
        // An inherited variable that `environment` also names is dropped, so the child never sees
        // both: inherited "A=1" with the pair (A, 2) leaves only "A=2".
        bool replaced = false;
        for (const auto& extra : environment) {
            replaced = replaced || extra.first == name;
        }
        if (!replaced) {
            variables.push_back(variable);
        }
    }
    for (const auto& [name, value] : environment) {
        variables.push_back(name + "=" + value);
    }
    const std::string path = program.string();
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    // Filled only after the last push_back to `variables`, whose growth could move the strings and
    // leave these pointers dangling.
    std::vector<char*> envp;
    for (auto& variable : variables) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);

    // Fork twice so that the program is adopted by init and never becomes our zombie.
    const pid_t child = fork();
    if (child < 0) {
        throw std::system_error(errno, std::generic_category(), "Can't start " + path);
    }
    if (child == 0) {
        if (fork() == 0) {
            execve(argv[0], argv.data(), envp.data());
        }
        // _exit, unlike exit, skips the atexit handlers and stdio buffers copied from the engine.
        _exit(0);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

} // namespace qs::http
