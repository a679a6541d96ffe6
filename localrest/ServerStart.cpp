/*
 * Brings up the local HTTP(S) server and what its clients need to reach it. The service handle is
 * given newHTTPServer as its factory; that reads the port, then loops over startServer, which
 * builds the request handler chain and, with HTTPS, the TLS context. Once a server listens, the
 * same round writes the session file, connects the event listeners and prints the port, in that
 * order. An exception from any of these steps costs one attempt. The session GUID and the
 * authorization switch are function statics, so they stay the same for the whole process.
 */
#include "localrest/ServerStart.h"

#include "localrest/RequestGate.h"

#include "core/FileAccessHistoryDAO.h"
#include "core/Platform.h"
#include "core/ProcessState.h"
#include "core/Setting.h"
#include "core/SettingsManager.h"
#include "core/Signals.h"
#include "localrest/OwnerOnlyFile.h"
#include "localrest/RequestHandler.h"
#include "localrest/TlsIdentity.h"
#include "localrest/UiEvents.h"
#include "utils/LogEntry.h"
#include "utils/UUID.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <mutex>
#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>

namespace qs {

// The default is an empty optional and not 0, because 0 is a meaningful value that asks for a free
// port. newHTTPServer takes an exception from toInt() as "no web UI wanted".
Setting WebUIPort("WebUIPort", std::optional<int32_t>(), "TCP port. Required to set to WebUI start. 0 - autoselect the port", 0,
                  65535);
Setting WebUIAddress("WebUIAddress", "127.0.0.1", "Listen IP address or host name");
// With one thread a slow handler holds up the requests of all other connections. With more,
// handlers run in parallel and must guard the state they share.
Setting WebUIListenThreads("WebUIListenThreads", 1, "Threads number for internal HTTP service requests", 1, 20);
Setting WebUIUseAuthorization("WebUIUseAuthorization", "yes", "Sign all local WebUI REST requests");
Setting WebUISessionGroup("WebUISessionGroup", "",
                          "Group whose members may read the session file (service mode: the desktop program's users). "
                          "Empty: the owner only");
Setting SharedLinksSupport("SharedLinksSupport", "true", "Enable support shared links");
Setting WebUIWWWRoot("WebUIWWWRoot", "", "www root directory or pak bundle path. Required to set for WebUI start");
Setting WebUIhttps("WebUIhttps", "no", "Use HTTPS protocol for web UI");
Setting WebUITlsIdentityFile("WebUITlsIdentityFile", "",
                             "PEM file with the private key and certificate of the HTTPS web UI, made on first use. "
                             "Empty: webUITls.pem in the variable folder");

namespace http {

namespace {

// Counts all tries, the first included: the loop in newHTTPServer runs attempts 0 to 8.
constexpr int kStartAttempts = 9;
constexpr int kExitPortUnavailable = 11;

// Runs again on each start attempt. When the first attempt creates the identity file and then
// fails for another reason, the next one reads that file, so the certificate stays the same. An
// exception here counts as a failed attempt.
std::shared_ptr<boost::asio::ssl::context> makeTlsContext() {
    const auto& settings = svc<SettingsManager>();
    const std::string configured = WebUITlsIdentityFile.value();
    const Path file = configured.empty() ? platform::getVarDir(*settings, true) / "webUITls.pem" : Path(configured);
    const auto identity = server3::loadOrCreateTlsIdentity(file);

    auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    context->set_options(boost::asio::ssl::context::default_workarounds | boost::asio::ssl::context::no_sslv2 |
                         boost::asio::ssl::context::no_sslv3);
    // The certificate goes in before the key: OpenSSL then compares the key with it, and
    // use_private_key throws if the two don't belong together.
    context->use_certificate_chain(boost::asio::buffer(identity.certificatePem));
    context->use_private_key(boost::asio::buffer(identity.keyPem), boost::asio::ssl::context::pem);
    // Standard Diffie-Hellman groups chosen by the library: nothing to generate or ship.
    SSL_CTX_set_dh_auto(context->native_handle(), 1);
    // Forward secrecy only: a key exchange that a later leak of the identity's key can't open
    // (the TLS 1.3 suites all have it; below that, ephemeral keys with AEAD ciphers alone).
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    // OpenSSL skips the ciphers its build lacks and fails only when nothing in the list is left.
    // The list doesn't govern TLS 1.3, whose suites are configured separately.
    if (SSL_CTX_set_cipher_list(context->native_handle(), server3::kForwardSecretCiphers) != 1) {
        throw std::runtime_error("No forward-secret TLS cipher available for the local server");
    }
    return context;
}

// Makes one complete server per call. The lambda's copy of the shared pointer keeps the handler
// chain alive as long as the server holds the handler. Constructor errors, such as a port in use,
// pass through to the loop in newHTTPServer.
std::shared_ptr<server3::server> startServer(const std::string& address, int32_t port) {
    auto chain = std::make_shared<server3::RequestHandler>();
    server3::server::Options options;
    options.handler = [chain](const request& req, reply& rep) { chain->handle_request(req, rep); };
    options.screen = screenHead;
    if (WebUIhttps.toBool()) {
        options.tls = makeTlsContext();
    }
    return std::make_shared<server3::server>(address, std::to_string(port), static_cast<size_t>(WebUIListenThreads.toInt()),
                                             std::move(options));
}

// The group's members must also get through the folders to the session file. Only the engine's
// own are opened to them: the application root and those below it on the way, or the variable
// folder alone where it lies elsewhere. A folder above those that keeps the group out is named
// with the mode it would need, and left as it is: it may be a folder others rely on (/opt, /tmp).
void openWayToGroup(const std::string& group) {
    const Path file = sessionFilePath();
    const Path folder = file.parent_path();
    const Path root(svc<SettingsManager>()->get(SettingsManager::kAppRoot));
    const Path inside = folder.lexically_relative(root);
    // Picks the highest folder that may be changed. With root /opt/app and folder /opt/app/var,
    // inside is "var" and top is /opt/app. With folder /srv/data, inside starts with ".." and top
    // is /srv/data itself. An empty result means the two paths can't be related, for example one
    // absolute and one relative, and is treated as outside.
    const Path top = root.empty() || inside.empty() || inside.string().starts_with("..") ? folder : root;
    if (!openFoldersToGroup(folder, top, group)) {
        QS_LOG_ERROR("Can't let group {} reach the session file {}", group, file.string());
        return;
    }
    if (const std::string closed = foldersKeepingGroupOut(top, group); !closed.empty()) {
        QS_LOG_WARNING("The members of group {} can't reach the session file {}: {}; the engine opens only its own "
                       "folders to them",
                       group, file.string(), closed);
    }
}

} // namespace

void writeSessionFile() {
    if (!webUIUseAuthorization()) {
        QS_LOG_WARNING("WebUIUseAuthorization is off: the local REST API is open to every local process");
        return;
    }
    const std::string group = WebUISessionGroup.value();
    // With an empty group this is already the owner-only write, so a failure then goes straight to
    // the last error record.
    if (writeOwnerOnlyFile(sessionFilePath(), sessionGuid(), group)) {
        if (!group.empty()) {
            openWayToGroup(group);
        }
        return;
    }
    if (!group.empty()) {
        QS_LOG_ERROR("Can't give group {} read access to the session file {}", group, sessionFilePath().string());
        // A group that can't be given access must not cost the owner the file, so the write is
        // repeated without the group. The folders stay as they are in this case.
        if (writeOwnerOnlyFile(sessionFilePath(), sessionGuid())) {
            return;
        }
    }
    // Clients that can't read it can't authorise; the server runs all the same.
    QS_LOG_ERROR("Can't write the session file {}", sessionFilePath().string());
}

void connectFileHistory() {
    static std::once_flag connected;
    // A second connection would record every event twice, so repeated calls must do nothing. The
    // early return without RichUI also completes the call: switching RichUI on later has no effect
    // until the process restarts.
    std::call_once(connected, []() {
        if (!svc<SettingsManager>()->getBool("RichUI", false)) {
            return;
        }
        // The history is a view for the desktop program: its failure must not fail the transfer
        // or job that published the event.
        fileEventSignal.connect([](JobSetPtr job, const CFSObject& object, CFSObject::Event event, std::string details) {
            try {
                svc<db::FileAccessHistoryDAO>()->onFileEvent(job, object, event, details);
            } catch (const std::exception& e) {
                QS_LOG_ERROR("Can't record the file event of {}: {}", object.getLocalPath().string(), e.what());
            }
        });
        fileFlagSignal.connect([](JobSetPtr job, const CFSObject& folder, bool purged) {
            try {
                svc<db::FileAccessHistoryDAO>()->removeDirectory(job, folder, purged);
            } catch (const std::exception& e) {
                QS_LOG_ERROR("Can't record the removal of {}: {}", folder.getLocalPath().string(), e.what());
            }
        });
    });
}

// Made at the first call, which the language keeps thread-safe, and valid by reference until the
// process ends. Comparisons with it must allow for the lower case.
const std::string& sessionGuid() {
    static const std::string guid = boost::algorithm::to_lower_copy(generateUuid().str());
    return guid;
}

// Kept from the first call on, so that all callers agree even if the setting changes during the
// run.
bool webUIUseAuthorization() {
    static const bool required = WebUIUseAuthorization.toBool();
    return required;
}

Path sessionFilePath() {
    return platform::getVarDir(*svc<SettingsManager>(), true) / "webUISession";
}

} // namespace http

std::shared_ptr<http::server3::server> newHTTPServer() {
    int32_t port = 0;
    try {
        port = WebUIPort.toInt();
    } catch (const std::exception&) {
        return {};
    }
    const std::string address = WebUIAddress.value();
    for (int attempt = 0; attempt < http::kStartAttempts; ++attempt) {
        try {
            auto started = http::startServer(address, port);
            // The port in use can differ from the configured one: with WebUIPort 0 the system has
            // picked it, and only the server knows the number.
            const uint16_t realPort = started->port();
            // The session file comes before the PORT line: a program that waits for that line can
            // then read the file at once.
            http::writeSessionFile();
            http::cleanupEventsQueue();
            http::connectUiEventListeners();
            http::connectFileHistory();
            printLine("PORT={}", realPort);
            QS_LOG_INFO("Internal HTTP server started listening on {}:{}", address, realPort);
            return started;
        } catch (const std::exception& e) {
            QS_LOG_WARNING("Error starting internal HTTP server listening. {}", e.what());
        }
    }
    QS_LOG_FATAL("Error starting internal HTTP server listening on {}:{}", address, port);
    // Control must not come back from this call, since no value is returned after it.
    platform::exitApplication(http::kExitPortUnavailable);
}

// Every caller gets a reference to the same handle, built once at the first call. It is given the
// factory and not a finished server.
template <>
const InjectPtr<http::server3::server>& svc<http::server3::server>() {
    static const InjectPtr<http::server3::server> handle{InjectPtr<http::server3::server>::Factory(&newHTTPServer)};
    return handle;
}

} // namespace qs
