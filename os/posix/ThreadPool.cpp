#include <memory>

#include "base/Sync.h"
#include "os/ThreadPoolSubmit.h"

namespace Veridane::Os::ThreadPool::Detail {

// Every thread the spares give is a thread of its own while the work holds it.
bool Submit(std::function<void()>& work, Hold hold) noexcept {
    std::shared_ptr<std::function<void()>> owned;
    try {
        Allocating(hold);
        owned = std::make_shared<std::function<void()>>(std::move(work));
        if (ThreadRefused(hold)) {
            work = std::move(*owned);
            return false;
        }
        Base::Detail::RunOnSpareThread([owned] { Guarded(*owned); });
        return true;
    } catch (...) {
        // Given back: no thread took it.
        if (owned) work = std::move(*owned);
        return false;
    }
}

}  // namespace Veridane::Os::ThreadPool::Detail
