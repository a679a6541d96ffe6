/*
 * Keeps one refusal text for the whole process behind a mutex; createLastError() overwrites it and
 * getLastErrorLog() returns a copy.
 */
#include "fswatch/WatchErrors.h"

#include <mutex>

namespace efsw::Errors {

namespace {

std::mutex lastErrorMutex;
std::string lastErrorText;

} // namespace

std::string Log::getLastErrorLog() {
    std::lock_guard lock(lastErrorMutex);
    return lastErrorText;
}

Error Log::createLastError(Error error, const std::string& text) {
    std::lock_guard lock(lastErrorMutex);
    lastErrorText = text;
    return error;
}

} // namespace efsw::Errors
