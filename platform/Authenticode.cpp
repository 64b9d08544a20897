/*
 * Turns a verification status into a record: the no-signature codes clear both flags, other
 * failures set only the first, and zero sets both and keeps the subject.
 */
#include "platform/Authenticode.h"

namespace Veridane::Platform::Authenticode {

Core::CodeSignature FromResult(std::int32_t status, const Core::Text& subject) {
    if (status == NoSignature || status == SubjectFormUnknown || status == ProviderUnknown)
        return {false, false, std::nullopt, status};
    if (status != 0) return {true, false, std::nullopt, status};
    return {true, true, subject, 0};
}

}  // namespace Veridane::Platform::Authenticode
