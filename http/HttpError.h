#pragma once
// The two exceptions of the HTTP layer that the whole engine shares.
//
// HttpError carries a reply that the caller must not take as success (the REST layer throws it for
// error statuses and may add the service's extra error text as `detail`).
//
// BreakExecution aborts a running transfer: a body source, a response sink or an interruption
// check throws it, and execute() passes it on at once, never retrying. It is thrown directly and
// also wrapped for Boost.Exception (boost::wrapexcept) so that error information can be attached;
// catch it by this type either way.

#include "http/HttpMessage.h"

#include <boost/exception/error_info.hpp>

#include <stdexcept>
#include <string>

namespace qs::http {

// Tag of the error info (true) that marks an exception of a failed socket step: the connection
// broke or timed out, as opposed to a failure of the request itself. Read it with
// boost::get_error_info<socket_disconnected_info>.
struct socket_disconnected;
using socket_disconnected_info = boost::error_info<socket_disconnected, bool>;
// Tag of the error info (true) that marks a time-out of the low-speed rule (LowSpeedBytes over
// LowSpeedSeconds) rather than of a single step's time limit.
struct low_speed;
using low_speed_info = boost::error_info<low_speed, bool>;

class HttpError : public std::runtime_error {
public:
    HttpError(const reply& response, const std::string& message);
    HttpError(const HttpError&) = default;
    ~HttpError() override;

    const reply& response() const { return response_; }
    const std::string& detail() const { return detail_; }
    void setDetail(const std::string& detail) { detail_ = detail; }

private:
    reply response_;
    std::string detail_;
};

class BreakExecution : public std::runtime_error {
public:
    // An empty `detail` takes the message. What `flag` means is up to the thrower (the job-file
    // error report sets it for reports of level INFO).
    BreakExecution(const std::string& message, const std::string& detail, bool flag);
    BreakExecution(const BreakExecution&) = default;
    ~BreakExecution() override;

    const std::string& detail() const { return detail_; }
    bool flag() const { return flag_; }

private:
    std::string detail_;
    bool flag_;
};

} // namespace qs::http
