/*
 * Checks that Guid::Parse accepts only the hyphenated 36-character form, optionally braced, with
 * hex digits in either case, that ToString and Braced write lower case, and that Random yields
 * version-4 values that survive a round trip through Braced and Parse.
 */
#include "os/Guid.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using Veridane::Os::Guid;

TEST(Guid, ParsesPlainAndBracedFormsInEitherCase) {
    const Guid expected{0x0a1b2c3d, 0x4e5f, 0x6a7b, {0x8c, 0x9d, 0x0e, 0x1f, 0x2a, 0x3b, 0x4c, 0x5d}};
    for (const char* text : {"0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d", "{0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d}",
                             "0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D", "{0A1b2C3d-4e5F-6a7B-8c9D-0e1F2a3B4c5D}"}) {
        auto parsed = Guid::Parse(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(*parsed, expected) << text;
    }
}

TEST(Guid, RejectsTextThatIsNotAGuid) {
    // Parse takes only the whole text: missing hyphens, a digit too few or too many, an unclosed
    // brace, a wrong separator, a non-hex digit, parentheses, a leading blank or surrounding path
    // text all fail.
    for (const char* text : {"", "{}", "0a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d", "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5",
                             "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d0", "{0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d",
                             "0a1b2c3d_4e5f-6a7b-8c9d-0e1f2a3b4c5d", "0a1b2c3g-4e5f-6a7b-8c9d-0e1f2a3b4c5d",
                             "(0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d)", " 0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d",
                             "\\Device\\Tcpip_{0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d}"})
        EXPECT_FALSE(Guid::Parse(text)) << text;
}

TEST(Guid, WritesLowerCaseDigitsPlainAndInBraces) {
    Guid guid = *Guid::Parse("{0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D}");
    EXPECT_EQ(guid.ToString(), "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d");
    EXPECT_EQ(guid.Braced(), "{0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d}");
    EXPECT_EQ(Guid{}.ToString(), "00000000-0000-0000-0000-000000000000");
}

TEST(Guid, RandomOnesAreVersionFourAndDistinct) {
    std::set<Guid> seen;
    for (int i = 0; i < 64; ++i) {
        Guid guid = Guid::Random();
        // The top four bits of Data3 hold the version and the top two bits of Data4[0] the
        // variant, binary 10.
        EXPECT_EQ(guid.Data3 >> 12, 4);
        EXPECT_EQ(guid.Data4[0] & 0xC0, 0x80);
        EXPECT_EQ(Guid::Parse(guid.Braced()), guid);
        seen.insert(guid);
    }
    EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
