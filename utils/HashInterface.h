#pragma once
// Message digests and HMAC over OpenSSL, by digest name ("MD5", "sha1", "SHA256": any name the
// OpenSSL build knows, in either letter case OpenSSL accepts).
//
// A HashInterface is fed with update() any number of times and finalised by the first digest();
// later digest() calls return the same bytes and update() after it fails the assertion "Digest
// finalized" (qs::AssertError). It is owned by its creator and used by one thread at a time. The
// static functions keep no state and may run on many threads at once.
//
// Failures are std::runtime_error (or boost::system::system_error for file errors) thrown through
// BOOST_THROW_EXCEPTION. An unknown digest name is looked up six times, one pause apart, before it
// fails with "Unknown message digest <name>": the calling thread blocks for about five seconds.

#include "utils/PImpl.h"
#include "utils/Types.h"
#include "utils/Vstring.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace qs::crypto {

extern const std::string digestMD5;    // "MD5"
extern const std::string digestSHA1;   // "SHA1"
extern const std::string digestSHA256; // "SHA256"

class HashInterface {
public:
    explicit HashInterface(const std::string& digestName);
    virtual ~HashInterface();

    void update(const Vstring& data);
    void update(const void* data, size_t size);
    // Finalises on the first call (16 bytes for MD5, 20 for SHA1, 32 for SHA256).
    const Vstring& digest();
    // Starts a new digest of the same kind on the same context, as if newly constructed; cheaper
    // than a new object for many small digests in a row.
    void restart();
    // The digest's internal block size in bytes (64 for MD5, SHA1 and SHA256).
    int blockSize() const;

    static Vstring hash(const std::string& digestName, const Vstring& data);
    // Digests size bytes of the stream from byte offset (0: where the stream stands; size 0: up
    // to the end). Standard input is hashed with (stdin, 0, 0). The stream is not closed.
    // Throws boost::system::system_error "read error" on a read failure, and std::runtime_error
    // when a given size runs past the end of the stream.
    static Vstring hashFile(const std::string& digestName, FILE* stream, uintmax_t offset,
                            uintmax_t size);
    // Same over a file opened for binary reading; failures carry qs::path_info.
    static Vstring hashFile(const std::string& digestName, Path_cref path, uintmax_t offset,
                            uintmax_t size);
    // Whether a digest of that name can be computed here, asked once and at once (no retry): for
    // a name a person typed, which is refused before anything is read.
    static bool isAvailable(const std::string& digestName);
    // HMAC keyed with key over message (note the order: message first).
    static Vstring hmac(const std::string& digestName, const Vstring& message, const Vstring& key);

private:
    struct Impl;
    PImpl<Impl> impl_;
};

// The MD5 of the text as the decimal numbers of its 16 bytes written back to back (not
// hexadecimal): 16 to 48 digits, empty for the empty text. It is the account's password hash and
// the key text of encrypted password texts, so this form is what the service expects.
std::string md5Hex(const std::string& text);

} // namespace qs::crypto
