#pragma once
// DNS probe messages: the A-record query, the check that a datagram answers it, and the time a
// resolver takes to answer over UDP port 53 (the timing over DNS over HTTPS sits above the HTTP
// client, in core/http/DnsWireDoh.h). Only the fact and the time of an answer count; its
// content is never read beyond the header.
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

// A programming error in an argument, such as a name that cannot be encoded.
class ArgumentError : public std::invalid_argument {
public:
    ArgumentError(const std::string& message, std::string argument)
        : std::invalid_argument(message), argument_(std::move(argument)) {}
    const std::string& Argument() const { return argument_; }

private:
    std::string argument_;
};

namespace DnsWire {

inline constexpr std::uint16_t Port = 53;

// A recursive A/IN query for the name (trailing dots ignored). Throws ArgumentError
// "Invalid domain name" for an empty label or one longer than 63 bytes.
[[nodiscard]] std::vector<std::uint8_t> Query(std::string_view name, std::uint16_t id);
// At least a header, the identifier, and the response bit set; the response code is not read.
bool IsResponse(std::span<const std::uint8_t> message, std::uint16_t id);

// Milliseconds until the server (a literal IPv4 or IPv6 address; names are not looked up)
// answered a query for the name; none on a time-out, a cancellation or a socket failure.
// The port is the DNS port except in tests. Throws ArgumentError for a name Query refuses.
[[nodiscard]] std::optional<std::int32_t> TimeUdp(std::string_view server, std::string_view name,
                                                 std::chrono::milliseconds timeout, std::stop_token token,
                                                 std::uint16_t port = Port);
// Whole milliseconds since start, held to the 32-bit range the probes report in.
std::int32_t ElapsedMilliseconds(std::chrono::steady_clock::time_point start);

}  // namespace DnsWire

}  // namespace Veridane::Core
