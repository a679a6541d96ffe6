#pragma once
// How the HTTP client trusts TLS servers: a fresh client context per new connection, the trusted
// roots it gets (the system's roots and/or the built-in bundle, chosen by SslUseOsCaCerts and
// SslUseBuiltinCaCerts, both read once per process), whether servers are verified (the
// endpoint record's verifyServer, read once per process) and the optional key log named by the
// SSLKEYLOGFILE environment variable (NSS key log format, for debugging captures).
//
// Threads: every function may be called from any thread; the once-per-process values are
// computed under their own lock. Internal to the HTTP client: include it only from http/*.cpp.

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>

namespace qs {

// Adds the trusted certificate authorities to the context's store: the system's roots (OpenSSL's
// default verify paths, which honour SSL_CERT_FILE and SSL_CERT_DIR) when SslUseOsCaCerts is
// on, then the built-in roots when SslUseBuiltinCaCerts is on. Throws std::runtime_error
// "PEM read error" when the built-in bundle holds no certificate, boost::system::system_error
// when a certificate cannot be added.
void initCacertsInCtx(SSL_CTX* ctx);

} // namespace qs

namespace qs::http::tls {

// The PEM text of the built-in roots (generated at build time).
extern const char* const builtinCaBundle;

// A new client context: version-flexible TLS, no compression, no SSLv3, the trusted roots, and
// the key-log callback when a key log is active. Throws what initCacertsInCtx throws, and
// boost::system::system_error "context" when OpenSSL cannot make one.
std::shared_ptr<boost::asio::ssl::context> makeClientContext();

// Whether new TLS connections verify the server's certificate chain and host name: the
// verifyServer flag of the endpoint record for the current UserName, computed at the first call.
bool serverVerification();

// The key-log file, computed at the first call: SSLKEYLOGFILE, emptied on the way; empty when
// unset or when the file cannot be written (logged at ERROR).
const std::string& keyLogPath();

// Forgets the once-per-process values (verification flag, key-log path, cached CA settings), so
// that the next connection computes them again. For tests.
void resetProcessState();

} // namespace qs::http::tls
