#pragma once
// DNS probe messages: the A-record query, the check that a datagram answers it, and the time a
// resolver takes to answer over UDP port 53 or over DNS over HTTPS. Only the fact and the time
// of an answer count; its content is never read beyond the header.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace Veridane::Core {

class HttpClient;

// A programming error in an argument, such as a name that cannot be encoded.
class ArgumentError : public std::invalid_argument {
public:
    ArgumentError(const std::string& message, std::string argument)
        : std::invalid_argument(message), argument_(std::move(argument)) {}
    const std::string& Argument() const { return argument_; }

private:
    std::string argument_;
};

class DnsWire {
public:
    static constexpr std::uint16_t Port = 53;

    // A recursive A/IN query for the name (trailing dots ignored). Throws ArgumentError
    // "Invalid domain name" for an empty label or one longer than 63 bytes.
    [[nodiscard]] static std::vector<std::uint8_t> Query(std::string_view name, std::uint16_t id);
    // At least a header, the identifier, and the response bit set; the response code is not read.
    static bool IsResponse(std::span<const std::uint8_t> message, std::uint16_t id);

    // Milliseconds until the server (a literal IPv4 or IPv6 address; names are not looked up)
    // answered a query for the name; none on a time-out, a cancellation or a socket failure.
    // The port is the DNS port except in tests. Throws ArgumentError for a name Query refuses.
    [[nodiscard]] static std::optional<std::int32_t> TimeUdp(std::string_view server, std::string_view name,
                                               std::chrono::milliseconds timeout, std::stop_token token,
                                               std::uint16_t port = Port);
    // Milliseconds until the DNS-over-HTTPS server at url answered a POSTed query for the name
    // with a success status and a DNS response, body included; none for any other answer, a
    // request failure, the client's time-out or a cancellation. The url comes from the policy,
    // so one the client cannot use is no answer too. Throws ArgumentError for a name Query refuses.
    [[nodiscard]] static std::optional<std::int32_t> TimeDoh(HttpClient& client, std::string_view url, std::string_view name,
                                               std::stop_token token);
};

}  // namespace Veridane::Core
