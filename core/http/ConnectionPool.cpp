/*
 * Keeps idle keep-alive connections in lists keyed by a string, guarded by one mutex. Take pops
 * the newest connection that has not expired, Give parks a connection again, and Shutdown stops
 * the pool from accepting connections and drops every idle one. Expiry is measured from when the
 * connection was opened, not from its last use.
 */
#include "core/http/ConnectionPool.h"

namespace Veridane::Http {

bool ConnectionPool::Expired(const HttpConnection& connection) const {
    // A connection exactly lifetime_ old already counts as expired.
    return Base::Deadline::Clock::now() - connection.Opened >= lifetime_;
}

std::unique_ptr<HttpConnection> ConnectionPool::Take(const std::string& key) {
    std::vector<std::unique_ptr<HttpConnection>> expired;
    std::unique_ptr<HttpConnection> found;
    {
        std::lock_guard lock(mutex_);
        auto it = idle_.find(key);
        if (it == idle_.end()) return nullptr;
        auto& list = it->second;
        // Stops at the first live connection. Expired connections popped on the way end up in
        // `expired` and are destroyed after the lock is released.
        while (!list.empty() && !found) {
            auto connection = std::move(list.back());
            list.pop_back();
            if (Expired(*connection)) expired.push_back(std::move(connection));
            else found = std::move(connection);
        }
        // An emptied list's key is erased, so idle_ never keeps empty entries.
        if (list.empty()) idle_.erase(it);
    }
    // Expired connections close outside the lock.
    return found;
}

void ConnectionPool::Give(std::unique_ptr<HttpConnection> connection) {
    if (!connection || Expired(*connection) || shutdown_.stop_requested()) return;
    connection->Reused = true;
    std::lock_guard lock(mutex_);
    // Checked again under the lock. Shutdown requests the stop before it takes the lock to swap
    // idle_, so this check keeps a connection from being parked after the swap.
    if (shutdown_.stop_requested()) return;
    idle_[connection->Key].push_back(std::move(connection));
}

void ConnectionPool::Shutdown() {
    shutdown_.request_stop();
    // Declared before the lock guard, so the swapped-out connections are destroyed after the lock
    // is released.
    std::map<std::string, std::vector<std::unique_ptr<HttpConnection>>> closing;
    std::lock_guard lock(mutex_);
    closing.swap(idle_);
}

std::size_t ConnectionPool::Count() {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& [key, list] : idle_) count += list.size();
    return count;
}

}  // namespace Veridane::Http
