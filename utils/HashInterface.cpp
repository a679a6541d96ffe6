#include "utils/HashInterface.h"

#include "utils/Clock.h"
#include "utils/ErrorInfo.h"
#include "utils/Util.h"

#include <boost/assert.hpp>
#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

namespace qs::crypto {

const std::string digestMD5 = "MD5";
const std::string digestSHA1 = "SHA1";
const std::string digestSHA256 = "SHA256";

namespace {

constexpr size_t fileBlockSize = 512000;
constexpr int lookupAttempts = 6;

constexpr std::chrono::seconds lookupRetryPause{1};

[[noreturn]] void fail(const char* what) {
    BOOST_THROW_EXCEPTION(std::runtime_error(what));
}

// The provider's own implementation of a digest found in the name table, fetched once and kept
// for the process. OpenSSL fetches the implementation of a table entry again at every
// initialisation of a context, which costs more than hashing a small buffer.
const EVP_MD* fetchedDigest(const EVP_MD* listed) {
    static std::mutex mutex;
    static auto* fetched = new std::unordered_map<const EVP_MD*, const EVP_MD*>;
    std::lock_guard lock(mutex);
    const auto [at, added] = fetched->try_emplace(listed, listed);
    if (added) {
        // A failed fetch leaves the table entry in use and nothing in the error queue.
        ERR_set_mark();
        if (EVP_MD* own = EVP_MD_fetch(nullptr, EVP_MD_get0_name(listed), nullptr))
            at->second = own;
        ERR_pop_to_mark();
    }
    return at->second;
}

// A name can be missing from OpenSSL's tables for a moment while another thread is still
// loading them, so a miss is retried a few times before it counts.
// A name found once is answered from a table of the thread's own (the fetched digests live as long
// as the process), without the name table's and the fetched table's locks.
const EVP_MD* getDigestByName(const std::string& name) {
    thread_local std::unordered_map<std::string, const EVP_MD*> known;
    if (const auto found = known.find(name); found != known.end())
        return found->second;
    for (int attempt = 0; attempt < lookupAttempts; ++attempt) {
        const EVP_MD* md = EVP_get_digestbyname(name.c_str());
        if (attempt > 0)
            clock().sleepFor(lookupRetryPause);
        if (md)
            return known.emplace(name, fetchedDigest(md)).first->second;
    }
    BOOST_THROW_EXCEPTION(std::runtime_error("Unknown message digest " + name));
}

using CtxPtr = std::shared_ptr<EVP_MD_CTX>;

CtxPtr newCtx(const std::string& name) {
    const EVP_MD* md = getDigestByName(name);
    CtxPtr ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx)
        fail("EVP_MD_CTX_create error");
    if (EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1)
        fail("EVP_DigestInit_ex error");
    return ctx;
}

void feed(EVP_MD_CTX* ctx, const void* data, size_t size) {
    if (size != 0 && EVP_DigestUpdate(ctx, data, size) != 1)
        fail("EVP_DigestUpdate error");
}

Vstring finish(EVP_MD_CTX* ctx) {
    Vstring result(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx, result.data(), &length) != 1)
        fail("EVP_DigestFinal_ex error");
    result.resize(length);
    return result;
}

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

} // namespace

struct HashInterface::Impl {
    explicit Impl(const std::string& name) : name(name), ctx(newCtx(name)) {}
    virtual ~Impl() = default;

    std::string name;
    CtxPtr ctx;
    Vstring result;
};

HashInterface::HashInterface(const std::string& digestName) : impl_(digestName) {}

HashInterface::~HashInterface() = default;

void HashInterface::update(const Vstring& data) {
    update(data.data(), data.size());
}

void HashInterface::update(const void* data, size_t size) {
    BOOST_ASSERT_MSG(impl_->result.empty(), "Digest finalized");
    feed(impl_->ctx.get(), data, size);
}

void HashInterface::restart() {
    if (EVP_DigestInit_ex(impl_->ctx.get(), EVP_MD_CTX_get0_md(impl_->ctx.get()), nullptr) != 1)
        fail("EVP_DigestInit_ex error");
    impl_->result.clear();
}

const Vstring& HashInterface::digest() {
    if (impl_->result.empty())
        impl_->result = finish(impl_->ctx.get());
    return impl_->result;
}

int HashInterface::blockSize() const {
    return EVP_MD_get_block_size(EVP_MD_CTX_get0_md(impl_->ctx.get()));
}

Vstring HashInterface::hash(const std::string& digestName, const Vstring& data) {
    const CtxPtr ctx = newCtx(digestName);
    feed(ctx.get(), data.data(), data.size());
    return finish(ctx.get());
}

