/*
 * Turns a password and salt into a cipher set-up and runs OpenSSL ciphers with it. EncProps looks
 * up the cipher, then draws the key and after it the IV from one PasswordDeriveBytes, whose
 * position carries over, so the order of the two requests decides their bytes. A Cryptor started
 * on that set-up takes update calls and then one final, as cryptBuffer does for a whole buffer. A
 * failed cipher step passes through decorated, which ends the run. Only the table of fetched
 * ciphers is shared by the whole process, under its own mutex.
 */
#include "utils/CryptoAlgorithms.h"

#include "utils/HashInterface.h"

#include <boost/assert.hpp>
#include <boost/exception/info.hpp>
#include <boost/throw_exception.hpp>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace qs::crypto {

const std::string cipherAES256 = "AES256";
const std::string cipherDESEDE3 = "DES-EDE3";

namespace {

constexpr size_t sha1Size = 20;
// Blocks 0 to 999 of 20 bytes each: one object can give at most 20000 bytes.
constexpr uint64_t maxBlockIndex = 999;

[[noreturn]] void fail(const std::string& what) {
    BOOST_THROW_EXCEPTION(std::runtime_error(what));
}

// Ciphers as the provider's own implementations, fetched once per name and kept for the
// process: OpenSSL fetches the implementation of a name-table entry again at every context set-up.
const EVP_CIPHER* getCipherByName(const std::string& name) {
    static std::mutex mutex;
    // Neither the map nor a fetched cipher is ever freed, so the bare pointers that EncProps
    // copies share stay valid.
    static auto* fetched = new std::unordered_map<std::string, const EVP_CIPHER*>;
    std::lock_guard lock(mutex);
    if (const auto known = fetched->find(name); known != fetched->end())
        return known->second;
    const EVP_CIPHER* cipher = EVP_get_cipherbyname(name.c_str());
    if (!cipher)
        fail("Unknown cypher name " + name);
    // A failed fetch leaves the table entry in use and nothing in the error queue.
    ERR_set_mark();
    if (const EVP_CIPHER* own = EVP_CIPHER_fetch(nullptr, EVP_CIPHER_get0_name(cipher), nullptr))
        cipher = own;
    ERR_pop_to_mark();
    fetched->emplace(name, cipher);
    return cipher;
}

// Every error in OpenSSL's queue, oldest first, back to back; reading empties the queue.
std::string opensslErrorText() {
    std::string text;
    char line[256];
    while (unsigned long code = ERR_get_error()) {
        ERR_error_string_n(code, line, sizeof line);
        text += line;
    }
    // The oldest errors come first, so the cut drops the newest.
    if (text.size() > 1023)
        text.resize(1023);
    return text;
}

Vstring sha1(const Vstring& data) {
    Vstring digest = HashInterface::hash(digestSHA1, data);
    if (digest.empty())
        fail("PasswordDeriveBytes failed");
    return digest;
}

} // namespace

EncProps::EncProps(bool encrypt, const std::string& cipherName, const Vstring& password,
                   const Vstring& salt)
    : encrypt(encrypt), cipherName(cipherName), cipher(getCipherByName(cipherName)) {
    PasswordDeriveBytes derive(password, salt);
    key = derive.GetBytes(static_cast<size_t>(EVP_CIPHER_get_key_length(cipher)));
    if (key.empty())
        fail("create key failed");
    // A cipher without an IV asks for 0 bytes here and gets an empty result, which must not count
    // as a failure.
    const int ivLength = EVP_CIPHER_get_iv_length(cipher);
    iv = derive.GetBytes(static_cast<size_t>(ivLength));
    if (ivLength > 0 && iv.empty())
        fail("create IV failed");
}

