#pragma once
// A lock held briefly by a few threads at once. On Windows a slim reader/writer lock held
// exclusively: unlike std::mutex of this runtime it waits without a kernel object, which under
// Wine is a round trip to the server each time the lock is contended.
#include <memory>

namespace Veridane::Os {

class SlimLock {
public:
    SlimLock();
    ~SlimLock();
    SlimLock(const SlimLock&) = delete;
    SlimLock& operator=(const SlimLock&) = delete;

    void lock();
    void unlock();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace Veridane::Os
