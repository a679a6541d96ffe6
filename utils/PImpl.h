#pragma once
// Owning holder of a class's private implementation. A service class declares its Impl privately,
// holds one PImpl<Impl>, and forwards its public methods through operator->, so that its header
// stays light and a change inside the service rebuilds one file.

#include <utility>

namespace qs {

template <typename Impl>
class PImpl {
public:
    template <typename... Args>
    explicit PImpl(Args&&... args) : impl_(new Impl(std::forward<Args>(args)...)) {}

    PImpl(const PImpl&) = delete;
    PImpl& operator=(const PImpl&) = delete;

    virtual ~PImpl() { delete impl_; }

    Impl* operator->() const { return impl_; }
    Impl& operator*() const { return *impl_; }

private:
    Impl* impl_;
};

} // namespace qs
