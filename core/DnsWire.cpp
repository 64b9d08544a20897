/*
 * Builds a recursive A query and times how long a resolver at a literal IP address takes to send
 * back a datagram with the query's identifier and the response bit. TimeUdp opens a socket of the
 * address's family, sends the Query bytes and reads datagrams until one passes IsResponse or the
 * deadline (the timeout and the stop token together) ends the wait. Identifiers come from one
 * generator shared by every thread.
 */
#include "core/DnsWire.h"

#include <mutex>
#include <random>

#include "base/Sync.h"
#include "base/Utf8.h"
#include "os/Crypto.h"
#include "os/Resolver.h"
#include "os/Udp.h"

namespace Veridane::Core {

namespace {

// Network byte order, high byte first: 0x1234 goes out as 0x12 then 0x34.
void AppendWord(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

// One byte per character: ASCII as it is, anything else "?".
std::string AsciiLabel(std::string_view label) {
    // After sanitizing, Next can be dereferenced on every step. Each non-ASCII character becomes
    // one '?', whatever its byte count, so "münchen" gives "m?nchen".
    std::string clean = Base::Utf8::Sanitize(label);
    std::string out;
    size_t pos = 0;
    while (pos < clean.size()) {
        char32_t c = *Base::Utf8::Next(clean, pos);
        out += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return out;
}

// Probe identifiers need no secrecy, only variety; one generator serves every thread.
std::uint16_t RandomId() {
    static std::mutex mutex;
    // Seeded once, on first use, from the platform's random source; a function-local static is
    // initialised once even when threads race, and the mutex below guards every draw because the
    // generator keeps state.
    static std::mt19937 generator = [] {
        std::uint32_t seed = 0;
        Os::Crypto::RandomBytes(std::span(reinterpret_cast<std::uint8_t*>(&seed), sizeof seed));
        return std::mt19937(seed);
    }();
    std::uniform_int_distribution<int> range(0, 65534);
    std::lock_guard lock(mutex);
    return static_cast<std::uint16_t>(range(generator));
}

}  // namespace

std::vector<std::uint8_t> DnsWire::Query(std::string_view name, std::uint16_t id) {
    while (!name.empty() && name.back() == '.') name.remove_suffix(1);
    std::vector<std::uint8_t> message;
    // The 12 header bytes, the root byte, 4 bytes of type and class and the first length byte make
    // 18; the name's other bytes, dots included, cover the remaining length bytes, so
    // "example.com" needs 29.
    message.reserve(18 + name.size());
    AppendWord(message, id);
    message.push_back(0x01);  // recursion desired
    message.push_back(0x00);
    AppendWord(message, 1);  // one question
    AppendWord(message, 0);
    AppendWord(message, 0);
    AppendWord(message, 0);
    while (true) {
        size_t dot = name.find('.');
        std::string label = AsciiLabel(name.substr(0, dot));
        // Refuses an empty name, a leading dot or a doubled one such as "a..b"; the check runs on
        // the ASCII form, so the 63 limit counts characters.
        if (label.empty() || label.size() > 63) throw ArgumentError("Invalid domain name", "domain");
        message.push_back(static_cast<std::uint8_t>(label.size()));
        message.insert(message.end(), label.begin(), label.end());
        if (dot == std::string_view::npos) break;
        name.remove_prefix(dot + 1);
    }
    message.push_back(0);  // the root
    AppendWord(message, 1);  // A
    AppendWord(message, 1);  // IN
    return message;
}

bool DnsWire::IsResponse(std::span<const std::uint8_t> message, std::uint16_t id) {
    // The identifier is read big-endian from the first two bytes, and bit 0x80 of the third byte
    // is the response flag.
    return message.size() >= 12 && (message[0] << 8 | message[1]) == id && (message[2] & 0x80) != 0;
}

std::optional<std::int32_t> DnsWire::TimeUdp(std::string_view server, std::string_view name,
                                             std::chrono::milliseconds timeout, std::stop_token token,
                                             std::uint16_t port) {
    auto address = Os::IpAddress::Parse(server);
    if (!address) return std::nullopt;
    std::uint16_t id = RandomId();
    auto socket = Os::UdpSocket::Open(address->V6);
    if (!socket) return std::nullopt;
    Base::Deadline deadline(std::move(token), timeout);
    // Taken before the query is built and sent, so the reported time includes both.
    auto start = std::chrono::steady_clock::now();
    auto query = Query(name, id);
    if (socket->SendTo(*address, port, query)) return std::nullopt;
    while (true) {
        // Answers to other queries, from anyone, are passed over.
        auto received = socket->Receive(deadline);
        if (!received.Ok()) return std::nullopt;
        if (IsResponse(received.Datagram->Bytes, id)) return ElapsedMilliseconds(start);
    }
}

std::int32_t DnsWire::ElapsedMilliseconds(std::chrono::steady_clock::time_point start) {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return static_cast<std::int32_t>(std::min<std::int64_t>(elapsed.count(), INT32_MAX));
}

}  // namespace Veridane::Core
