#pragma once
// Error-info tags that decorate thrown exceptions, the one-line text of the exception being
// handled, and error codes that carry a free-form message.

#include "utils/Types.h"

#include <boost/exception/error_info.hpp>
#include <boost/exception_ptr.hpp>

#include <string>
#include <system_error>

namespace qs {

// The file that a failing operation worked on.
using path_info = boost::error_info<struct tag_path_info, Path>;
// A stack trace (attached by the watchdog to the exception it raises for a stuck thread).
using stacktrace_info = boost::error_info<struct tag_stacktrace_info, std::string>;
// The function in which a caught exception was annotated before it was passed on, and its file.
using thread_proc_info = boost::error_info<struct tag_thread_proc_info, std::string>;
using thread_proc_file_info = boost::error_info<struct tag_thread_proc_file_info, Path>;

// One line describing the exception being handled; call only inside a catch block. Never throws.
std::string currentExceptionInfo();
// The same text for a stored exception.
std::string exceptionInfo(const boost::exception_ptr& error);

// An error code in a category named "custom" whose message is the given text, whatever the value.
std::error_code custom_error_code(string_cref message, int value);

} // namespace qs
