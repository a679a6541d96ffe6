// Client::testConnection: the wait for a peer that can't be reached to take a connection again.
#include "http/Client.h"

#include "core/Log.h"
#include "core/Platform.h"
#include "core/ProcessState.h"
#include "core/SecretMask.h"
#include "core/Signals.h"
#include "core/WatchDog.h"
#include "http/BackoffDelayObject.h"
#include "http/BlockingTcpClient.h"
#include "http/ExchangeWatch.h"
#include "http/HttpMessage.h"
#include "http/HttpSettings.h"
#include "utils/ErrorText.h"
#include "utils/LogEntry.h"
#include "utils/StringUtil.h"

#include <boost/system/system_error.hpp>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

namespace qs::http {

namespace {

constexpr const char* turnName = "static bool qs::http::Client::testConnection(const std::string&)";

// One peer (scheme, host and port) the process waits for. Its outage has one pace: callers for
// the same peer take turns, so that an outage is tried once per turn and not once per thread,
// and the pace starts again as soon as the peer takes a connection. Other peers are no business
// of its: a storage that is down does not slow the wait for another address.
struct Peer {
    std::mutex mutex;
    std::condition_variable released;
    bool taken = false;
    BackoffDelayObject backoff;
};

struct Peers {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Peer>> byAddress;
};

// Never destroyed: a thread may still be waiting here while the process ends.
Peers& peers() {
    static auto* instance = new Peers;
    return *instance;
}

std::shared_ptr<Peer> peerOf(const std::string& address) {
    Peers& all = peers();
    const std::lock_guard lock(all.mutex);
    auto& peer = all.byAddress[address];
    if (!peer) {
        peer = std::make_shared<Peer>();
    }
    return peer;
}

// Holds the peer's turn from construction to destruction; a waiting caller tells the watchdog
// it is alive every 3 seconds. (A flag under a condition variable rather than a timed mutex,
// whose timed lock the thread sanitizer can't follow.)
class Turn {
public:
    explicit Turn(Peer& peer) : peer_(peer) {
        std::unique_lock lock(peer_.mutex);
        while (peer_.taken) {
            if (peer_.released.wait_for(lock, std::chrono::seconds(3)) == std::cv_status::timeout) {
                svc<WatchDog>()->touch(turnName);
            }
        }
        peer_.taken = true;
    }
    ~Turn() {
        {
            const std::lock_guard lock(peer_.mutex);
            peer_.taken = false;
        }
        peer_.released.notify_one();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

private:
    Peer& peer_;
};

} // namespace

bool Client::testConnection(const std::string& url) {
    http::request target;
    target.url = url;
    parseUrl(target);
    const std::string address = util::urlAddress(url);
    const std::shared_ptr<Peer> peer = peerOf(address);
    const Turn turn(*peer);
    // Each failed attempt counts against the peer's wait, which the wait watch says on standard
    // error and ends in a run that gives up (cloud/WaitWatch.h); a connection it takes is no
    // answer yet, so it does not end that wait.
    exchange_watch::ConnectionWait waiting(url, "the server");
    for (int failures = 0;; ++failures) {
        peer->backoff.wait();
        try {
            BlockingTcpClient connection(std::chrono::seconds(30));
            connection.connect(connection.resolve(target.host, target.port, settings::internalDns()));
        } catch (const std::exception& error) {
            // The step's error names the step ("connect: Too many open files"): the code decides.
            const auto* system = dynamic_cast<const boost::system::system_error*>(&error);
            if (std::string_view(error.what()) == "Too many open files" ||
                (system && system->code() == boost::system::errc::too_many_files_open)) {
                QS_LOG_FATAL("Unable open socket ({}). Restarting...", error.what());
                platform::exitApplication(0);
            }
            const std::string failure = util::withoutSourcePosition(error.what());
            waiting.failed(error);
            QS_LOG_INFO("HTTP test connection to \"{}\" failed: {}", logs::maskSecrets(url), failure);
            if (failures == 0) {
                // An engine that waits on says so in its log and in its status until the peer
                // is back.
                const std::string waitingFor = fmt::format("Waiting for {} to take a connection ({})", address, failure);
                QS_LOG_WARNING("{}", waitingFor);
                errorEventSignal("connection", waitingFor, "ERROR_CONNECTION");
            }
            continue;
        }
        // The outage is over: the next one starts its pace afresh.
        peer->backoff = BackoffDelayObject();
        if (failures > 0) {
            QS_LOG_INFO("{} takes connections again after {} failed attempts", address, failures);
            eventSignal("connection", "");
        }
        return true;
    }
}

} // namespace qs::http
