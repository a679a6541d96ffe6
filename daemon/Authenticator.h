#pragma once
// The engine's log-in at start-up and what belongs with it: the credentials the configuration
// file keeps (a password or a refresh token written there in the clear is enciphered before
// every round), the rounds of asking the service for a session (waiting
// for new credentials, through a settings reload, while there are none or they are refused), and
// the StatusFile file that tells an installer how the log-in went.
//
// logIn() returns once a session is held; only then is a password the file kept in the clear
// replaced there by its enciphered form, so that a refused password stays as it was written. It
// may end the process (qs::platform::exitApplication):
//   10  refused credentials of a partner channel without a rich UI
//   1   refused or missing credentials in service mode
// While it waits (service back-off, a temporary block, new credentials) the watchdog is paused;
// after each wait it touches the watched signature it was given.
//
// The configuration file is saved only when its last read succeeded (noteConfigRead): a file
// that could not be read looks empty, and saving then would replace what the user wrote.
//
// One Authenticator per engine, used on the main thread; writeStatusFile may run on any thread.

#include <boost/signals2/connection.hpp>

#include <string>
#include <vector>

namespace qs {

namespace http {
class BackoffDelayObject;
}

class Authenticator {
public:
    // `watchedSignature`: the watchdog entry of the thread that logs in, touched after each wait.
    explicit Authenticator(std::string watchedSignature);

    // True when the configuration folder is "none": no configuration file is read or written.
    static bool withoutConfigFile();

    // Records how the latest read of the configuration file went (the reload's error text, empty
    // on success) and whether the file may be saved over from now on.
    void noteConfigRead(const std::string& reloadError);
    bool configReadable() const { return configReadable_; }

    // Removes the StatusFile file an earlier run left; a failure is logged.
    static void removeStatusFileOfEarlierRun();
    // From now on every log-in event and error rewrites the StatusFile file (when one is set).
    void reportToStatusFile();
    // Rewrites the StatusFile file: "login"/"register" + " successful"/" failed", then the detail.
    // Actions other than "authenticate", "login" and "register" leave it alone. Never throws.
    static void writeStatusFile(const std::string& result, const std::string& action, const std::string& detail);

    // Logs in; see the top of this file.
    void logIn();

private:
    // How one round logs in: no `login` when the credentials it needs are missing.
    struct Attempt;

    // A refresh token in the configuration file in the clear: enciphered there. A password in
    // the clear: enciphered in the settings; true when the file is to be saved with it once the
    // log-in succeeded.
    bool protectStoredSecrets();
    // Saves the configuration file, unless its last read failed.
    void saveConfig();
    // A round of the account channels (PASSWORD, HMAC): user name and password hash. A missing
    // user name in the first round is told to the status file (`statusFile` set) only.
    Attempt accountAttempt(bool firstRound, const std::string& statusFile);
    // A round of a partner channel: authorization code and state, or the stored refresh token.
    Attempt partnerAttempt(const std::string& channel);
    // Asks until a session is held (true) or the credentials are refused and dropped (false).
    bool holdSession(const Attempt& attempt, http::BackoffDelayObject& backoff);
    // Drops the user name, password hash and personal key from the settings.
    void forgetCredentials();
    // Waits, with the watchdog paused, for a settings reload that may bring new credentials.
    void waitForCredentials();
    [[noreturn]] static void exitForRefusedCredentials(const std::string& code);

    std::string watchedSignature_;
    bool configReadable_ = true;
    std::vector<boost::signals2::scoped_connection> statusFileConnections_;
};

} // namespace qs
