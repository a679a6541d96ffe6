#include "core/ProcessState.h"

#include "core/Signals.h"
#include "utils/ErrorInfo.h"
#include "utils/LogEntry.h"

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/enable_error_info.hpp>
#include <boost/exception/info.hpp>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <signal.h>
#include <unistd.h>

namespace qs::platform {

std::atomic<bool> shuttingDown{false};
std::atomic<bool> fatalErrorPending{false};

std::string ThreadId::toString() const {
    return fmt::format("{:#018x}", id_);
}

ThreadId currentThreadId() {
    return ThreadId(static_cast<uint64_t>(::gettid()));
}

namespace {

// The state letter of /proc/<pid>/stat; it follows the command name, which is in parentheses
// and may itself hold blanks and parentheses.
char processState(int pid) {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string content;
    std::getline(stat, content);
    const size_t close = content.rfind(')');
    if (close == std::string::npos || close + 2 >= content.size()) {
        return '?';
    }
    return content[close + 2];
}

} // namespace

bool isProcessAlive(int pid) {
    if (pid == 0) {
        return true;
    }
    if (pid < 0 || ::kill(pid, 0) != 0) {
        return false;
    }
    return processState(pid) != 'Z';
}

void exitApplication(int status) {
    try {
        applicationShutdownSignal(false);
    } catch (...) {
        std::cerr << "Exception when application shutdown: " << boost::current_exception_diagnostic_information(true)
                  << std::endl;
    }
    // _exit skips the stdio buffers; what a command printed must still reach its reader.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(status);
}

void handleThreadProcFailure(const char* function, const char* file) {
    bool standard = false;
    try {
        throw;
    } catch (const std::exception&) {
        standard = true;
    } catch (...) {
    }
    if (!standard) {
        if (shuttingDown) {
            return;
        }
        QS_LOG_ERROR("Error in thread proc {}: [{}]", file, function);
        throw;
    }
    fatalErrorPending = true;
    if (shuttingDown) {
        return;
    }
    try {
        throw;
    } catch (boost::exception& error) {
        error << thread_proc_info(function) << thread_proc_file_info(Path(file));
        throw;
    } catch (const std::exception& error) {
        // A plain standard exception cannot carry error info: pass its text on in one that can.
        throw boost::enable_error_info(std::runtime_error(error.what()))
            << thread_proc_info(function) << thread_proc_file_info(Path(file));
    }
}

} // namespace qs::platform
