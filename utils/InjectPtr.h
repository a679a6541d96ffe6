#pragma once
// The process-wide service registry. svc<T>() hands out the one handle of service type T; the
// handle creates the service the first time somebody dereferences it, through the factory it was
// built with. Nothing is created at start-up, and a created service is never replaced, so the
// pointer that operator-> returns stays valid until normal process exit.
//
// Creation runs under one recursive mutex per service type, so concurrent first uses create one
// service, and a service constructor may reach other services. A factory that throws (or returns
// null) leaves the handle empty; the next dereference tries again.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>

namespace qs {

template <typename T>
class InjectPtr {
public:
    using Factory = std::function<std::shared_ptr<T>()>;

    // Builds the service with copies of the arguments.
    template <typename... Args>
        requires(!(sizeof...(Args) == 1 && (std::is_convertible_v<Args, Factory> && ...)) &&
                 !(std::is_same_v<std::decay_t<Args>, InjectPtr> || ...))
    explicit InjectPtr(Args... args) : factory_([args...]() { return std::make_shared<T>(args...); }) {}

    explicit InjectPtr(const Factory& factory) : factory_(factory) {}

    InjectPtr(const InjectPtr& other) : instance_(other.instance()), factory_(other.factory_) {
        published_.store(instance_.get(), std::memory_order_release);
    }

    InjectPtr& operator=(const InjectPtr&) = delete;

    virtual ~InjectPtr() {
        factory_ = nullptr;
        instance_.reset();
    }

    T* operator->() const {
        ensureInstance();
        return published_.load(std::memory_order_acquire);
    }

    // True while this handle holds no service; never creates one.
    bool empty() const { return published_.load(std::memory_order_acquire) == nullptr; }

private:
    static std::recursive_mutex& creationMutex() {
        static std::recursive_mutex mutex;
        return mutex;
    }

    std::shared_ptr<T> instance() const {
        std::lock_guard lock(creationMutex());
        return instance_;
    }

    void ensureInstance() const {
        if (published_.load(std::memory_order_acquire) != nullptr || !factory_) {
            return;
        }
        std::lock_guard lock(creationMutex());
        if (instance_) {
            return;
        }
        std::shared_ptr<T> created = factory_();
        if (created) {
            instance_ = std::move(created);
            published_.store(instance_.get(), std::memory_order_release);
        }
    }

    mutable std::shared_ptr<T> instance_;
    mutable std::atomic<T*> published_{nullptr};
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
    static const InjectPtr<T> handle;
    return handle;
}

} // namespace qs
