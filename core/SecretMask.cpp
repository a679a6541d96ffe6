#include "core/SecretMask.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace qs::logs {

namespace {

std::string toLower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// The partner log-in passes its one-time authorization code and state as URL or form parameters;
// as JSON members these names mean something else and stay readable.
bool isAuthorizationCodeParameter(const std::string& name) {
    const std::string lower = toLower(name);
    return lower == "code" || lower == "state";
}

// Characters of a header name, a query parameter name or a form field name.
bool isNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Index of the quote that closes the JSON string whose opening quote is at open; npos when the
// text ends first.
size_t jsonStringEnd(std::string_view text, size_t open) {
    for (size_t i = open + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            return i;
        }
    }
    return std::string_view::npos;
}

size_t skipBlanks(std::string_view text, size_t i) {
    while (i < text.size() && isBlank(text[i])) {
        ++i;
    }
    return i;
}

class Masker {
public:
    explicit Masker(std::string_view text) : text_(text) { out_.reserve(text.size()); }

    std::string run() {
        bool lineStart = true;
        while (i_ < text_.size()) {
            if (lineStart && maskHeaderLine()) {
                lineStart = false;
                continue;
            }
            lineStart = false;
            const char c = text_[i_];
            if (c == '\n') {
                lineStart = true;
            } else if (c == '"' && maskJsonMember()) {
                continue;
            } else if (c == '=' && maskParameter()) {
                continue;
            } else if (c == '<' && maskXmlElement()) {
                continue;
            } else if (c == 'M' && maskContentLocation()) {
                continue;
            }
            out_ += c;
            ++i_;
        }
        return std::move(out_);
    }

private:
    // "Name: value" at the start of a line, or "name:value" as the canonical request of an S3
    // signature (which S3 echoes in its error replies) writes header lines.
    bool maskHeaderLine() {
        size_t nameEnd = i_;
        while (nameEnd < text_.size() && isNameChar(text_[nameEnd])) {
            ++nameEnd;
        }
        if (nameEnd == i_ || nameEnd + 1 >= text_.size() || text_[nameEnd] != ':' || text_[nameEnd + 1] == '\n' ||
            text_[nameEnd + 1] == '\r') {
            return false;
        }
        if (!isSecretName(std::string(text_.substr(i_, nameEnd - i_)))) {
            return false;
        }
        const size_t valueStart = text_[nameEnd + 1] == ' ' ? nameEnd + 2 : nameEnd + 1;
        size_t lineEnd = text_.find('\n', valueStart);
        if (lineEnd == std::string_view::npos) {
            lineEnd = text_.size();
        }
        size_t valueEnd = lineEnd;
        if (valueEnd > valueStart && text_[valueEnd - 1] == '\r') {
            --valueEnd;
        }
        out_.append(text_.substr(i_, valueStart - i_));
        if (valueEnd > valueStart) {
            out_ += secretMask;
        }
        out_.append(text_.substr(valueEnd, lineEnd - valueEnd));
        i_ = lineEnd;
        return true;
    }

    // "name" : "value" with a secret name; the quote of the name is at i_.
    bool maskJsonMember() {
        const size_t nameEnd = jsonStringEnd(text_, i_);
        if (nameEnd == std::string_view::npos || nameEnd - i_ > 128) {
            return false;
        }
        size_t k = skipBlanks(text_, nameEnd + 1);
        if (k >= text_.size() || text_[k] != ':') {
            return false;
        }
        k = skipBlanks(text_, k + 1);
        if (k >= text_.size() || text_[k] != '"') {
            return false;
        }
        if (!isSecretName(std::string(text_.substr(i_ + 1, nameEnd - i_ - 1)))) {
            return false;
        }
        size_t valueEnd = jsonStringEnd(text_, k);
        out_.append(text_.substr(i_, k + 1 - i_));
        out_ += secretMask;
        if (valueEnd == std::string_view::npos) {
            // A record cut inside the value: hide what there is of it.
            i_ = text_.size();
            return true;
        }
        out_ += '"';
        i_ = valueEnd + 1;
        return true;
    }

    // name=value of a query string or form body; the '=' is at i_ and the name was already
    // copied to the output unchanged.
    bool maskParameter() {
        size_t nameStart = i_;
        while (nameStart > 0 && isNameChar(text_[nameStart - 1])) {
            --nameStart;
        }
        if (nameStart == i_) {
            return false;
        }
        if (nameStart > 0) {
            const char before = text_[nameStart - 1];
            if (before != '?' && before != '&' && before != ';' && before != ',' && !isBlank(before)) {
                return false;
            }
        }
        const std::string name(text_.substr(nameStart, i_ - nameStart));
        if (!isSecretName(name) && !isAuthorizationCodeParameter(name)) {
            return false;
        }
        size_t valueEnd = i_ + 1;
        while (valueEnd < text_.size()) {
            const char c = text_[valueEnd];
            // ']' closes the bracketed URL of a trace line; inside a URL it would be percent-encoded.
            if (c == '&' || c == '#' || c == '"' || c == ';' || c == ',' || c == ']' || isBlank(c)) {
                break;
            }
            ++valueEnd;
        }
        if (valueEnd == i_ + 1 && valueEnd < text_.size() && text_[valueEnd] == '"') {
            // name="value": the quoted value as a whole.
            const size_t close = text_.find('"', valueEnd + 1);
            out_ += "=\"";
            out_ += secretMask;
            if (close == std::string_view::npos) {
                i_ = text_.size();
                return true;
            }
            out_ += '"';
            i_ = close + 1;
            return true;
        }
        out_ += '=';
        if (valueEnd > i_ + 1) {
            out_ += secretMask;
        }
        i_ = valueEnd;
        return true;
    }

