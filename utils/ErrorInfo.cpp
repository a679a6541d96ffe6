/*
 * Turns exceptions into text by rethrowing them and letting the catch clauses sort them, and makes
 * error codes with free-form messages. A stored exception is rethrown first, so it becomes the
 * current one and takes the same path as a handled one. The codes draw on one mutex-guarded table
 * of categories.
 */
#include "utils/ErrorInfo.h"

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/exception/info.hpp>

#include <map>
#include <memory>
#include <mutex>

namespace qs {

std::string currentExceptionInfo() {
    try {
        // With no exception being handled, this rethrow ends the process through std::terminate.
        throw;
    } catch (const boost::exception& error) {
        std::string text;
        // boost::exception does not derive from std::exception, so what() is reached by a
        // cross-cast; a type without that base adds no text here.
        if (const auto* standard = dynamic_cast<const std::exception*>(&error)) {
            text += standard->what();
        }
        if (const std::string* trace = boost::get_error_info<stacktrace_info>(error)) {
            if (!text.empty()) {
                text += ". ";
            }
            if (const char* const* function = boost::get_error_info<boost::throw_function>(error)) {
                text += " assert in: ";
                text += *function;
            }
            text += "stacktrace: ";
            text += *trace;
        }
        return text;
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "Unknown exception type";
    }
}

std::string exceptionInfo(const boost::exception_ptr& error) {
    try {
        boost::rethrow_exception(error);
    } catch (...) {
        return currentExceptionInfo();
    }
}

namespace {

class CustomCategory : public std::error_category {
public:
    explicit CustomCategory(std::string message) : message_(std::move(message)) {}
    const char* name() const noexcept override { return "custom"; }
    std::string message(int) const override { return message_; }

private:
    std::string message_;
};

} // namespace

std::error_code custom_error_code(string_cref message, int value) {
    // One category per distinct message, kept for the life of the process: error codes refer to
    // their category by address and read its message long after they were made.
    static std::mutex mutex;
    // Allocated and never deleted, so codes stay readable even while static objects are being
    // destroyed at exit.
    static auto* categories = new std::map<std::string, std::unique_ptr<CustomCategory>>();
    std::lock_guard lock(mutex);
    auto& category = (*categories)[message];
    if (!category) {
        category = std::make_unique<CustomCategory>(message);
    }
    return {value, *category};
}

} // namespace qs
