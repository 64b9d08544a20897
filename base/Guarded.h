#pragma once
// A value that threads replace and read as a whole: pipe commands, the main loop and the
// protection check share the agent's fields without holding its gate.
#include <mutex>
#include <utility>

namespace Veridane::Base {

template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    T Get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void Set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    // Changes the value in place; `change` must not wait for anything.
    template <class F>
    decltype(auto) Update(F&& change) {
        std::lock_guard lock(mutex_);
        return change(value_);
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

}  // namespace Veridane::Base