    // <Name>value</Name> with a secret name (S3 and STS error and credential replies:
    // <Token-0>, <SignatureProvided>, <SecretAccessKey>, <SessionToken>...); the '<' is at i_.
    bool maskXmlElement() {
        size_t nameEnd = i_ + 1;
        while (nameEnd < text_.size() && isNameChar(text_[nameEnd])) {
            ++nameEnd;
        }
        if (nameEnd == i_ + 1 || nameEnd >= text_.size() || text_[nameEnd] != '>') {
            return false;
        }
        const std::string_view name = text_.substr(i_ + 1, nameEnd - i_ - 1);
        if (!isSecretName(std::string(name))) {
            return false;
        }
        const size_t valueStart = nameEnd + 1;
        const std::string closing = "</" + std::string(name) + ">";
        const size_t valueEnd = text_.find(closing, valueStart);
        out_.append(text_.substr(i_, valueStart - i_));
        if (valueEnd == std::string_view::npos) {
            out_ += secretMask;
            i_ = text_.size();
            return true;
        }
        if (valueEnd > valueStart) {
            out_ += secretMask;
        }
        i_ = valueEnd;
        return true;
    }

    // The content location of an upload to S3, "MULTI_PART|id|bucket|key|access key id|secret
    // key|session token[|...]": the secret key and the session token.
    bool maskContentLocation() {
        static constexpr std::string_view marker = "MULTI_PART|";
        if (text_.substr(i_, marker.size()) != marker) {
            return false;
        }
        size_t k = i_ + marker.size();
        for (int separators = 1; separators < 5; ++separators) {
            k = text_.find('|', k);
            if (k == std::string_view::npos) {
                return false;
            }
            ++k;
        }
        out_.append(text_.substr(i_, k - i_));
        for (int field = 0; field < 2; ++field) {
            const size_t end = text_.find_first_of(field == 0 ? "|" : "|\"' \t\r\n,}]<&", k);
            const size_t valueEnd = end == std::string_view::npos ? text_.size() : end;
            if (valueEnd > k) {
                out_ += secretMask;
            }
            k = valueEnd;
            if (field == 0 && k < text_.size()) {
                out_ += '|';
                ++k;
            }
        }
        i_ = k;
        return true;
    }

    std::string_view text_;
    std::string out_;
    size_t i_ = 0;
};

} // namespace

bool isSecretName(string_cref name) {
    static constexpr std::array<std::string_view, 4> exactNames = {"authorization", "proxy-authorization", "cookie",
                                                                    "set-cookie"};
    static constexpr std::array<std::string_view, 15> parts = {
        "password", "passwd",      "secret",        "token",        "session",
        "signature", "credential", "apikey",        "api_key",      "api-key",
        "privatekey", "personalkey", "encryptionkey", "decryptionkey", "hashkey"};
    const std::string lower = toLower(name);
    if (std::find(exactNames.begin(), exactNames.end(), lower) != exactNames.end()) {
        return true;
    }
    return std::any_of(parts.begin(), parts.end(), [&](std::string_view part) { return lower.find(part) != std::string::npos; });
}

namespace {

inline constexpr const char* settingMask = "***";

bool isSecretSettingKey(const std::string& key) {
    static constexpr std::array<std::string_view, 4> words = {"password", "token", "secret", "key"};
    const std::string lower = toLower(key);
    return std::any_of(words.begin(), words.end(), [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

// "[scheme://]user:password@host..." (the proxy setting's format): hides the password, or the
// whole user part of a "scheme://user@" address. Text that only looks like an e-mail address or a
// folder stays as it is.
std::string maskAddressCredentials(const std::string& value) {
    const auto scheme = value.find("://");
    const size_t authority = scheme == std::string::npos ? 0 : scheme + 3;
    const auto at = value.find('@', authority);
    if (at == std::string::npos) {
        return value;
    }
    const std::string userInfo = value.substr(authority, at - authority);
    if (userInfo.empty() || userInfo.find_first_of("/\\ \t;") != std::string::npos) {
        return value;
    }
    const auto colon = userInfo.find(':');
    if (colon != std::string::npos) {
        return value.substr(0, authority + colon + 1) + settingMask + value.substr(at);
    }
    if (scheme != std::string::npos) {
        return value.substr(0, authority) + settingMask + value.substr(at);
    }
    return value;
}

} // namespace

std::string maskSettingValue(string_cref key, string_cref value) {
    if (value.empty()) {
        return value;
    }
    if (isSecretSettingKey(key)) {
        return settingMask;
    }
    return maskAddressCredentials(value);
}

std::string maskSecrets(string_cref text) {
    return Masker(text).run();
}

} // namespace qs::logs
