#pragma once
// The exception of a failed request to S3 storage: a reply that is no success (its status and the
// <Code>/<Message> of S3's XML error body), or a failure result of the S3 SDK adaptor. It is a
// qs::http::HttpError, so callers that only tell HTTP failures apart need nothing more; what()
// gives the full description. Thrown through BOOST_THROW_EXCEPTION, so Boost.Exception
// information (the throw location) comes with it. A value type; copies keep every field.

#include "http/HttpError.h"

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace qs::amazons3client {

class S3Error : public http::HttpError {
public:
    // From a reply: the context, then ". HTTP status N" unless the status is 200, then
    // ". (Code) Message" when the body carries an S3 error message.
    S3Error(const http::reply& response, const std::string& context);
    // From an SDK adaptor result: "context: (ExceptionName) ExceptionMessage"; missing members
    // read as empty texts.
    S3Error(const nlohmann::json& result, const std::string& context);
    S3Error(const S3Error&) = default;
    ~S3Error() override;

    const char* what() const noexcept override { return text_.c_str(); }
    // S3's error message and code (the SDK's exception name for SDK failures); empty when unknown.
    const std::string& message() const { return message_; }
    const std::string& code() const { return code_; }
    // A passing answer of the storage (500, 502, 503, 504, "SlowDown", "InternalError",
    // "ServiceUnavailable", "RequestTimeout"): the same request may well succeed a moment later.
    bool isTransient() const;
    static bool isTransientStatus(int status);

private:
    std::string message_;
    std::string text_;
    std::string code_;
};

} // namespace qs::amazons3client
