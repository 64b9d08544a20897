#pragma once
// Idle keep-alive connections of one client, by origin (and proxy). A connection is reused
// only until its lifetime since opening has passed; one that failed is never put back.
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/Sync.h"
#include "os/Tcp.h"

namespace Veridane::Http {

struct HttpConnection {
    std::unique_ptr<Os::ByteStream> Stream;
    // Bytes read from the stream that no answer has used yet.
    std::string Pending;
    Base::Deadline::Clock::time_point Opened;
    std::string Key;
    // It carried an answer before, so the server may have closed it meanwhile.
    bool Reused = false;
};

class ConnectionPool {
public:
    explicit ConnectionPool(std::chrono::milliseconds lifetime) : lifetime_(lifetime) {}

    // An idle connection for the key, the most recently used first; none when there is none.
    std::unique_ptr<HttpConnection> Take(const std::string& key);
    // Keeps a connection whose last answer ended cleanly; drops it when expired or shut down.
    void Give(std::unique_ptr<HttpConnection> connection);

    // Fires when the client shuts down.
    std::stop_token ShutdownToken() const { return shutdown_.get_token(); }
    void Shutdown();
    std::size_t Count();

private:
    bool Expired(const HttpConnection& connection) const;

    std::chrono::milliseconds lifetime_;
    std::stop_source shutdown_;
    std::mutex mutex_;
    std::map<std::string, std::vector<std::unique_ptr<HttpConnection>>> idle_;
};

}  // namespace Veridane::Http
