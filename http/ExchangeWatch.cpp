/*
 * Keeps one process-wide table, keyed by server address, of which servers are failing, since when
 * and why. Exchange and ConnectionWait record the outcome of an attempt in it; a failure first
 * goes through failureReason, which turns an error or a reply into a phrase. A good answer ends
 * the wait and clears the flags that claimAnnouncement and reportedInStatus set. One mutex guards
 * the table, and waits() hands out copies, so its callers hold nothing that a recording thread
 * could change.
 */
#include "http/ExchangeWatch.h"

#include "core/Log.h"
#include "core/Signals.h"
#include "http/Client.h"
#include "http/HttpError.h"
#include "http/HttpSettings.h"
#include "utils/Clock.h"
#include "utils/ErrorText.h"
#include "utils/StringUtil.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <string_view>
#include <utility>

namespace qs::http::exchange_watch {

namespace {

struct Server {
    // Empty while no exchange or connection wait has recorded anything, since the flag setters can
    // create an entry too.
    std::string name;
    // A failure came and no good answer since: the server is waited on from `since`.
    bool failing = false;
    // Meaningful only while `failing` is true; a good answer leaves the old value behind.
    std::chrono::steady_clock::time_point since;
    std::string reason;
    // The wait on it was said since it last answered well.
    bool announced = false;
    // The wait went to the log and the status as an error (reportedInStatus).
    bool reported = false;
};

struct State {
    std::mutex mutex;
    std::map<std::string, Server> servers;
};

// Never destroyed: requests on other threads may still record while the process ends.
State& state() {
    static auto* instance = new State;
    return *instance;
}

// `server` names the server unless an exchange named it already and `onlyWhenUnnamed`.
void recordFailure(const std::string& address, const std::string& server, std::string reason, bool onlyWhenUnnamed) {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    Server& entry = s.servers[address];
    // Exchanges replace the name each time, while a ConnectionWait only fills an empty one, so its
    // general "the server" can't overwrite "the storage".
    if (entry.name.empty() || !onlyWhenUnnamed) {
        entry.name = server;
    }
    // Only the first failure of an outage sets the start, while the reason follows the latest one.
    // With failures at 10 s and 40 s, a question at 100 s gets a length of 90 s and the second
    // failure's reason.
    if (!entry.failing) {
        entry.failing = true;
        entry.since = clock().steadyNow();
    }
    entry.reason = std::move(reason);
}

void recordGoodAnswer(const std::string& address, const std::string& server) {
    bool wasAnnounced = false;
    std::string name;
    {
        State& s = state();
        const std::lock_guard lock(s.mutex);
        Server& entry = s.servers[address];
        entry.name = server;
        // Has to be read before the resets below. It looks at `reported`, so a wait that was
        // merely claimed through claimAnnouncement ends without a message.
        wasAnnounced = entry.failing && entry.reported;
        entry.failing = false;
        entry.announced = false;
        entry.reported = false;
        entry.reason.clear();
        // Copied so that the log line and the signal go out after the lock is released: a handler
        // that called waits() under this non-recursive mutex would deadlock.
        name = entry.name;
    }
    if (wasAnnounced) {
        // A waiting engine said so in its log and status: it says as well that the wait is over.
        QS_LOG_INFO("{} at {} answers again", name, address);
        eventSignal("connection", "");
    }
}

// The step of a failed socket operation: its error text starts with it ("connect: ...").
std::string_view stepOf(const std::exception& failure) {
    const std::string_view text = failure.what();
    // Without a colon, find gives npos and the whole text is returned. The view points into the
    // exception's own text, so it must not outlive the exception.
    return text.substr(0, text.find(':'));
}

} // namespace

bool failedAnswer(const reply& answer) {
    // A 404 or 403 counts as good here: the server is up and answering, even if the caller treats
    // the reply as an error.
    return answer.status >= 500;
}

std::string failureReason(const reply& answer) {
    std::string reason(util::trim(answer.reason));
    if (reason.empty()) {
        // Fills in only a blank reason: an empty 503 reads "answered 503 Service Unavailable",
        // while a status not listed, such as 599, reads "answered 599".
        switch (answer.status) {
        case 500: reason = "Internal Server Error"; break;
        case 501: reason = "Not Implemented"; break;
        case 502: reason = "Bad Gateway"; break;
        case 503: reason = "Service Unavailable"; break;
        case 504: reason = "Gateway Timeout"; break;
        default: break;
        }
    }
    return reason.empty() ? fmt::format("answered {}", answer.status) : fmt::format("answered {} {}", answer.status, reason);
}

std::string failureReason(const std::exception& failure) {
    namespace error = boost::asio::error;
    // The tests run from specific to general, and their order matters. HttpError comes first
    // because it carries a whole reply, whose status says more than the error text.
    if (const auto* answer = dynamic_cast<const HttpError*>(&failure)) {
        return failureReason(answer->response());
    }
    const auto* system = dynamic_cast<const boost::system::system_error*>(&failure);
    // Errors without a system code, such as the client's "Invalid response", are taken as a reply
    // that could not be read.
    if (system == nullptr) {
        return fmt::format("gave an answer that could not be read ({})", util::withoutSourcePosition(failure.what()));
    }
    const boost::system::error_code& code = system->code();
    if (code == boost::system::errc::connection_refused) {
        return "refused connections";
    }
    // wasRefused also matches a refused connection, which has returned above, so only an
    // unreachable host or network gets this phrase.
    if (wasRefused(failure)) {
        return "could not be reached";
    }
    if (code == error::connection_reset || code == error::connection_aborted || code == error::broken_pipe) {
        return "reset the connection";
    }
    if (code == error::eof || code == boost::asio::ssl::error::stream_truncated) {
        return "closed the connection before it answered in full";
    }
    if (code == error::timed_out || code == boost::system::errc::timed_out) {
        // The low-speed breach shares its code with an ordinary time-out and differs only by this
        // attached flag, so it is tested before the step. The pointer is null when no flag was
        // attached.
        const bool* slow = boost::get_error_info<low_speed_info>(*system);
        if (slow && *slow) {
            return fmt::format("sent less than LowSpeedBytes ({} bytes) in LowSpeedSeconds ({} s)", settings::lowSpeedBytes(),
                               settings::lowSpeedSeconds());
        }
        if (stepOf(failure) == "connect") {
            return fmt::format("did not take a connection within SocketTimeout ({} s)", settings::socketTimeout());
        }
        return fmt::format("did not answer within SocketTimeout ({} s)", settings::socketTimeout());
    }
    if (stepOf(failure) == "resolve") {
        return "could not be found (its name does not resolve)";
    }
    return fmt::format("failed ({})", util::withoutSourcePosition(failure.what()));
}

Exchange::Exchange(const std::string& url, std::string server)
    : address_(util::urlAddress(url)), server_(std::move(server)) {}

void Exchange::answered(const reply& answer) {
    if (failedAnswer(answer)) {
        recordFailure(address_, server_, failureReason(answer), false);
    } else {
        recordGoodAnswer(address_, server_);
    }
}

void Exchange::failed(const std::exception& failure) {
    recordFailure(address_, server_, failureReason(failure), false);
}

ConnectionWait::ConnectionWait(const std::string& url, const std::string& server)
    : address_(util::urlAddress(url)), server_(server) {}

void ConnectionWait::failed(const std::exception& failure) {
    recordFailure(address_, server_, failureReason(failure), true);
}

void executeWatched(Client& client, const std::string& server) {
    // Stays set after the call, as nothing here restores the earlier value.
    client.watchedAs = server;
    client.execute();
}

bool wasRefused(const std::exception& failure) {
    const auto* system = dynamic_cast<const boost::system::system_error*>(&failure);
    if (system == nullptr) {
        return false;
    }
    const boost::system::error_code& code = system->code();
    // Comparing with errc conditions matches the platform's own codes as well. Time-outs and
    // resets don't count as refusals.
    return code == boost::system::errc::connection_refused || code == boost::system::errc::host_unreachable ||
           code == boost::system::errc::network_unreachable;
}

std::vector<Wait> waits() {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    // Read under the lock, so no failure can be recorded between this reading and the loop, and
    // all lengths are measured to the same moment.
    const auto now = clock().steadyNow();
    std::vector<Wait> waited;
    for (const auto& [address, entry] : s.servers) {
        // Servers that recovered keep their entry, so the flag decides and not mere presence.
        if (entry.failing) {
            waited.push_back({entry.name + " at " + address, address, now - entry.since, entry.reason});
        }
    }
    return waited;
}

bool waitedOn(const std::string& address) {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    // Uses find, as operator[] would add an entry for every address asked about.
    const auto found = s.servers.find(address);
    return found != s.servers.end() && found->second.failing;
}

void reportedInStatus(const std::string& address) {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    // Takes effect only if the server is failing when its next good answer comes; otherwise that
    // answer just clears the flag.
    s.servers[address].reported = true;
}

bool claimAnnouncement(const std::string& address) {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    Server& entry = s.servers[address];
    // Returns the old flag inverted while setting it: the first call gets true, the second false,
    // until a good answer resets it. The lock keeps two threads from both getting true.
    return !std::exchange(entry.announced, true);
}

} // namespace qs::http::exchange_watch
