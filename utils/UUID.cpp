/*
 * Keeps a UUID as text, turning empty or null input into nilText and storing other text unchecked,
 * so malformed text first shows when getLong parses it and throws.
 */
#include "utils/UUID.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace qs {

UUID::UUID() : text_(nilText) {}

UUID::UUID(const boost::uuids::uuid& value) : text_(value.is_nil() ? std::string(nilText) : boost::uuids::to_string(value)) {}

UUID::UUID(const std::string& text) : text_(text.empty() ? std::string(nilText) : text) {}

UUID::UUID(const char* text) : UUID(std::string(text ? text : "")) {}

// The number fills the last eight bytes, highest byte first, and the others stay zero: 258 is
// 0x0102 and ends the text in "0102". getLong reads the same bytes back.
UUID::UUID(uint64_t value) {
    boost::uuids::uuid bytes{};
    for (int i = 0; i < 8; ++i) {
        bytes.data[15 - i] = static_cast<uint8_t>(value >> (8 * i));
    }
    text_ = boost::uuids::to_string(bytes);
}

UUID& UUID::operator=(const std::string& text) {
    *this = UUID(text);
    return *this;
}

UUID& UUID::operator=(const boost::uuids::uuid& value) {
    *this = UUID(value);
    return *this;
}

uint64_t UUID::getLong() const {
    const boost::uuids::uuid bytes = boost::uuids::string_generator()(text_);
    uint64_t value = 0;
    for (int i = 8; i < 16; ++i) {
        value = (value << 8) | bytes.data[i];
    }
    return value;
}

bool isNilUuid(string_cref text) {
    return text.empty() || text == UUID::nilText;
}

UUID generateUuid() {
    // random_generator reads the system's cryptographic source and sets the version 4 and
    // RFC 4122 variant bits.
    thread_local boost::uuids::random_generator generator;
    return UUID(generator());
}

} // namespace qs
