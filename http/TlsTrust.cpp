/*
 * Builds TLS client contexts and fills their certificate stores from OpenSSL's default paths, from
 * a PEM text compiled into the program, or from both. The PEM text is parsed under a
 * double-checked lock into a shared list, and the store of a later context is filled from that
 * list without parsing again. The verification flag and the key-log path are each computed on
 * first use under one mutex and then kept. Making a context asks for the key-log path, so the
 * first context also prepares that file before any line is written to it.
 */
#include "http/TlsTrust.h"

#include "core/EndpointsManager.h"
#include "core/Setting.h"
#include "utils/LogEntry.h"
#include "utils/Util.h"

#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <vector>

namespace qs {

namespace {

Setting sslUseOsCaCerts{"SslUseOsCaCerts", "no", "Use OS provided CA certificates"};
Setting sslUseBuiltinCaCerts{"SslUseBuiltinCaCerts", "yes", "Use builtin CA certificates"};

// The parsed built-in roots: filled once, then only read.
std::recursive_mutex builtinMutex;
std::vector<std::shared_ptr<X509>> builtinCertificates;
// Set last, after the list is complete: a thread that reads true here may walk the list without
// taking the lock.
std::atomic<bool> builtinParsed{false};

void parseBuiltinCertificates() {
    if (builtinParsed) {
        return;
    }
    std::lock_guard lock(builtinMutex);
    // A thread that waited for the lock finds the work done by the one before it; without this
    // second test it would append every certificate again.
    if (builtinParsed) {
        return;
    }
    const std::string_view text(http::tls::builtinCaBundle);
    // The BIO reads the text in place without copying it. If it cannot be made, the loop is
    // skipped and the empty list leads to the exception below.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
    while (bio) {
        X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
        if (!certificate) {
            break;
        }
        // The shared pointer takes over the reference that PEM_read_bio_X509 returned and gives it
        // back through X509_free.
        builtinCertificates.emplace_back(certificate, &X509_free);
    }
    // OpenSSL's error queue hands out its oldest entry first, so a leftover here would be reported
    // as the cause of some later, unrelated failure on this thread.
    ERR_clear_error();  // the end of the text reads as a "no start line" error
    // Throwing before the flag is set means that the next call tries to parse again.
    if (builtinCertificates.empty()) {
        throw std::runtime_error("PEM read error");
    }
    builtinParsed = true;
}

void addSystemCertificates(X509_STORE* store) {
    // The Linux side of the system root store: OpenSSL's default file and folder, which honour
    // SSL_CERT_FILE and SSL_CERT_DIR.
    if (X509_STORE_set_default_paths(store) != 1) {
        const unsigned long error = ERR_get_error();
        throw boost::system::system_error(static_cast<int>(error), boost::asio::error::get_ssl_category(),
                                          "X509_STORE_set_default_paths");
    }
}

void addBuiltinCertificates(X509_STORE* store) {
    parseBuiltinCertificates();
    for (size_t i = 0; i < builtinCertificates.size(); ++i) {
        // The store takes its own reference, so the shared list keeps its certificates when a
        // context is freed.
        if (X509_STORE_add_cert(store, builtinCertificates[i].get()) != 1) {
            const unsigned long error = ERR_get_error();
            // A root that the system's set has already supplied is no failure; the loop goes on
            // with the next one.
            if (ERR_GET_REASON(error) == X509_R_CERT_ALREADY_IN_HASH_TABLE) {
                continue;
            }
            throw boost::system::system_error(static_cast<int>(error), boost::asio::error::get_ssl_category(),
                                              fmt::format("X509_STORE_add_cert at certificate {}", i));
        }
    }
}

} // namespace

void initCacertsInCtx(SSL_CTX* ctx) {
    // The store still belongs to the context: no reference is taken, so it must not be freed here.
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    if (sslUseOsCaCerts.toBoolCached()) {
        addSystemCertificates(store);
    }
    if (sslUseBuiltinCaCerts.toBoolCached()) {
        addBuiltinCertificates(store);
    }
}

namespace http::tls {

namespace {

std::mutex stateMutex;
std::optional<bool> verification;
// Two kinds of empty: no value means not computed yet, while an empty string means computed, with
// no key log to write.
std::optional<std::string> keyLog;
// Lines of several connections reach the file one at a time.
std::mutex keyLogMutex;

// OpenSSL hands over the line without its line end. A failed write ends in a warning, so it
// neither breaks the handshake nor throws through OpenSSL's C code.
void writeKeyLogLine(const SSL*, const char* line) {
    const std::string path = keyLogPath();
    std::lock_guard lock(keyLogMutex);
    try {
        std::ofstream file;
        file.exceptions(std::ios::failbit | std::ios::badbit);
        file.open(path, std::ios::app);
        file << line << '\n';
        file.close();
    } catch (const std::exception& error) {
        QS_LOG_WARNING("Unable write SSL log to {}: {}", path, error.what());
    }
}

} // namespace

std::shared_ptr<boost::asio::ssl::context> makeClientContext() {
    auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::sslv23);
    context->set_options(boost::asio::ssl::context::default_workarounds | boost::asio::ssl::context::no_sslv3);
    initCacertsInCtx(context->native_handle());
    if (!keyLogPath().empty()) {
        SSL_CTX_set_keylog_callback(context->native_handle(), &writeKeyLogLine);
    }
    return context;
}

bool serverVerification() {
    std::lock_guard lock(stateMutex);
    if (!verification) {
        // Runs with stateMutex held, which is not recursive, so nothing called from here may come
        // back to serverVerification() or keyLogPath(). If it throws, the value stays unset and
        // the next call tries again.
        verification = currentEndpointsInfo().verifyServer;
    }
    return *verification;
}

const std::string& keyLogPath() {
    std::lock_guard lock(stateMutex);
    if (!keyLog) {
        std::string path = util::getEnv("SSLKEYLOGFILE");
        if (!path.empty()) {
            try {
                util::removeFile(path);
                std::ofstream file;
                file.exceptions(std::ios::failbit | std::ios::badbit);
                file.open(path, std::ios::trunc);
            } catch (const std::exception& error) {
                QS_LOG_ERROR("Unable write SSL log to {}: {}", path, error.what());
                // The cleared path is stored as the result, so a file that cannot be opened is
                // reported once and later contexts get no callback.
                path.clear();
            }
        }
        keyLog = path;
    }
    return *keyLog;
}

// References handed out earlier by keyLogPath() are dead after this, because the string they point
// to is destroyed. The parsed built-in certificates stay.
void resetProcessState() {
    std::lock_guard lock(stateMutex);
    verification.reset();
    keyLog.reset();
    sslUseOsCaCerts.resetCache();
    sslUseBuiltinCaCerts.resetCache();
    qs::settings::sslServerAuthentication.resetCache();
}

} // namespace http::tls

} // namespace qs
