/*
 * Fills the two exceptions: an HttpError starts with an empty detail, while a BreakExecution given
 * none repeats its message there.
 */
#include "http/HttpError.h"

namespace qs::http {

HttpError::HttpError(const reply& response, const std::string& message)
    : std::runtime_error(message), response_(response) {}

HttpError::~HttpError() = default;

BreakExecution::BreakExecution(const std::string& message, const std::string& detail, bool flag)
    : std::runtime_error(message), detail_(detail.empty() ? message : detail), flag_(flag) {}

BreakExecution::~BreakExecution() = default;

} // namespace qs::http
