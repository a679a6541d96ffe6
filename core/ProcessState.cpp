/*
 * Keeps the process-wide shutdown and failure flags, runs the planned exit and decides what
 * becomes of an exception caught in a thread body. exitApplication doesn't set shuttingDown
 * itself, and handleThreadProcFailure only reads it to choose between a quiet return and throwing
 * on.
 */
#include "core/ProcessState.h"

#include "core/Signals.h"
#include "utils/ErrorInfo.h"
#include "utils/LogEntry.h"

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/enable_error_info.hpp>
#include <boost/exception/info.hpp>

#include <cerrno>
#include <cstdio>
#include <iostream>

namespace qs::platform {

std::atomic<bool> shuttingDown{false};
std::atomic<bool> fatalErrorPending{false};

std::string ThreadId::toString() const {
    // The width of 18 counts the "0x": id 255 becomes 0x00000000000000ff.
    return fmt::format("{:#018x}", id_);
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
    exitImmediately(status);
}

void handleThreadProcFailure(const char* function, const char* file) {
    bool standard = false;
    try {
        // Throwing the exception in flight again is how its type is found; with none in flight
        // this would terminate the process.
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
        // The boost handler must come first: an exception derived from both bases keeps its own
        // type there, while the second handler passes on only the text.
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
