/*
 * Checks ParseHttpDate against the three date forms HTTP allows: the fixed GMT form, the older
 * dash form with a two-digit year, and the asctime form. Each result is compared with a
 * DateTimeOffset built by FromLocal at offset zero, and a list of texts must be refused.
 */
#include <gtest/gtest.h>

#include "core/http/HttpDate.h"

using namespace Veridane::Base;
using namespace Veridane::Http;

TEST(HttpDateTest, ReadsTheThreeForms) {
    auto expected = DateTimeOffset::FromLocal(1994, 11, 6, 8, 49, 37, 0, 0);
    // The last text pads the fixed form with spaces to show that surrounding spaces are trimmed,
    // and every result must carry an offset of zero.
    for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
                             "  Sun, 06 Nov 1994 08:49:37 GMT  "}) {
        auto parsed = ParseHttpDate(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(*parsed, *expected) << text;
        EXPECT_EQ(parsed->OffsetMinutes, 0) << text;
    }
    // A seconds value of 60 is accepted and comes out as second 59 of the same minute.
    EXPECT_EQ(*ParseHttpDate("Tue, 15 Dec 2026 23:59:60 GMT"), *DateTimeOffset::FromLocal(2026, 12, 15, 23, 59, 59, 0, 0));
    // A two-digit year of 49 in the dash form is placed in the 2000s, not the 1900s.
    EXPECT_EQ(*ParseHttpDate("Thursday, 01-Jan-49 00:00:00 GMT"), *DateTimeOffset::FromLocal(2049, 1, 1, 0, 0, 0, 0, 0));
}

TEST(HttpDateTest, RefusesAnythingElse) {
    // Each refused text breaks one rule: a zone other than GMT, a one-digit day or hour, a day the
    // month lacks, hour 24, trailing words, or another date syntax altogether.
    for (const char* text : {"", "yesterday", "2026-12-15T10:00:00Z", "Sun, 06 Nov 1994 08:49:37 UTC",
                             "Sun, 6 Nov 1994 08:49:37 GMT", "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Foo 1994 08:49:37 GMT",
                             "Sun, 06 Nov 1994 24:00:00 GMT", "Sun, 06 Nov 1994 08:49:37 GMT extra", "Sun, 06 Nov 1994 8:49:37 GMT"})
        EXPECT_FALSE(ParseHttpDate(text)) << text;
}