EncProps KeptEncProps::get(bool encrypt, const std::string& cipherName, const std::string& password,
                           const std::string& salt) {
    // Held through the derivation, so threads asking for the same new set-up derive it once. The
    // result is returned as a copy because a later call may replace the kept one.
    std::lock_guard lock(mutex_);
    if (!kept_ || kept_->props.encrypt != encrypt || kept_->props.cipherName != cipherName ||
        kept_->password != password || kept_->salt != salt) {
        // The new set-up is built before emplace drops the old one: if the derivation throws, the
        // previous entry stays usable.
        kept_.emplace(Kept{password, salt, EncProps(encrypt, cipherName, toVstring(password), toVstring(salt))});
    }
    return kept_->props;
}

int EncProps::blockSize() const {
    return EVP_CIPHER_get_block_size(cipher);
}

Cryptor::Cryptor(const EncProps& props) : props_(props) {
    resetContext();
}

Cryptor::~Cryptor() {
    cleanup();
    EVP_CIPHER_CTX_free(ctx_);
}

void Cryptor::cleanup() {
    // Makes a repeated call harmless, such as the destructor's after final has already ended the
    // run.
    if (!initialised_)
        return;
    EVP_CIPHER_CTX_reset(ctx_);
    initialised_ = false;
    finished_ = true;
}

namespace {

// Runs a cipher step; a failure leaves with OpenSSL's error text attached and the run finished.
template <typename Step>
auto decorated(Cryptor& cryptor, void (Cryptor::*cleanup)(), Step step) {
    try {
        return step();
    } catch (boost::exception& e) {
        // BOOST_THROW_EXCEPTION gives fail's runtime_error a boost::exception base, so it is
        // caught here, tagged in place and rethrown as the same object. Reading the text also
        // empties the queue, so a later failure doesn't report these errors again.
        e << crypto(opensslErrorText());
        (cryptor.*cleanup)();
        throw;
    }
}

} // namespace

void Cryptor::resetContext() {
    if (ctx_) {
        cleanup();
        EVP_CIPHER_CTX_reset(ctx_);
    } else {
        ctx_ = EVP_CIPHER_CTX_new();
        if (!ctx_)
            fail("init failed");
    }
    // Set before the init step: if that fails, cleanup would return at once with initialised_
    // still false and the run would not be marked finished.
    initialised_ = true;
    finished_ = false;
    updated_ = false;
    decorated(*this, &Cryptor::cleanup, [this] {
        const bool hasIv = EVP_CIPHER_get_iv_length(props_.cipher) != 0;
        if (EVP_CipherInit_ex(ctx_, props_.cipher, nullptr, props_.key.data(),
                              hasIv ? props_.iv.data() : nullptr, props_.encrypt ? 1 : 0) != 1)
            fail("init failed");
    });
}

int Cryptor::update(VstringValueType* out, const VstringValueType* in, int length) {
    return decorated(*this, &Cryptor::cleanup, [&] {
        BOOST_ASSERT_MSG(initialised_, "Using cleaned up context");
        // Set for a zero length too, which lets final follow an empty input.
        updated_ = true;
        int written = 0;
        if (EVP_CipherUpdate(ctx_, out, &written, in, length) != 1)
            fail("update failed");
        return written;
    });
}

int Cryptor::final(VstringValueType* out) {
    return decorated(*this, &Cryptor::cleanup, [&] {
        BOOST_ASSERT_MSG(initialised_, "Using cleaned up context");
        BOOST_ASSERT_MSG(updated_, "Finalizing not updated context");
        int written = 0;
        if (EVP_CipherFinal_ex(ctx_, out, &written) != 1)
            fail("final failed");
        // Ends the run after a success as well; a further update needs resetContext first.
        cleanup();
        return written;
    });
}

