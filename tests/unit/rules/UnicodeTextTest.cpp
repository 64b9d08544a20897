#include "base/UnicodeText.h"

#include <gtest/gtest.h>

namespace Veridane::Base::UnicodeText {
namespace {

TEST(UnicodeText, MapsCaseWithoutRegardToTheMachinesLanguage) {
    struct Case {
        std::string text, lower, upper;
    };
    const Case cases[] = {
        {"Chrome.EXE", "chrome.exe", "CHROME.EXE"},
        {"\xC3\x9C" "bung.exe", "\xC3\xBC" "bung.exe", "\xC3\x9C" "BUNG.EXE"},             // Übung
        {"\xCE\xA3\xCE\xB1", "\xCF\x83\xCE\xB1", "\xCE\xA3\xCE\x91"},                       // Σα
        {"\xD0\x9F\xD1\x80\xD0\xB8", "\xD0\xBF\xD1\x80\xD0\xB8", "\xD0\x9F\xD0\xA0\xD0\x98"},  // При
        {"\xC3\x9F", "\xC3\x9F", "\xC3\x9F"},                                               // ß has no one-letter capital
        {"\xC4\xB0", "\xC4\xB0", "\xC4\xB0"},                                               // İ stays
        {"\xC4\xB1", "\xC4\xB1", "\xC4\xB1"},                                               // ı stays
        {"\xC5\xBF", "\xC5\xBF", "S"},                                                      // long s
        {"\xE2\x84\xAA", "k", "\xE2\x84\xAA"},                                              // Kelvin sign
        {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", "\xF0\x90\x90\x80"},                       // Deseret, beyond the BMP
        {"a\xFF" "B", "a\xFF" "b", "A\xFF" "B"},                                            // invalid byte kept
        {"", "", ""},
        {"\xE4\xB8\xAD", "\xE4\xB8\xAD", "\xE4\xB8\xAD"},                                   // 中
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ToLowerInvariant(c.text), c.lower) << c.text;
        EXPECT_EQ(ToUpperInvariant(c.text), c.upper) << c.text;
    }
}

TEST(UnicodeText, ComparesWithoutRegardToCaseEvenWhenByteLengthsDiffer) {
    EXPECT_TRUE(EqualsIgnoreCase("ABCdef", "abcDEF"));
    EXPECT_TRUE(EqualsIgnoreCase("\xC3\x9C" "BUNG", "\xC3\xBC" "bung"));
    EXPECT_TRUE(EqualsIgnoreCase("\xC5\xBF", "s"));
    EXPECT_FALSE(EqualsIgnoreCase("abc", "abd"));
    EXPECT_FALSE(EqualsIgnoreCase("abc", "abc "));
}

TEST(UnicodeText, KnowsTheMarksThatReorderText) {
    for (char32_t c : {0x061C, 0x200E, 0x200F, 0x202A, 0x202B, 0x202C, 0x202D, 0x202E, 0x2066, 0x2067, 0x2068, 0x2069})
        EXPECT_TRUE(IsBidiControl(c)) << std::hex << static_cast<unsigned>(c);
    // Their neighbours, and letters of right-to-left scripts, which reorder nothing by themselves.
    for (char32_t c : {0x061B, 0x061D, 0x200D, 0x2010, 0x2029, 0x202F, 0x2065, 0x206A, 0x05D0, 0x0627, 0x5C, 0x20})
        EXPECT_FALSE(IsBidiControl(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(UnicodeText, TrimsUnicodeWhiteSpaceAtBothEnds) {
    struct Case {
        std::string text, trimmed;
    };
    const Case cases[] = {
        {"  a b  ", "a b"},
        {"\t\r\n\v\f a", "a"},
        {"\xC2\xA0" "a" "\xE3\x80\x80", "a"},  // no-break and ideographic spaces
        {"\xE2\x80\xA8" "a" "\xC2\x85", "a"},  // line separator, next line
        {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},  // zero-width space is not white space
        {"   ", ""},
        {"", ""},
        {"a\xFF ", "a\xFF"},
        {"\xA0" "a", "\xA0" "a"},  // a stray continuation byte is not a no-break space
    };
    for (const auto& c : cases) EXPECT_EQ(Trim(c.text), c.trimmed) << c.text;
}

}  // namespace
}  // namespace Veridane::Base::UnicodeText
