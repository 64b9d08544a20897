#pragma once
// Bounds on the texts the service sends, applied before they are kept or shown: a status line
// on the pipe must always fit, after a restart too, whatever a broken or hostile service said.
#include <cstddef>
#include <string>

#include "core/AgentRecords.h"

namespace Veridane::Core::ServiceText {

// Names, labels and sentences: a few hundred characters.
inline constexpr std::size_t MaxCharacters = 256;
// Web addresses: longer than any page the service links to.
inline constexpr std::size_t MaxUrlBytes = 2048;

// At most MaxCharacters characters; a longer text is cut and ends in "…". None stays none.
[[nodiscard]] Text Bound(const Text& text);
// A URL is never cut, since a part of one leads somewhere else: a longer one becomes absent.
[[nodiscard]] Text BoundUrl(const Text& url);

// Every text of the record that is kept or shown. The token and the resolver addresses are
// left alone: they are checked as a whole, not cut.
void BoundTexts(Enrollment& enrollment);
void BoundTexts(AgentPolicy& policy);

}  // namespace Veridane::Core::ServiceText
