#pragma once
// Our Guid and Windows' GUID share their layout; these convert between them.
#include <windows.h>

#include <cstring>

#include "os/Guid.h"

namespace Veridane::Os::Windows {

inline GUID ToGuid(const Guid& guid) {
    GUID out{guid.Data1, guid.Data2, guid.Data3, {}};
    std::memcpy(out.Data4, guid.Data4.data(), sizeof out.Data4);
    return out;
}

inline Guid FromGuid(const GUID& guid) {
    Guid out{guid.Data1, guid.Data2, guid.Data3, {}};
    std::memcpy(out.Data4.data(), guid.Data4, sizeof guid.Data4);
    return out;
}

}  // namespace Veridane::Os::Windows
