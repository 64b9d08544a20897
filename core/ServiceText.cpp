/*
 * Clamps each text of an enrollment or policy record in place. Names and labels are cut by
 * characters and end in an ellipsis, while URLs are kept whole or dropped. Bound counts UTF-8
 * characters through PrefixBytes, so a cut never splits a multi-byte character.
 */
#include "core/ServiceText.h"

#include "base/Utf8.h"

namespace Veridane::Core::ServiceText {

namespace {

constexpr std::string_view Ellipsis = "\u2026";

// The byte length of the first `characters` characters; an invalid byte counts as one.
std::size_t PrefixBytes(std::string_view text, std::size_t characters) {
    std::size_t pos = 0;
    for (std::size_t n = 0; n < characters && pos < text.size(); ++n) {
        std::size_t next = pos;
        if (Base::Utf8::Next(text, next)) pos = next;
        else ++pos;
    }
    return pos;
}

void Cut(Text& text) { text = Bound(text); }

}  // namespace

Text Bound(const Text& text) {
    if (!text) return std::nullopt;
    std::string_view view = *text;
    // A text of at most MaxCharacters bytes has at most that many characters.
    if (view.size() <= MaxCharacters) return text;
    // Leaves room for the ellipsis: 300 ASCII bytes keep 255 characters, then gain "…", for 256
    // characters in all.
    std::size_t kept = PrefixBytes(view, MaxCharacters - 1);
    // Exactly one character more fits whole.
    if (PrefixBytes(view.substr(kept), 1) == view.size() - kept) return text;
    return std::string(view.substr(0, kept)) + std::string(Ellipsis);
}

Text BoundUrl(const Text& url) {
    // Length is counted in bytes, not characters; none stays none.
    if (!url || url->size() > MaxUrlBytes) return std::nullopt;
    return url;
}

void BoundTexts(Enrollment& enrollment) {
    Cut(enrollment.DeviceName);
    Cut(enrollment.OwnerName);
    Cut(enrollment.AppName);
    enrollment.DohUrl = BoundUrl(enrollment.DohUrl);
    enrollment.CheckUrl = BoundUrl(enrollment.CheckUrl);
}

void BoundTexts(AgentPolicy& policy) {
    if (policy.Device) {
        Cut(policy.Device->Id);
        Cut(policy.Device->Name);
        Cut(policy.Device->Platform);
    }
    Cut(policy.OwnerName);
    if (policy.Enrollment) BoundTexts(*policy.Enrollment);
    Cut(policy.CheckHost);
    // Null entries are skipped, and only each entry's label is cut.
    if (policy.TrustedNetworks)
        for (auto& network : *policy.TrustedNetworks)
            if (network) Cut(network->Label);
    if (policy.Links) {
        for (Text* link : {&policy.Links->Dashboard, &policy.Links->Device, &policy.Links->TrustedNetworks,
                           &policy.Links->DomainExceptions, &policy.Links->Billing})
            *link = BoundUrl(*link);
    }
    if (policy.Update) {
        Cut(policy.Update->Version);
        policy.Update->Url = BoundUrl(policy.Update->Url);
        Cut(policy.Update->Sha256);
    }
}

}  // namespace Veridane::Core::ServiceText
