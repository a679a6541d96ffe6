/*
 * Builds the exception for failed storage requests from either an HTTP reply or an SDK result, and
 * judges whether a retry makes sense. Both constructors reduce their source to a code and a
 * message and compose the full text from them. The retry decision then needs only the status and
 * the code.
 */
#include "cloud/S3Error.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qs::amazons3client {

namespace {

// The text between the last opening and the last closing tag; empty unless both occur in order.
std::string lastElementText(const std::string& body, const std::string& name) {
    const std::string open = "<" + name + ">";
    const std::string close = "</" + name + ">";
    const auto begin = body.rfind(open);
    const auto end = body.rfind(close);
    // The last test also guards the unsigned subtraction below. For "<Code>SlowDown</Code>" begin
    // is 0 and end is 14, which leaves 14 - 0 - 6 = 8 characters.
    if (begin == std::string::npos || end == std::string::npos || end < begin + open.size()) {
        return {};
    }
    return body.substr(begin + open.size(), end - begin - open.size());
}

std::string textMember(const nlohmann::json& result, const char* name) {
    if (!result.is_object()) {
        return {};
    }
    const auto found = result.find(name);
    return found != result.end() && found->is_string() ? found->get<std::string>() : std::string();
}

} // namespace

S3Error::S3Error(const http::reply& response, const std::string& context)
    : http::HttpError(response, context),
      message_(lastElementText(response.body, "Message")),
      text_(context),
      code_(lastElementText(response.body, "Code")) {
    if (response.status != 200) {
        text_ += fmt::format(". HTTP status {}", response.status);
    }
    // A code that comes without a message stays out of the text, but code() still returns it.
    if (!message_.empty()) {
        text_ += fmt::format(". ({}) {}", code_, message_);
    }
}

S3Error::S3Error(const nlohmann::json& result, const std::string& context)
    : http::HttpError(http::reply{}, context),
      message_(textMember(result, "ExceptionMessage")),
      code_(textMember(result, "ExceptionName")) {
    // Composed in the body because text_ is declared before code_, so an initialiser would read
    // code_ before it is constructed.
    text_ = fmt::format("{}: ({}) {}", context, code_, message_);
}

S3Error::~S3Error() = default;

bool S3Error::isTransientStatus(int status) {
    return status == 500 || status == 502 || status == 503 || status == 504;
}

// The code counts as well as the status, since S3 can report an error inside a 200 reply.
bool S3Error::isTransient() const {
    return isTransientStatus(response().status) || code_ == "SlowDown" || code_ == "InternalError" ||
           code_ == "ServiceUnavailable" || code_ == "RequestTimeout";
}

} // namespace qs::amazons3client
