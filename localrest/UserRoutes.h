#pragma once
// The routes that attach the engine to an account and detach it: POST:user (log in), PUT:user
// (sign up, then log in), DELETE:user (log out and restart) and POST:oauth (partner log-in).
//
// None of the log-in routes talks to the service: they check the request, store the credentials
// in the settings and release the engine's waiting authentication step, whose outcome reaches the
// desktop program as "login"/"authenticate" UI events. POST:user, PUT:user and POST:oauth answer
// 202 at once and do the rest on the worker pool; failures after the 202 arrive only as UI events
// and log records. A plain password is never stored: the settings get the hashed pair
// (HashedPassword, HashedPersonalKey).

namespace qs::http {

class RestRequestHandler;

void registerUserRoutes(RestRequestHandler& router);

} // namespace qs::http
