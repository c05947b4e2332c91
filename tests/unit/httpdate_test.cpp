// HTTP dates: the three forms, read strictly, and two-digit years read
// within 50 years of the moment given.
#include <time.h>

#include <string>

#include <gtest/gtest.h>

#include "clock.h"
#include "httpdate.h"
#include "refresh.h"

namespace {

// The usual reference moment: from here a two-digit year may reach at most 50 years ahead, so
// "15-Jun-75 12:00:00" is 2075 but one second later it is already 1975.
const time_t NOW_2025 = 1749988800;  // Sun, 15 Jun 2025 12:00:00 GMT
// From 2095, "10" is read as 2110 (15 years ahead) rather than 2010 (85 years back), and the
// weekday must match 2110.
const time_t NOW_2095 = 3944678400;  // Sat, 01 Jan 2095 00:00:00 GMT
// From here "00" is 2100, 26 years ahead rather than 74 back, and 2100 is no leap year; the
// constant is also what "Monday, 31-Dec-74" yields when read from 2025.
const time_t NOW_LATE_2074 = 3313440000;  // Mon, 31 Dec 2074 00:00:00 GMT
// The same -1 that http_date_parse returns for refused or null text, as the last two tests check.
const time_t INVALID = -1;

struct Case {
    const char *text;
    // The moment two-digit years are resolved against, handed to http_date_read directly instead
    // of coming from the program's clock.
    time_t now;
    time_t expected;  // UTC seconds, INVALID when refused
};

// Each entry is either read to the expected seconds or refused; the leap second is accepted only
// as 23:59:60 and counts as the following second, one past the value of 23:59:59.
const Case cases[] = {
    // The three forms of one moment.
    {"Sun, 06 Nov 1994 08:49:37 GMT", NOW_2025, 784111777},
    {"Sunday, 06-Nov-94 08:49:37 GMT", NOW_2025, 784111777},
    {"Sun Nov  6 08:49:37 1994", NOW_2025, 784111777},
    {"Sun Nov 06 08:49:37 1994", NOW_2025, 784111777},
    // Blanks around the value belong to the field, not the date.
    {" \tSun, 06 Nov 1994 08:49:37 GMT \t", NOW_2025, 784111777},
    {"Thu, 01 Jan 1970 00:00:00 GMT", NOW_2025, 0},
    {"Fri, 31 Dec 9999 23:59:59 GMT", NOW_2025, 253402300799},
    // Leap years, the leap second.
    {"Thu, 29 Feb 2024 00:00:00 GMT", NOW_2025, 1709164800},
    {"Tue, 29 Feb 2000 00:00:00 GMT", NOW_2025, 951782400},
    {"Wed, 29 Feb 2023 00:00:00 GMT", NOW_2025, INVALID},
    {"Mon, 29 Feb 2100 00:00:00 GMT", NOW_2025, INVALID},
    {"Wed, 31 Dec 2008 23:59:60 GMT", NOW_2025, 1230768000},
    {"Wed, 31 Dec 2008 23:58:60 GMT", NOW_2025, INVALID},
    {"Wed, 31 Dec 2008 23:59:61 GMT", NOW_2025, INVALID},
    // Weekdays must be the date's.
    {"Mon, 06 Nov 1994 08:49:37 GMT", NOW_2025, INVALID},
    {"Monday, 06-Nov-94 08:49:37 GMT", NOW_2025, INVALID},
    {"Mon Nov  6 08:49:37 1994", NOW_2025, INVALID},
    {"Sun, 07 Nov 1994 08:49:37 GMT", NOW_2025, INVALID},
    // Names are exact and in their own form.
    {"sun, 06 Nov 1994 08:49:37 GMT", NOW_2025, INVALID},
    {"Sun, 06 nov 1994 08:49:37 GMT", NOW_2025, INVALID},
    {"Sun, 06 NOV 1994 08:49:37 GMT", NOW_2025, INVALID},
    {"Sunday, 06 Nov 1994 08:49:37 GMT", NOW_2025, INVALID},
    {"Sun, 06-Nov-94 08:49:37 GMT", NOW_2025, INVALID},
    {"Sunday Nov  6 08:49:37 1994", NOW_2025, INVALID},
    {"Sun, 06 Now 1994 08:49:37 GMT", NOW_2025, INVALID},
    {"Sun, 06 Nov 1994 08:49:37 gmt", NOW_2025, INVALID},
    {"Sun, 06 Nov 1994 08:49:37 UTC", NOW_2025, INVALID},
    {"Sun, 06 Nov 1994 08:49:37 +0000", NOW_2025, INVALID},
    {"Sun, 06 Nov 1994 08:49:37", NOW_2025, INVALID},
    {"Sun Nov  6 08:49:37 1994 GMT", NOW_2025, INVALID},
    // Fixed digit counts and single blanks.
    {"Sun, 6 Nov 1994 08:49:37 GMT", NOW_2025, INVALID},
    {"Sun, 06 Nov 94 08:49:37 GMT", NOW_2025, INVALID},
    {"Sun, 06 Nov 01994 08:49:37 GMT", NOW_2025, INVALID},
    {"Sun, 06 Nov 1994 8:49:37 GMT", NOW_2025, INVALID},
    {"Sun, 06 Nov 1994 08:49 GMT", NOW_2025, INVALID},
    {"Sun,  06 Nov 1994 08:49:37 GMT", NOW_2025, INVALID},
    {"Sun, 06  Nov 1994 08:49:37 GMT", NOW_2025, INVALID},
    {"Sun,06 Nov 1994 08:49:37 GMT", NOW_2025, INVALID},
    {"Sunday, 06-Nov-1994 08:49:37 GMT", NOW_2025, INVALID},
    {"Sunday, 6-Nov-94 08:49:37 GMT", NOW_2025, INVALID},
    {"Sun Nov 6 08:49:37 1994", NOW_2025, INVALID},
    {"Sun Nov   6 08:49:37 1994", NOW_2025, INVALID},
    {"Sun Nov  6 08:49:37 94", NOW_2025, INVALID},
    {"Sun, 0x Nov 1994 08:49:37 GMT", NOW_2025, INVALID},
    {"Sun, +6 Nov 1994 08:49:37 GMT", NOW_2025, INVALID},
    // Trailing junk.
    {"Sun, 06 Nov 1994 08:49:37 GMTx", NOW_2025, INVALID},
    {"Sun, 06 Nov 1994 08:49:37 GMT; x", NOW_2025, INVALID},
    {"Sun, 06 Nov 1994 08:49:37 GMT\r\n", NOW_2025, INVALID},
    {"Sun Nov  6 08:49:37 1994x", NOW_2025, INVALID},
    {"Sun Nov  6 08:49:37 19945", NOW_2025, INVALID},
    // Fields out of range.
    {"Sun, 00 Nov 1994 08:49:37 GMT", NOW_2025, INVALID},
    {"Wed, 31 Nov 1994 08:49:37 GMT", NOW_2025, INVALID},
    {"Sun, 32 Dec 1994 08:49:37 GMT", NOW_2025, INVALID},
    {"Sun, 06 Nov 1994 24:00:00 GMT", NOW_2025, INVALID},
    {"Sun, 06 Nov 1994 08:60:37 GMT", NOW_2025, INVALID},
    {"Sun, 06 Nov 1994 08:49:60 GMT", NOW_2025, INVALID},
    {"Sun, 06 Nov 1994 99:99:99 GMT", NOW_2025, INVALID},
    {"", NOW_2025, INVALID},
    {" ", NOW_2025, INVALID},
    // Two-digit years: within 50 years of now, never more than 50 ahead.
    {"Saturday, 15-Jun-75 12:00:00 GMT", NOW_2025, 3327825600},  // exactly 50 years ahead
    {"Sunday, 15-Jun-75 12:00:01 GMT", NOW_2025, 172065601},     // a second more: 1975
    {"Saturday, 15-Jun-75 12:00:01 GMT", NOW_2025, INVALID},     // 1975-06-15 was a Sunday
    {"Friday, 31-Dec-99 23:59:59 GMT", NOW_2025, 946684799},
    {"Wednesday, 01-Jan-25 00:00:00 GMT", NOW_2025, 1735689600},
    {"Tuesday, 29-Feb-00 00:00:00 GMT", NOW_2025, 951782400},
    {"Thursday, 29-Feb-24 00:00:00 GMT", NOW_2025, 1709164800},
    {"Monday, 31-Dec-74 00:00:00 GMT", NOW_2025, 3313440000},
    // In 2095 "10" is 2110, fifteen years ahead, not 2010.
    {"Wednesday, 01-Jan-10 00:00:00 GMT", NOW_2095, 4417977600},
    {"Friday, 01-Jan-10 00:00:00 GMT", NOW_2095, INVALID},
    // Late in 2074 "00" is 2100, which has no 29 February.
    {"Monday, 01-Mar-00 00:00:00 GMT", NOW_LATE_2074, 4107542400},
    {"Tuesday, 29-Feb-00 00:00:00 GMT", NOW_LATE_2074, INVALID},
};

TEST(HttpDate, ReadsTheThreeFormsStrictly) {
    for (const Case &c : cases) {
        struct tm date;
        bool read = http_date_read(c.text, c.now, &date);
        // The text is printed between quotes so that empty and blank-only inputs show up in a
        // failure.
        EXPECT_EQ(read, c.expected != INVALID) << '"' << c.text << '"';
        // A mismatch is already recorded above; the field checks need a date that was both read
        // and meant to be read.
        if (!read || c.expected == INVALID) continue;
        // http_date_seconds turns the filled struct tm back into UTC seconds, so the table's
        // numbers test both calls together.
        EXPECT_EQ(http_date_seconds(&date), c.expected) << c.text;
        // The fields are those of the moment (a leap second aside).
        time_t seconds = c.expected;
        struct tm utc;
        // gmtime_r gives the reference breakdown of the expected moment, including weekday and day
        // of year.
        gmtime_r(&seconds, &utc);
        // A leap second keeps tm_sec at 60 while the expected seconds already fall in the next
        // minute, so only the seconds check above applies to it.
        if (date.tm_sec == 60) continue;
        EXPECT_EQ(date.tm_year, utc.tm_year) << c.text;
        EXPECT_EQ(date.tm_mon, utc.tm_mon) << c.text;
        EXPECT_EQ(date.tm_mday, utc.tm_mday) << c.text;
        EXPECT_EQ(date.tm_hour, utc.tm_hour) << c.text;
        EXPECT_EQ(date.tm_min, utc.tm_min) << c.text;
        EXPECT_EQ(date.tm_sec, utc.tm_sec) << c.text;
        // tm_wday and tm_yday are checked too, so the reader must fill derived fields, not only
        // the ones it parsed.
        EXPECT_EQ(date.tm_wday, utc.tm_wday) << c.text;
        EXPECT_EQ(date.tm_yday, utc.tm_yday) << c.text;
        // GMT has no daylight saving, so tm_isdst must be zero, not unknown.
        EXPECT_EQ(date.tm_isdst, 0) << c.text;
    }
}

TEST(HttpDate, NullAndBytesPastTheDate) {
    struct tm date;
    EXPECT_FALSE(http_date_read(nullptr, NOW_2025, &date));
    // The array ends right after "GM", so the reader has to stop at the terminator instead of
    // looking for the missing "T".
    const char cut[] = "Sun, 06 Nov 1994 08:49:37 GM";
    EXPECT_FALSE(http_date_read(cut, NOW_2025, &date));
    EXPECT_EQ(http_date_parse(nullptr), INVALID);
}

// http_date_parse takes no moment of its own; it reads the clock set with clock_set, so one
// "01-Jan-10" is 2110 in 2095 and 2010 in 2025, each with its own weekday.
TEST(HttpDate, ParseReadsTwoDigitYearsAgainstTheProgramsClock) {
    clock_set(NOW_2095);
    EXPECT_EQ(http_date_parse("Wednesday, 01-Jan-10 00:00:00 GMT"), 4417977600);
    clock_set(NOW_2025);
    EXPECT_EQ(http_date_parse("Friday, 01-Jan-10 00:00:00 GMT"), 1262304000);
    EXPECT_EQ(http_date_parse("Sun Nov  6 08:49:37 1994"), 784111777);
    // Trailing text after a complete date is refused by http_date_parse as well.
    EXPECT_EQ(http_date_parse("Sun, 06 Nov 1994 08:49:37 GMT junk"), INVALID);
    // Pairs with the clock_set calls above.
    clock_release();
}

}  // namespace
