/*
 * Checks ServiceText, which bounds texts from the service before they are shown. Bound keeps a
 * text of up to 256 characters and cuts a longer one to 255 characters plus an ellipsis. BoundUrl
 * drops a URL over MaxUrlBytes whole. BoundTexts applies these rules to the names, labels and
 * links of a decoded AgentPolicy, and leaves ids, keys, tokens and hashes as they came.
 */
#include "core/ServiceText.h"

#include <gtest/gtest.h>

#include "core/api/ApiJson.h"

namespace Veridane::Core {
namespace {

// Repeats one n times, so with a multi-byte sequence the result holds n characters but more bytes:
// two é come to four bytes.
std::string Characters(std::size_t n, std::string_view one) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += one;
    return text;
}

TEST(ServiceText, BoundKeepsShortTextsAndCutsLongOnesAtACharacter) {
    const std::string ellipsis = "\u2026";
    struct Case {
        std::string text;
        std::string bounded;
    };
    // The limit counts characters, not bytes. 255 a's plus the three-byte euro sign make 256
    // characters and are kept. One more b makes 257, so the result is 255 a's and the ellipsis,
    // and the euro sign is dropped rather than split.
    for (const auto& [text, bounded] : std::initializer_list<Case>{
             {"", ""},
             {"Ada's PC", "Ada's PC"},
             {Characters(256, "a"), Characters(256, "a")},
             {Characters(257, "a"), Characters(255, "a") + ellipsis},
             {Characters(70'000, "a"), Characters(255, "a") + ellipsis},
             // Multi-byte characters count once and are never split.
             {Characters(256, "\xC3\xA9"), Characters(256, "\xC3\xA9")},
             {Characters(300, "\xF0\x9F\x98\x80"), Characters(255, "\xF0\x9F\x98\x80") + ellipsis},
             {Characters(255, "a") + "\xE2\x82\xAC", Characters(255, "a") + "\xE2\x82\xAC"},
             {Characters(255, "a") + "\xE2\x82\xAC" + "b", Characters(255, "a") + ellipsis},
         }) {
        // The byte size streamed on failure tells which case broke, since the texts themselves can
        // be thousands of characters long.
        EXPECT_EQ(ServiceText::Bound(text), Text(bounded)) << text.size();
    }
    // A missing text stays missing and an empty one stays empty; Bound never turns one into the
    // other.
    EXPECT_EQ(ServiceText::Bound(Text()), std::nullopt);
    EXPECT_EQ(ServiceText::Bound(Text("")), Text(""));
}

TEST(ServiceText, AUrlTooLongIsDroppedNotCut) {
    // The prefix is 25 bytes, so longest is exactly MaxUrlBytes bytes. One byte more and BoundUrl
    // gives nothing instead of a shortened URL.
    std::string longest = "https://veridane.example/" + std::string(ServiceText::MaxUrlBytes - 25, 'p');
    EXPECT_EQ(ServiceText::BoundUrl(longest), Text(longest));
    EXPECT_EQ(ServiceText::BoundUrl(longest + "p"), std::nullopt);
    EXPECT_EQ(ServiceText::BoundUrl(std::nullopt), std::nullopt);
}

TEST(ServiceText, APolicyKeepsEveryShownTextBounded) {
    std::string huge(70'000, 'x');
    std::string hugeUrl = "https://veridane.example/" + huge;
    std::string json = R"({"version":3,"device":{"id":"d1","name":")" + huge + R"(","platform":"windows"},
        "ownerName":")" + huge + R"(","checkHost":"check.example",
        "enrollment":{"token":")" + huge + R"(","deviceName":")" + huge + R"(","ownerName":"Ada",
                      "dohUrl":")" + hugeUrl + R"(","resolverIp":"192.0.2.53","checkUrl":"https://check.example"},
        "trustedNetworks":[{"kind":"wifi","key":"Home","label":")" + huge + R"(","status":"trusted"}, null],
        "links":{"dashboard":")" + hugeUrl + R"(","billing":"https://veridane.example/billing"},
        "update":{"version":")" + huge + R"(","url":")" + hugeUrl + R"(","sha256":"ab"}})";
    // The service's form uses camelCase names and is decoded with ApiJson, not ConfigJson. The
    // null entry in trustedNetworks must also get through BoundTexts.
    auto decoded = Api::ApiJson::Decode<AgentPolicy>(json);
    ASSERT_TRUE(decoded.Value) << decoded.Error.value_or("");
    AgentPolicy policy = std::move(*decoded.Value);
    ServiceText::BoundTexts(policy);

    // 255 x's plus the ellipsis is what Bound makes of each 70,000-character name or label.
    std::string cut = std::string(255, 'x') + "\u2026";
    EXPECT_EQ(policy.Device->Name, Text(cut));
    EXPECT_EQ(policy.Device->Id, Text("d1"));
    EXPECT_EQ(policy.OwnerName, Text(cut));
    EXPECT_EQ(policy.Enrollment->DeviceName, Text(cut));
    EXPECT_EQ(policy.Enrollment->OwnerName, Text("Ada"));
    // Each URL built on huge is far past MaxUrlBytes, so it is dropped, while the short ones next
    // to it are kept.
    EXPECT_EQ(policy.Enrollment->DohUrl, std::nullopt);
    EXPECT_EQ(policy.Enrollment->CheckUrl, Text("https://check.example"));
    // The token and the resolver are checked whole where they are used, never cut.
    EXPECT_EQ(policy.Enrollment->Token, Text(huge));
    EXPECT_EQ(policy.Enrollment->ResolverIp, Text("192.0.2.53"));
    EXPECT_EQ((*policy.TrustedNetworks)[0]->Label, Text(cut));
    EXPECT_EQ((*policy.TrustedNetworks)[0]->Key, Text("Home"));
    EXPECT_EQ(policy.Links->Dashboard, std::nullopt);
    EXPECT_EQ(policy.Links->Billing, Text("https://veridane.example/billing"));
    EXPECT_EQ(policy.Update->Version, Text(cut));
    EXPECT_EQ(policy.Update->Url, std::nullopt);
    EXPECT_EQ(policy.Update->Sha256, Text("ab"));
}

}  // namespace
}  // namespace Veridane::Core