Vstring HashInterface::hashFile(const std::string& digestName, FILE* stream, uintmax_t offset,
                                uintmax_t size) {
    BOOST_ASSERT_MSG(stream != nullptr, "File descriptor is NULL");
    const CtxPtr ctx = newCtx(digestName);
    if (offset != 0) {
        if (offset > static_cast<uintmax_t>(std::numeric_limits<off_t>::max()) ||
            ::fseeko(stream, static_cast<off_t>(offset), SEEK_SET) != 0)
            fail("fseek error");
    }

    const bool toEnd = size == 0;
    uintmax_t remaining = size;
    std::unique_ptr<char[]> buffer(new char[fileBlockSize]);
    while (toEnd || remaining != 0) {
        const size_t want =
            toEnd ? fileBlockSize
                  : static_cast<size_t>(std::min<uintmax_t>(fileBlockSize, remaining));
        const size_t got = std::fread(buffer.get(), 1, want, stream);
        const bool shortRead = got < want;
        if (shortRead && !(toEnd && std::feof(stream)) && std::ferror(stream))
            BOOST_THROW_EXCEPTION(boost::system::system_error(
                errno, boost::system::generic_category(), "read error"));
        feed(ctx.get(), buffer.get(), got);
        if (!toEnd)
            remaining -= got;
        if (!shortRead)
            continue;
        if (toEnd)
            break;
        // A shorter digest than asked for would look like a valid checksum of other content.
        BOOST_THROW_EXCEPTION(
            std::runtime_error("read error: the file ended before the requested range"));
    }
    return finish(ctx.get());
}

Vstring HashInterface::hashFile(const std::string& digestName, Path_cref path, uintmax_t offset,
                                uintmax_t size) {
    try {
        std::unique_ptr<FILE, FileCloser> file(
            std::fopen(util::toLongPath(path.string()).string().c_str(), "rb"));
        if (!file)
            BOOST_THROW_EXCEPTION(boost::system::system_error(
                errno, boost::system::generic_category(), "fopen error"));
        return hashFile(digestName, file.get(), offset, size);
    } catch (boost::exception& e) {
        e << path_info(path);
        throw;
    }
}

bool HashInterface::isAvailable(const std::string& digestName) {
    // A name OpenSSL lists may have no implementation in the loaded providers (whirlpool, md4):
    // only a context that initialises tells.
    ERR_set_mark();
    const EVP_MD* listed = EVP_get_digestbyname(digestName.c_str());
    bool available = false;
    if (listed != nullptr) {
        const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        available = ctx && EVP_DigestInit_ex(ctx.get(), fetchedDigest(listed), nullptr) == 1;
    }
    ERR_pop_to_mark();
    return available;
}

Vstring HashInterface::hmac(const std::string& digestName, const Vstring& message,
                            const Vstring& key) {
    // HMAC as RFC 2104 builds it, on the digest fetched once: OpenSSL's MAC interface fetches the
    // MAC and the digest by name again on every call, which costs several times the hashing of a
    // request's few hundred bytes (and every request to the service and to the storage is signed).
    const CtxPtr ctx = newCtx(digestName);
    const EVP_MD* md = EVP_MD_CTX_get0_md(ctx.get());
    const auto restart = [&] {
        if (EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1)
            fail("EVP_DigestInit_ex error");
    };
    std::vector<unsigned char> pad(static_cast<size_t>(EVP_MD_get_block_size(md)), 0);
    if (key.size() > pad.size()) {
        feed(ctx.get(), key.data(), key.size());
        const Vstring hashedKey = finish(ctx.get());
        std::copy(hashedKey.begin(), hashedKey.end(), pad.begin());
        restart();
    } else {
        std::copy(key.begin(), key.end(), pad.begin());
    }
    for (auto& byte : pad)
        byte ^= 0x36;
    feed(ctx.get(), pad.data(), pad.size());
    feed(ctx.get(), message.data(), message.size());
    const Vstring inner = finish(ctx.get());
    for (auto& byte : pad)
        byte ^= 0x36 ^ 0x5c;
    restart();
    feed(ctx.get(), pad.data(), pad.size());
    feed(ctx.get(), inner.data(), inner.size());
    OPENSSL_cleanse(pad.data(), pad.size());
    return finish(ctx.get());
}

std::string md5Hex(const std::string& text) {
    if (text.empty())
        return {};
    std::string decimal;
    for (VstringValueType byte : HashInterface::hash("md5", toVstring(text)))
        decimal += std::to_string(static_cast<unsigned>(byte));
    return decimal;
}

} // namespace qs::crypto
