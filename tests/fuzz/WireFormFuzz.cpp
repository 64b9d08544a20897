// Any bytes as a device API answer or a pipe line: the wire-form reader must answer with a
// record, no record or a failure, never crash, hang or allocate without bound; and whatever it
// read must write back and read again to the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/api/ApiJson.h"

using namespace Veridane::Core;
using namespace Veridane::Api;

namespace {

template <class T>
void RoundTrip(std::string_view text) {
    auto first = ApiJson::Decode<T>(text);
    if (!first.Value) return;
    std::string once = ApiJson::Encode(*first.Value);
    if (once.find('\n') != std::string::npos) __builtin_trap();
    auto again = ApiJson::Decode<T>(once);
    if (!again.Value || ApiJson::Encode(*again.Value) != once) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    RoundTrip<IpcRequest>(text);
    RoundTrip<IpcResponse>(text);
    RoundTrip<AgentPolicy>(text);
    RoundTrip<LinkPollResponse>(text);
    RoundTrip<LinkStartResponse>(text);
    RoundTrip<MonitoredAppsResponse>(text);
    RoundTrip<AppSessionsRequest>(text);
    RoundTrip<AppSessionsResponse>(text);
    RoundTrip<MonitoringResponse>(text);
    RoundTrip<CheckResponse>(text);
    RoundTrip<ErrorResponse>(text);
    return 0;
}
