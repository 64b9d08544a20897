// Any bytes as a state file: the reader must answer with a record or an error, never crash,
// hang or allocate without bound; and whatever it read must write back and read again to the
// same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/AgentRecords.h"
#include "core/ConfigJson.h"

using namespace Veridane::Core;

namespace {

template <class T>
void RoundTrip(std::string_view text) {
    auto first = ConfigJson::Decode<T>(text);
    if (!first.Value) return;
    std::string once = ConfigJson::Encode(*first.Value);
    auto again = ConfigJson::Decode<T>(once);
    if (!again.Value || ConfigJson::Encode(*again.Value) != once) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    RoundTrip<AgentConfig>(text);
    RoundTrip<AgentPolicy>(text);
    RoundTrip<UpdateState>(text);
    RoundTrip<AppActivityState>(text);
    return 0;
}
