#pragma once
// Registration of a new service account: posts the e-mail address and password (with the local
// address and a campaign number) to "/account", authorised by the edition's API key, and reports
// the outcome. Throws nothing; the password is never logged.

#include <string>

namespace qs::rest {

struct RegisterResult {
    // 0 registered; 1 failed (also for every reply that says neither yes nor "exists");
    // 2 an account with this e-mail address exists already.
    int code = 1;
    // The service's "errorMessage", the "WWW-Authenticate" challenge, "Account already exists",
    // or the failure text.
    std::string message;
};

// One HTTP attempt with singleAttempt; otherwise up to 10, and a server error waits for the
// service through the status check before the result is returned.
RegisterResult registerUser(bool singleAttempt, std::string email, std::string password, int campaignId);

} // namespace qs::rest
