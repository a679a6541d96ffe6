#pragma once
// A UUID held as its text. The text is never empty: the nil value is all zeros. Text produced by
// the class is lower-case 8-4-4-4-12; text given by a caller is kept exactly as given.

#include "utils/Types.h"

#include <cstdint>
#include <string>

namespace boost::uuids {
struct uuid;
}

namespace qs {

class UUID {
public:
    static constexpr const char* nilText = "00000000-0000-0000-0000-000000000000";

    UUID();
    UUID(const boost::uuids::uuid& value);
    UUID(const std::string& text);
    UUID(const char* text);
    // Eight zero bytes followed by the integer in big-endian order.
    explicit UUID(uint64_t value);

    UUID& operator=(const std::string& text);
    UUID& operator=(const boost::uuids::uuid& value);

    const std::string& str() const { return text_; }
    operator const std::string&() const { return text_; }

    // Bytes 8 to 15 as one big-endian integer. Throws std::runtime_error on malformed text.
    uint64_t getLong() const;

    bool operator==(const UUID& other) const = default;

private:
    std::string text_;
};

bool isNilUuid(string_cref text);

// A new random (version 4) UUID from the system's cryptographic random source.
UUID generateUuid();

} // namespace qs
