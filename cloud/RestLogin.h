#pragma once
// Sessions and log-in of the cloud REST API. auth logs in with the account's user name and
// password hash (an hmac-signed GET /account/session); authPX logs in through the partner channel
// with an authorisation code or a refresh token. Each stores how to log in again (the login
// function), so that getSession can renew the session when the service answers 401 without
// knowing how the engine logged in first.
//
// The session value itself and setSession are in cloud/RestSession.h.
//
// Threads: getSession serialises log-ins under the process-wide recursive session mutex; other
// threads wait and then get the new session. auth and authPX may run on any thread. Session
// GUIDs, signatures, refresh tokens and codes are never logged.

#include "cloud/RestSession.h"
#include "utils/UUID.h"

#include <string>

namespace qs::rest {

struct AuthResult {
    // 0 logged in; 1 failed for a reason that may pass; 2 credentials rejected.
    int code = 1;
    // The service's "errorMessage", or the text of the failure.
    std::string errorMessage;
    // Nil unless code is 0.
    UUID sessionId;
    // The account user name and the new refresh token of a partner log-in.
    std::string user;
    std::string refreshToken;
};

// The current session, logging in first when there is none or when forced. Failures that may
// pass are retried every 3 s (with a service-status check) without end; rejected credentials end
// the process with code 1 (after removing the stored credentials in service mode). Throws
// std::runtime_error "Not signed in" when nobody has logged in yet.
UUID getSession(bool force);

// Log-in with HMAC credentials; one HTTP attempt with singleAttempt, else up to 10.
AuthResult auth(bool singleAttempt, std::string userName, std::string passwordHash, std::string clientHost);
// Partner log-in with a refresh token, or else an authorisation code and state.
AuthResult authPX(std::string channel, std::string code, std::string state, std::string refreshToken);

} // namespace qs::rest