Vstring cryptBuffer(const Vstring& input, const EncProps& props) {
    const size_t block = static_cast<size_t>(props.blockSize());
    // Padding adds at most one block: with 16-byte blocks, 100 bytes become 112 and 32 become 48.
    // As written never exceeds at, each update also finds its length plus a block of room.
    Vstring output(input.size() + block);
    Cryptor cryptor(props);
    // update takes an int count; feed larger inputs in pieces.
    constexpr size_t piece = INT_MAX / 2;
    size_t written = 0;
    size_t at = 0;
    // Runs once even for an empty input, since final requires an earlier update.
    do {
        const size_t length = std::min(piece, input.size() - at);
        written += static_cast<size_t>(
            cryptor.update(output.data() + written, input.data() + at, static_cast<int>(length)));
        at += length;
    } while (at < input.size());
    written += static_cast<size_t>(cryptor.final(output.data() + written));
    output.resize(written);
    return output;
}

PasswordDeriveBytes::PasswordDeriveBytes(const Vstring& password, const Vstring& salt) {
    HashInterface hash(digestSHA1);
    hash.update(password);
    hash.update(salt);
    firstHash_ = hash.digest();
}

PasswordDeriveBytes::~PasswordDeriveBytes() {
    // Unlike a plain fill just before the memory is released, OPENSSL_cleanse is not optimised
    // away.
    OPENSSL_cleanse(base_.data(), base_.size());
    OPENSSL_cleanse(firstHash_.data(), firstHash_.size());
    OPENSSL_cleanse(savedOutput_.data(), savedOutput_.size());
}

Vstring PasswordDeriveBytes::GetBytes(size_t count) {
    // An empty base_ means nothing was derived yet; later requests reuse it and go on from
    // blockIndex_ and blockOffset_.
    if (base_.empty()) {
        // One context for all rounds: a context of its own per round costs more than the hashing.
        HashInterface rounds(digestSHA1);
        base_ = firstHash_;
        // 98 rounds for 100 iterations: the constructor's hash is the first and the one that makes
        // block 0 the last.
        for (uint64_t i = 0; i + 2 < iterations_; ++i) {
            rounds.restart();
            rounds.update(base_);
            base_ = rounds.digest();
        }
    }

    Vstring out(count, 0);
    size_t produced = 0;
    while (produced < count) {
        if (blockIndex_ > maxBlockIndex)
            fail("PasswordDeriveBytes: no more key bytes can be derived");
        Vstring block;
        if (blockIndex_ == 0) {
            block = sha1(base_);
        } else {
            // Block n is the SHA1 of n in decimal digits followed by base_. Only the position is
            // kept between calls, so a block left half used is computed again by the next request.
            const std::string index = std::to_string(blockIndex_);
            Vstring input(index.begin(), index.end());
            input.insert(input.end(), base_.begin(), base_.end());
            block = sha1(input);
        }

        const size_t avail = sha1Size - blockOffset_;
        const size_t take = std::min(count - produced, avail);
        std::copy_n(block.begin() + static_cast<ptrdiff_t>(blockOffset_), take,
                    out.begin() + static_cast<ptrdiff_t>(produced));
        if (blockIndex_ == 0)
            savedOutput_ = out;
        // A request that starts inside a block takes its first bytes from the saved output of
        // block 0 instead. Stored keys were made this way, so it stays.
        if (avail != sha1Size && take > 0) {
            if (take > 16 || savedOutput_.size() < 16)
                fail("PasswordDeriveBytes: request outside the supported pattern");
            // For AES256 the 32-byte key takes block 0 and 12 bytes of block 1. The 16-byte IV
            // request then starts at offset 12, so take is 8: bytes 8 to 15 of the key replace the
            // 8 just copied, and the first 8 bytes of block 2 complete the IV. Only a request's
            // first pass can start inside a block, so the target is the start of out.
            std::copy_n(savedOutput_.begin() + static_cast<ptrdiff_t>(16 - take), take,
                        out.begin());
        }

        produced += take;
        handedOut_ += take;
        blockOffset_ += take;
        if (blockOffset_ == sha1Size) {
            blockOffset_ = 0;
            ++blockIndex_;
        }
    }
    return out;
}

} // namespace qs::crypto
