#pragma once
// Symmetric ciphers over OpenSSL: a cipher set-up derived from a password and a salt (EncProps),
// one cipher run fed in pieces (Cryptor), a whole buffer at once (cryptBuffer) and the key
// derivation behind the set-up (PasswordDeriveBytes).
//
// The derivation and the cipher choice decide whether content already stored in the cloud can be
// read again, so they must not change: "AES256" is AES-256-CBC, "DES-EDE3" three-key triple DES
// in ECB mode (no IV), both with PKCS #7 padding.
//
// Nothing here is shared between threads: every object belongs to one thread at a time, and
// separate objects may be used on many threads at once. Failures are exceptions thrown through
// BOOST_THROW_EXCEPTION; those of a Cryptor carry OpenSSL's error text in the `crypto` tag and
// leave the run finished. No key, IV or password ever appears in an error text.

#include "utils/Vstring.h"

#include <boost/exception/error_info.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

struct evp_cipher_st;
struct evp_cipher_ctx_st;

namespace qs::crypto {

// OpenSSL's error queue at the moment a cipher step failed.
using crypto = boost::error_info<struct tag_crypto, std::string>;

extern const std::string cipherAES256;  // "AES256"
extern const std::string cipherDESEDE3; // "DES-EDE3"

// A cipher set-up: direction, cipher, and the key and IV derived from password and salt. A value
// type; copies share the pointer into OpenSSL's static cipher table.
struct EncProps {
    // Throws "Unknown cypher name <name>" for a cipher OpenSSL does not know, "create key
    // failed" / "create IV failed" when the derivation gives nothing.
    EncProps(bool encrypt, const std::string& cipherName, const Vstring& password,
             const Vstring& salt);

    int blockSize() const;

    bool encrypt;
    std::string cipherName;
    Vstring key; // as long as the cipher's key
    Vstring iv;  // as long as the cipher's IV (empty for "DES-EDE3")
    const evp_cipher_st* cipher;
};

// One cipher run over data handed in pieces. Holds a reference to its set-up, which must outlive
// it. States: ready (after construction or resetContext), running (after update), finished (after
// final, a failure or cleanup); only resetContext leaves the finished state.
class Cryptor {
public:
    explicit Cryptor(const EncProps& props);
    ~Cryptor();
    Cryptor(const Cryptor&) = delete;
    Cryptor& operator=(const Cryptor&) = delete;

    // Starts a fresh run with the same key, IV and direction, reusing the context.
    void resetContext();
    // out needs room for length plus one block. Returns the bytes written (whole blocks; when
    // deciphering the last block is held back until final).
    int update(VstringValueType* out, const VstringValueType* in, int length);
    // Writes the last block (adds or checks and strips the padding) and ends the run. A wrong key
    // or damaged data fails here with "final failed". out needs room for one block.
    int final(VstringValueType* out);

    bool initialised() const { return initialised_; }
    bool updated() const { return updated_; }
    bool finished() const { return finished_; }

private:
    void cleanup();

    evp_cipher_ctx_st* ctx_ = nullptr;
    const EncProps& props_;
    bool finished_ = false;
    bool updated_ = false;
    bool initialised_ = false;
};

// The set-up for a password and salt that stay the same over many calls (an account's phrases,
// which wrap and unwrap every file's key): the last one is kept, and derived again only when the
// direction, cipher, password or salt differ from it. Its derivation costs more than enciphering
// a small file. Unlike the rest of this file, one object may serve many threads at once; get
// throws what EncProps throws.
class KeptEncProps {
public:
    EncProps get(bool encrypt, const std::string& cipherName, const std::string& password, const std::string& salt);

private:
    struct Kept {
        std::string password;
        std::string salt;
        EncProps props;
    };
    std::mutex mutex_;
    std::optional<Kept> kept_;
};

// The whole input in one run: enciphering n bytes gives the next whole block above n;
// deciphering removes the padding (an empty input fails with "final failed").
Vstring cryptBuffer(const Vstring& input, const EncProps& props);

// Derives key bytes from a password and a salt with SHA1, block by block (the first 20 bytes equal
// PBKDF1-SHA1 with 100 iterations). Each GetBytes continues where the previous one stopped. The
// set-up's pattern (one request for the key, then one for the IV, on a fresh object) is exact;
// requests outside it that would read undefined bytes are refused with std::runtime_error.
class PasswordDeriveBytes {
public:
    PasswordDeriveBytes(const Vstring& password, const Vstring& salt);
    virtual ~PasswordDeriveBytes();

    Vstring GetBytes(size_t count);

private:
    Vstring base_;
    Vstring firstHash_;
    Vstring savedOutput_;
    uint64_t blockIndex_ = 0;
    uint64_t handedOut_ = 0;
    uint64_t blockOffset_ = 0;
    const uint64_t iterations_ = 100;
};

} // namespace qs::crypto
