// Any bytes as a DNS answer, and any text as a probe name: the response check must follow its
// rule exactly, and a query is either refused as an invalid name or well formed.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/DnsWire.h"

using namespace Veridane::Core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> message(data, size);
    for (std::uint16_t id : {std::uint16_t(0), std::uint16_t(0xFFFF),
                             std::uint16_t(size >= 2 ? (data[0] << 8 | data[1]) : 0)}) {
        bool expected = size >= 12 && (data[0] << 8 | data[1]) == id && (data[2] & 0x80);
        if (DnsWire::IsResponse(message, id) != expected) __builtin_trap();
    }

    std::string name(reinterpret_cast<const char*>(data), size);
    std::vector<std::uint8_t> query;
    try {
        query = DnsWire::Query(name, 0x1234);
    } catch (const ArgumentError&) {
        return 0;
    }
    if (query.size() < 12 + 1 + 4 || query[0] != 0x12 || query[1] != 0x34 || query[2] != 0x01 || query[5] != 1)
        __builtin_trap();
    if (DnsWire::IsResponse(query, 0x1234)) __builtin_trap();
    // The labels walk to the root byte right before the type and class.
    size_t pos = 12;
    while (query[pos] != 0) {
        if (query[pos] > 63) __builtin_trap();
        pos += 1 + query[pos];
        if (pos >= query.size()) __builtin_trap();
    }
    if (pos + 5 != query.size()) __builtin_trap();
    return 0;
}
