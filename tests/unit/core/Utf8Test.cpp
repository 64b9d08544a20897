/*
 * Checks Utf8's helpers. Sanitize replaces each maximal invalid subpart with one U+FFFD: a
 * truncated sequence gives one replacement, but an overlong form, an encoded surrogate or a code
 * point above U+10FFFF gives one per byte. IsValid is true exactly when Sanitize changes nothing.
 */
#include "base/Utf8.h"

#include <gtest/gtest.h>

namespace Veridane::Base {
namespace {

TEST(Utf8, InvalidSequencesBecomeOneReplacementCharacterEach) {
    struct Case {
        std::string in, out;
    };
    const std::string R = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"a\xFF" "b", "a" + R + "b"},
        {"\xC3", R},
        {"\xE2\x82", R},
        {"\xE2\x82" "A", R + "A"},
        {"\xF0\x9F\x98", R},
        {"\xC0\xAF", R + R},
        {"\xED\xA0\x80", R + R + R},
        {"\xF4\x90\x80\x80", R + R + R + R},
        {"\x80\x80", R + R},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utf8::Sanitize(c.in), c.out);
        EXPECT_EQ(Utf8::IsValid(c.in), c.in == c.out);
    }
}

TEST(Utf8, FileBytesLoseTheirBom) {
    EXPECT_EQ(Utf8::FromFileBytes("\xEF\xBB\xBF{}"), "{}");
    // Only a byte order mark at the very start is removed.
    EXPECT_EQ(Utf8::FromFileBytes("{}\xEF\xBB\xBF"), "{}\xEF\xBB\xBF");
}

TEST(Utf8, Utf16RoundTripAndLoneSurrogates) {
    std::string text = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    std::u16string wide = Utf8::ToUtf16(text);
    EXPECT_EQ(wide, (std::u16string{u'A', 0xE9, 0x20AC, 0xD83D, 0xDE00}));
    EXPECT_EQ(Utf8::FromUtf16(wide), text);
    // A lone surrogate has no UTF-8 form and becomes U+FFFD.
    EXPECT_EQ(Utf8::FromUtf16(std::u16string{u'x', 0xD800, u'y'}), "x\xEF\xBF\xBDy");
}

TEST(Utf8, CaseMappingDoesNotDependOnTheLocale) {
    // Only A to Z are folded, so É is left as it is, whatever the locale.
    EXPECT_EQ(Utf8::ToLowerAscii("--DRY-Run \xC3\x89"), "--dry-run \xC3\x89");
    EXPECT_TRUE(Utf8::EqualsIgnoreCaseAscii("--Dev-Agent", "--dev-agent"));
    EXPECT_FALSE(Utf8::EqualsIgnoreCaseAscii("--dev-agent ", "--dev-agent"));
}

}  // namespace
}  // namespace Veridane::Base
