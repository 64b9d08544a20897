#pragma once
// A DNS server for tests: answers every A query with 127.0.0.1 and counts the names it was
// asked, so that a lookup through the system resolver can be made to succeed and be seen.
// Names under "invalid." do not exist (name error); names under "failing.test." get a server
// failure, as from a resolver that cannot answer.
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "os/Udp.h"

namespace Veridane::Testing {

// True inside own-dns.sh, whose namespace sends the system resolver's queries to 127.0.0.1:53.
inline bool OwnResolver() { return std::getenv("VD_TEST_OWN_DNS") != nullptr; }

class DnsResponder {
public:
    // Listens on 127.0.0.1 at the port (53 for the system resolver of an isolated test).
    explicit DnsResponder(std::uint16_t port = 53) {
        auto socket = Os::UdpSocket::Bind(*Os::IpAddress::Parse("127.0.0.1"), port);
        if (!socket) return;
        socket_.emplace(std::move(*socket));
        thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
    }
    bool Listening() const { return socket_.has_value(); }

    std::vector<std::string> Names() {
        std::lock_guard lock(mutex_);
        return names_;
    }

private:
    void Serve(std::stop_token stop) {
        while (!stop.stop_requested()) {
            auto received = socket_->Receive(Base::Deadline(stop, std::chrono::milliseconds(200)));
            if (!received.Datagram) continue;
            auto& query = received.Datagram->Bytes;
            if (query.size() < 12) continue;
            // The question: labels up to the root, then type and class.
            size_t end = 12;
            std::string name;
            while (end < query.size() && query[end] != 0) {
                size_t length = query[end];
                if (!name.empty()) name += '.';
                name.append(query.begin() + end + 1, query.begin() + std::min(query.size(), end + 1 + length));
                end += length + 1;
            }
            end += 5;
            if (end > query.size()) continue;
            {
                std::lock_guard lock(mutex_);
                names_.push_back(name);
            }
            std::uint8_t code = Under(name, "invalid") ? 3 : Under(name, "failing.test") ? 2 : 0;
            bool isA = code == 0 && query[end - 4] == 0 && query[end - 3] == 1;
            std::vector<std::uint8_t> answer(query.begin(), query.begin() + end);
            answer[2] = 0x81;
            answer[3] = 0x80 | code;
            answer[6] = 0;
            answer[7] = isA ? 1 : 0;
            answer[8] = answer[9] = answer[10] = answer[11] = 0;
            if (isA) {
                const std::uint8_t record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 127, 0, 0, 1};
                answer.insert(answer.end(), std::begin(record), std::end(record));
            }
            (void)socket_->SendTo(received.Datagram->From, received.Datagram->FromPort, answer);
        }
    }

    static bool Under(const std::string& name, const std::string& domain) {
        std::string lower;
        for (char c : name) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        return lower == domain ||
               (lower.size() > domain.size() && lower.compare(lower.size() - domain.size() - 1, std::string::npos, "." + domain) == 0);
    }

    std::optional<Os::UdpSocket> socket_;
    std::mutex mutex_;
    std::vector<std::string> names_;
    std::jthread thread_;
};

}  // namespace Veridane::Testing
