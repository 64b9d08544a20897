#pragma once
// Absolute URIs of any scheme, read only as far as their host: what a screen shows of an
// address whose scheme the client may not speak.
#include <optional>
#include <string>
#include <string_view>

namespace Veridane::Base::AbsoluteUri {

// The host, lower case, of "scheme://[userinfo@]host[:port]..." ("ftp://Files.Example:21/x"
// gives files.example); an IPv6 literal keeps its brackets. None when the text is not such a
// URI, or names no host.
std::optional<std::string> Host(std::string_view text);

}  // namespace Veridane::Base::AbsoluteUri
