#pragma once
// The date format of HTTP header fields such as Date.
#include <optional>
#include <string_view>

#include "base/DateTime.h"

namespace Veridane::Http {

// "Sun, 06 Nov 1994 08:49:37 GMT", and the two obsolete forms (RFC 850 and asctime) that
// recipients must still accept. None for anything else.
std::optional<Base::DateTimeOffset> ParseHttpDate(std::string_view text);

}  // namespace Veridane::Http
