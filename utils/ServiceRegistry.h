#pragma once
// The one orderly end of the process-wide services (the handles of qs::svc<T>()).
//
// A process handle registers its service here once the service exists, and a service that runs
// threads of its own registers a stopper that stops and joins them. shutdown() runs once: every
// stopper first, newest first, so that no thread of the engine still runs; then every service is
// released, the one created last first, and its handle hands out null from then on. A service
// still being created while the stoppers run is stopped and released like the others; once the
// release has begun, no service is created any more.
//
// The destruction of the first process handle (a return from main, std::exit) runs the shutdown,
// before any service is destroyed; a program may also call it earlier. _exit skips it, as it
// skips every destructor. Any thread may call any function here; a stopper runs on the thread
// that shuts down and must not wait for that thread itself.

#include <functional>

namespace qs {

class ServiceRegistry {
public:
    using Stopper = std::function<void()>;
    using Release = std::function<void()>;

    ServiceRegistry() = delete;

    static void addStopper(Stopper stopper);
    // Returns false once the release has begun: the caller must not publish the service then.
    static bool addService(Release release);
    // True until the release of the services begins.
    static bool creating();
    static void shutdown();
};

} // namespace qs
