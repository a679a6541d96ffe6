#pragma once
// The process-wide service registry. svc<T>() hands out the one handle of service type T; the
// handle creates the service the first time somebody dereferences it, through the factory it was
// built with. Nothing is created at start-up, and a created service is never replaced.
//
// The handles of svc<T>() are process handles: their services end in the process's one orderly
// shutdown (utils/ServiceRegistry.h), which stops the engine's threads before it releases any
// service. A released service is never handed out: the handle gives null from then on, and
// creates nothing more. Other handles (tests, copies) keep their service until they are
// destroyed.
//
// Creation runs under one recursive mutex per service type, so concurrent first uses create one
// service, and a service constructor may reach other services. A factory that throws (or returns
// null) leaves the handle empty; the next dereference tries again.

#include "utils/ServiceRegistry.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>

namespace qs {

// Marks the handle of svc<T>() (see above).
struct ProcessService {};

template <typename T>
class InjectPtr {
public:
    using Factory = std::function<std::shared_ptr<T>()>;

    // Builds the service with copies of the arguments.
    template <typename... Args>
        requires(!(sizeof...(Args) == 1 && (std::is_convertible_v<Args, Factory> && ...)) &&
                 !(std::is_same_v<std::decay_t<Args>, InjectPtr> || ...) &&
                 !(std::is_same_v<std::decay_t<Args>, ProcessService> || ...))
    explicit InjectPtr(Args... args) : factory_([args...]() { return std::make_shared<T>(args...); }) {}

    explicit InjectPtr(const Factory& factory) : factory_(factory) {}

    // A process handle, with the default constructor or a factory of its own.
    explicit InjectPtr(ProcessService) : InjectPtr() { processHandle_ = true; }
    InjectPtr(ProcessService, const Factory& factory) : factory_(factory) { processHandle_ = true; }

    // A copy shares the service that exists now, but is no process handle.
    InjectPtr(const InjectPtr& other) : instance_(other.instance()), factory_(other.factory_) {
        published_.store(instance_.get(), std::memory_order_release);
    }

    InjectPtr& operator=(const InjectPtr&) = delete;

    virtual ~InjectPtr() {
        if (processHandle_) {
            ServiceRegistry::shutdown();
        }
        release();
    }

    T* operator->() const {
        ensureInstance();
        return published_.load(std::memory_order_acquire);
    }

    T& operator*() const { return *operator->(); }

    // True while this handle holds no service; never creates one.
    bool empty() const { return published_.load(std::memory_order_acquire) == nullptr; }

private:
    // Never destroyed: a handle may be used while the static objects are destroyed.
    static std::recursive_mutex& creationMutex() {
        static auto* const mutex = new std::recursive_mutex;
        return *mutex;
    }

    std::shared_ptr<T> instance() const {
        std::lock_guard lock(creationMutex());
        return instance_;
    }

    void ensureInstance() const {
        if (published_.load(std::memory_order_acquire) != nullptr) {
            return;
        }
        std::lock_guard lock(creationMutex());
        if (instance_ || released_ || !factory_ || (processHandle_ && !ServiceRegistry::creating())) {
            return;
        }
        std::shared_ptr<T> created = factory_();
        if (!created) {
            return;
        }
        if (processHandle_ && !ServiceRegistry::addService([this]() { release(); })) {
            return;
        }
        instance_ = std::move(created);
        published_.store(instance_.get(), std::memory_order_release);
    }

    // The service goes (unless a copy still shares it) outside the lock: its destructor may
    // reach other services.
    void release() const {
        std::shared_ptr<T> gone;
        {
            std::lock_guard lock(creationMutex());
            released_ = true;
            published_.store(nullptr, std::memory_order_release);
            gone = std::move(instance_);
        }
    }

    mutable std::shared_ptr<T> instance_;
    mutable std::atomic<T*> published_{nullptr};
    mutable bool released_ = false;
    bool processHandle_ = false;
    Factory factory_;
};

// Lets Boost.Bind call members of a service through a handle bound by value.
template <typename T>
T* get_pointer(const InjectPtr<T>& handle) {
    return handle.operator->();
}

// The one handle of service type T. Services whose creation is more than a default constructor
// specialise this function in their own header.
template <typename T>
const InjectPtr<T>& svc() {
    static const InjectPtr<T> handle{ProcessService{}};
    return handle;
}

} // namespace qs
