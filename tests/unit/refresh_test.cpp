// Freshness of cached objects: HTTP dates, the verdict drawn from a stored
// head, refresh-rule selection, request Cache-Control and cacheability.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache.h"
#include "cacheclean.h"
#include "config_fixture.h"
#include "connection.h"
#include "header.h"
#include "mem.h"
#include "refresh.h"

namespace {

// Directory holding section.xml, which CacheCheckTest::SetUp reads; the trailing slash lets a file
// name be appended directly.
const std::string conf_dir = std::string(KORVANTEL_SOURCE_DIR) + "/conf/";

// Every case is written as an offset from this fixed storing moment, so expected expiries are
// exact numbers and never depend on the wall clock.
const time_t STORED = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
// Kept as long long so offsets such as DAY + 1 are added to STORED in 64-bit arithmetic.
const long long DAY = 86400;

// Formats a second count with gmtime_r, which converts to UTC regardless of the host zone, in the
// one layout http_date_parse accepts. For example, 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string http_date(long long when) {
    time_t t = (time_t)when;
    struct tm broken;
    gmtime_r(&t, &broken);
    char text[64];
    // Day and month names come from the current locale, which is English in the default C locale;
    // the longest result is 29 characters, well inside the buffer.
    strftime(text, sizeof text, "%a, %d %b %Y %T GMT", &broken);
    return text;
}

// "@N" is the date N seconds after STORED; anything else is taken as is.
std::string expand(const char *text) {
    // atoll also reads a sign, so "@-864000" is ten days before STORED and "@7200" two hours after
    // it.
    if (text[0] == '@') return http_date((long long)STORED + atoll(text + 1));
    return text;
}

// A stored 200 response with the given lines (null: absent).
HEADER *response(const char *expires, const char *last_modified, const char *cache_control) {
    std::string raw = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
    if (expires) raw += "Expires: " + expand(expires) + "\r\n";
    if (last_modified) raw += "Last-Modified: " + expand(last_modified) + "\r\n";
    // Cache-Control is inserted verbatim; only the two date lines go through expand.
    if (cache_control) raw += std::string("Cache-Control: ") + cache_control + "\r\n";
    // The empty line ends the head; without it the text is not a complete response head.
    raw += "\r\n";
    HEADER *header = http_header_parse_response(raw.c_str());
    EXPECT_NE(header, nullptr) << raw;
    return header;
}

// Sets TZ for the lifetime of the object and then restores the earlier value, or its absence, so a
// zone used by one test never leaks into later ones.
class ScopedTZ {
public:
    explicit ScopedTZ(const char *zone) {
        const char *old = getenv("TZ");
        had = old != nullptr;
        // The value is copied because the string getenv points to may change once setenv runs.
        if (had) saved = old;
        setenv("TZ", zone, 1);
        // tzset makes the C library reread TZ; setenv alone does not change conversions already
        // set up.
        tzset();
    }
    ~ScopedTZ() {
        if (had) setenv("TZ", saved.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    // Tells an unset TZ apart from one set to an empty string, so the destructor can restore the
    // exact state.
    bool had = false;
    std::string saved;
};

}  // namespace

// ---- HTTP dates ---------------------------------------------------------------

TEST(HttpDate, ParsesOnlyTheOneFormat) {
    // Each text is paired with the epoch seconds http_date_parse must return, with -1 meaning
    // rejected. Trailing spaces are tolerated, but other trailing text, a missing GMT, the other
    // HTTP date forms, an hour of 25 and bare numbers are not.
    struct Case {
        const char *text;
        // Held as time_t, so the 2100 case passes only where time_t is wider than 32 bits.
        time_t expected;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sun, 06 Nov 1994 08:49:37 GMT  ", 784111777},
        {"Thu, 01 Jan 1970 00:00:01 GMT", 1},
        {"Tue, 06 Jul 2100 12:00:00 GMT", 4118558400},  // past 2038
        {"Sun, 06 Nov 1994 08:49:37", -1},              // no zone
        {"Sunday, 06-Nov-94 08:49:37 GMT", -1},         // other date forms are not read
        {"Sun Nov  6 08:49:37 1994", -1},
        {"Sun, 06 Nov 1994 08:49:37 GMT extra", -1},
        {"Sun, 06 Nov 1994 25:49:37 GMT", -1},
        {"0", -1},
        {"-1", -1},
        {"", -1},
    };
    for (const Case &c : cases) EXPECT_EQ(c.expected, http_date_parse(c.text)) << c.text;
    // A null pointer is rejected with -1 like any unreadable text.
    EXPECT_EQ(-1, http_date_parse(nullptr));
}

TEST(HttpDate, IndependentOfTheHostZone) {
    // A date given in GMT names the same moment whatever the host's zone and
    // daylight saving (summer and winter dates).
    for (const char *zone : {"UTC", "America/New_York", "Europe/Berlin", "Australia/Lord_Howe"}) {
        // Each iteration gets its own scope, so the destructor restores TZ before the next zone is
        // set.
        ScopedTZ tz(zone);
        // Any use of local time inside the parser would shift these results by the zone offset, so
        // the mismatch shows up in every zone but UTC.
        EXPECT_EQ(784111777, http_date_parse("Sun, 06 Nov 1994 08:49:37 GMT")) << zone;
        EXPECT_EQ(1689505200, http_date_parse("Sun, 16 Jul 2023 11:00:00 GMT")) << zone;
    }
}

// ---- freshness of a stored head -------------------------------------------------

TEST(CheckHeader, FreshnessTable) {
    // Expected expiry fields: 'n' none (0), 'p' long past (set), 'o' STORED +
    // offset, '-' not checked.
    struct Expect {
        // One of 'n', 'p', 'o' or '-'; only 'o' reads offset.
        char kind;
        long long offset;
    };
    // The table implies these rules. Freshness lasts through the expiry second: "@7200" is fresh
    // at 7000 and expired at 7201. max_age caps even an explicit Expires; with max_age 0 the
    // object is fresh only in its storing second. default_age caps the Last-Modified estimate but
    // not Expires. An unreadable or epoch Expires counts as long past and outweighs a usable
    // Last-Modified. A head with no usable expiry at all is expired at once.
    struct Case {
        const char *name;
        // Null leaves the line out; date lines accept the "@N" form of expand.
        const char *expires, *last_modified, *cache_control;
        // Copied into the object before the check. lm_factor acts as a percentage of the age at
        // storing. Last-Modified ten days back with factor 10 gives 864000 × 10 / 100 = 86400
        // seconds, which is why the expected lm_field is {'o', DAY}. With factor 1000000 on an age
        // of STORED - 1 the estimate is (STORED - 1) × 10000, which needs 64 bits.
        unsigned int min_age, max_age, default_age, lm_factor;
        // A Last-Modified later than storing produces no estimate at all.
        long long now;  // seconds after STORED
        // violation is expected only for no-store and for no-cache, bare or qualified.
        // must-revalidate expires the object without setting it.
        bool expired, violation;
        // In the expected fields, max-age replaces Expires at STORED + N. The last max-age wins,
        // matched in any case. A non-numeric max-age counts as zero.
        Expect expires_field, lm_field;
    } cases[] = {
        {"nothing: expired at once",
         nullptr,
         nullptr,
         nullptr,
         0,
         604800,
         3600,
         10,
         0,
         true,
         false,
         {'n', 0},
         {'n', 0}},
        {"expires ahead: fresh",
         "@7200",
         nullptr,
         nullptr,
         0,
         604800,
         3600,
         10,
         7000,
         false,
         false,
         {'o', 7200},
         {'n', 0}},
        {"expires ahead: past it",
         "@7200",
         nullptr,
         nullptr,
         0,
         604800,
         3600,
         10,
         7201,
         true,
         false,
         {'o', 7200},
         {'n', 0}},
        {"expires ahead, default age shorter: expires wins",
         "@7200",
         nullptr,
         nullptr,
         0,
         604800,
         60,
         10,
         7000,
         false,
         false,
         {'o', 7200},
         {'n', 0}},
        {"expires behind", "@-10", nullptr, nullptr, 0, 604800, 3600, 10, 0, true, false, {'o', -10}, {'n', 0}},
        {"expires unparsable", "0", nullptr, nullptr, 0, 604800, 3600, 10, 0, true, false, {'p', 0}, {'n', 0}},
        {"expires garbage, fresh last-modified",
         "soon",
         "@-864000",
         nullptr,
         0,
         604800,
         3600,
         10,
         0,
         true,
         false,
         {'p', 0},
         {'o', 86400}},
        {"expires at the epoch",
         "Thu, 01 Jan 1970 00:00:00 GMT",
         nullptr,
         nullptr,
         0,
         604800,
         3600,
         10,
         0,
         true,
         false,
         {'p', 0},
         {'n', 0}},
        {"expires ahead, maximum age 0: same second",
         "@7200",
         nullptr,
         nullptr,
         0,
         0,
         3600,
         10,
         0,
         false,
         false,
         {'o', 7200},
         {'n', 0}},
        {"expires ahead, maximum age 0: one second on",
         "@7200",
         nullptr,
         nullptr,
         0,
         0,
         3600,
         10,
         1,
         true,
         false,
         {'o', 7200},
         {'n', 0}},
        {"last-modified 10 days, factor 10: last second",
         nullptr,
         "@-864000",
         nullptr,
         0,
         604800,
         604800,
         10,
         DAY,
         false,
         false,
         {'n', 0},
         {'o', DAY}},
        {"last-modified 10 days, factor 10: one day on",
         nullptr,
         "@-864000",
         nullptr,
         0,
         604800,
         604800,
         10,
         DAY + 1,
         true,
         false,
         {'n', 0},
         {'o', DAY}},
        {"last-modified 10 days, default age shorter",
         nullptr,
         "@-864000",
         nullptr,
         0,
         604800,
         3600,
         10,
         3601,
         true,
         false,
         {'n', 0},
         {'o', DAY}},
        {"last-modified 10 days, maximum age shorter",
         nullptr,
         "@-864000",
         nullptr,
         0,
         600,
         604800,
         10,
         601,
         true,
         false,
         {'n', 0},
         {'o', DAY}},
        {"last-modified at 1970, factor 1000000: 64-bit",
         nullptr,
         "Thu, 01 Jan 1970 00:00:01 GMT",
         nullptr,
         0,
         4000000000u,
         4000000000u,
         1000000,
         DAY,
         false,
         false,
         {'n', 0},
         {'o', (long long)(STORED - 1) * 10000}},
        {"last-modified ahead of storing: no factor",
         nullptr,
         "@600",
         nullptr,
         0,
         604800,
         3600,
         10,
         300,
         true,
         false,
         {'n', 0},
         {'n', 0}},
        {"minimum age not reached",
         nullptr,
         "@-864000",
         nullptr,
         20 * DAY,
         604800,
         604800,
         10,
         60,
         true,
         false,
         {'n', 0},
         {'o', DAY}},
        {"minimum age reached",
         nullptr,
         "@-864000",
         nullptr,
         10 * DAY,
         604800,
         604800,
         10,
         60,
         false,
         false,
         {'n', 0},
         {'o', DAY}},
        {"last-modified unparsable",
         nullptr,
         "yesterday",
         nullptr,
         0,
         604800,
         3600,
         10,
         0,
         true,
         false,
         {'n', 0},
         {'n', 0}},
        {"max-age overrides a past expires",
         "@-10",
         nullptr,
         "max-age=600",
         0,
         604800,
         3600,
         10,
         600,
         false,
         false,
         {'o', 600},
         {'n', 0}},
        {"max-age passed",
         nullptr,
         nullptr,
         "public, max-age=600",
         0,
         604800,
         3600,
         10,
         601,
         true,
         false,
         {'o', 600},
         {'n', 0}},
        {"later max-age replaces an earlier one",
         nullptr,
         nullptr,
         "max-age=60,  MAX-AGE=6000 ",
         0,
         604800,
         3600,
         10,
         5000,
         false,
         false,
         {'o', 6000},
         {'n', 0}},
        {"max-age not a number",
         nullptr,
         nullptr,
         "max-age=soon",
         0,
         604800,
         3600,
         10,
         1,
         true,
         false,
         {'o', 0},
         {'n', 0}},
        {"max-age with no-cache",
         nullptr,
         nullptr,
         "max-age=600, no-cache",
         0,
         604800,
         3600,
         10,
         10,
         true,
         true,
         {'o', 600},
         {'n', 0}},
        {"no-store, any case", nullptr, nullptr, "No-Store", 0, 604800, 3600, 10, 0, true, true, {'n', 0}, {'n', 0}},
        {"qualified no-cache",
         nullptr,
         nullptr,
         "max-age=600, no-cache=\"Set-Cookie\"",
         0,
         604800,
         3600,
         10,
         10,
         true,
         true,
         {'o', 600},
         {'n', 0}},
        {"must-revalidate",
         nullptr,
         nullptr,
         "max-age=600, Must-Revalidate",
         0,
         604800,
         3600,
         10,
         10,
         true,
         false,
         {'o', 600},
         {'n', 0}},
        {"unknown directives",
         nullptr,
         nullptr,
         "private, no-transform, max-age=600",
         0,
         604800,
         3600,
         10,
         10,
         false,
         false,
         {'o', 600},
         {'n', 0}},
        {"huge max-age",
         nullptr,
         nullptr,
         "max-age=99999999999999999999999",
         0,
         604800,
         3600,
         10,
         10,
         false,
         false,
         {'-', 0},
         {'n', 0}},
    };
    for (const Case &c : cases) {
        // A fresh object per case, so nothing from the previous case can leak into this check.
        CACHEMAP object;
        object.header = response(c.expires, c.last_modified, c.cache_control);
        ASSERT_NE(object.header, nullptr) << c.name;
        // Preset to 1 so the later check can see that refresh_check_header resets it to 0.
        object.header->chunked = 1;
        object.stored = STORED;
        object.min_age = c.min_age;
        object.max_age = c.max_age;
        object.default_age = c.default_age;
        object.lm_factor = c.lm_factor;
        // Stale results of an earlier check are replaced.
        object.flags = CACHE_EXPIRED | CACHE_MEM;
        // The 12345 sentinel makes any field the check fails to rewrite show up, since the 'n'
        // expectations require a reset to 0.
        object.expires = object.lm_expires = object.last_modified = 12345;

        // The check receives the current moment explicitly, so every case runs at STORED plus its
        // offset.
        refresh_check_header(&object, STORED + c.now);

        EXPECT_EQ(c.expired, (object.flags & CACHE_EXPIRED) != 0) << c.name;
        EXPECT_EQ(c.violation, (object.flags & CACHE_VIOLATION) != 0) << c.name;
        // CACHE_MEM is not one of the freshness flags; the check must leave it set.
        EXPECT_TRUE(object.flags & CACHE_MEM) << c.name;
        EXPECT_EQ(0, object.header->chunked) << c.name;
        // Both arrays are indexed together: 0 pairs Expires with object.expires, 1 pairs the
        // Last-Modified estimate with object.lm_expires.
        const Expect *fields[] = {&c.expires_field, &c.lm_field};
        const time_t *values[] = {&object.expires, &object.lm_expires};
        for (int i = 0; i < 2; i++) {
            switch (fields[i]->kind) {
                case 'n': EXPECT_EQ(0, *values[i]) << c.name << " field " << i; break;
                case 'p': EXPECT_EQ(REFRESH_EXPIRES_PAST, *values[i]) << c.name << " field " << i; break;
                case 'o':
                    EXPECT_EQ((long long)STORED + fields[i]->offset, (long long)*values[i]) << c.name << " field " << i;
                    break;
                // '-' only requires an expiry after STORED. It is used for the huge max-age, where
                // the exact clamped value is not fixed.
                default: EXPECT_GT((long long)*values[i], (long long)STORED) << c.name << " field " << i; break;
            }
        }
        // Freed inside the loop, since each case parses its own head.
        http_header_free(object.header);
    }
}

TEST(CheckHeader, LastModifiedFactorSaturates) {
    // Largest factor on the longest age: the product passes 64 bits if done
    // naively; the expiry must stay far in the future, never wrap.
    CACHEMAP object;
    object.header = response(nullptr, "Thu, 01 Jan 1970 00:00:01 GMT", nullptr);
    object.stored = STORED;
    // 4294967295u is the largest 32-bit unsigned value, so neither age cap can cut the estimate
    // short.
    object.max_age = object.default_age = 4294967295u;
    object.lm_factor = 4294967295u;
    refresh_check_header(&object, STORED + 1000);
    // Any very large positive expiry passes this bound; a wrapped negative or small result fails
    // it.
    EXPECT_GT((long long)object.lm_expires, (long long)STORED + 4294967295LL * 1000);
    // With both caps at their maximum, the object is still fresh 1000 seconds after storing.
    EXPECT_FALSE(object.flags & CACHE_EXPIRED);
    http_header_free(object.header);
}

TEST(CheckHeader, WithoutParsedHeadIsExpired) {
    // No head is assigned, so the check has nothing to read. It must mark the object expired and
    // clear the preset expires rather than keep it.
    CACHEMAP object;
    object.stored = STORED;
    object.max_age = object.default_age = 3600;
    object.expires = STORED + 100;
    refresh_check_header(&object, STORED);
    EXPECT_TRUE(object.flags & CACHE_EXPIRED);
    EXPECT_EQ(0, object.expires);
}

// ---- refresh rules ----------------------------------------------------------------

namespace {

// Scales base by 1, 10, 100 and 1000 into the four parameters, so a test can tell which rule an
// object took and that every field was copied. profiles is a comma-separated list, where "!name"
// requires the profile to be absent.
Refresh rule(const char *comment, const char *profiles, bool enabled = true, bool cacheable = true,
             unsigned int base = 1) {
    Refresh r;
    r.enabled = enabled;
    r.comment = comment;
    r.profiles = StringList(profiles, ",");
    r.cacheable = cacheable;
    r.min_age = base;
    r.max_age = base * 10;
    r.default_age = base * 100;
    r.lm_factor = base * 1000;
    return r;
}

}  // namespace

// Traced against the rules below: "guest,staff" still takes "staff", because a matching positive
// profile decides first. An empty profile list satisfies "!guest". "guest" falls through to
// "everyone". The disabled "off" rule would match everything but is never chosen.
TEST(SelectRefresh, FirstEnabledRuleWhoseProfilesApply) {
    std::vector<Refresh> rules = {
        rule("off", "", false),
        rule("staff", "staff"),
        rule("not guests", "!guest"),
        rule("everyone", ""),
    };
    struct Case {
        const char *profiles;  // null: no connection (journal loading)
        const char *expected;  // null: no rule
    } cases[] = {
        {"staff", "staff"},    {"guest,staff", "staff"}, {"other", "not guests"},
        {"guest", "everyone"}, {"", "not guests"},       {nullptr, "everyone"},
    };
    for (const Case &c : cases) {
        CONNECTION_T *connection = nullptr;
        // A null profiles entry means no connection at all, which differs from a connection whose
        // profile list is empty.
        if (c.profiles) {
            connection = connection_new();
            connection->profiles = StringList(c.profiles, ",");
        }
        // The result points into rules, so it is only used while the vector lives.
        const Refresh *found = refresh_select(rules, connection);
        if (c.expected) {
            ASSERT_NE(found, nullptr) << (c.profiles ? c.profiles : "(none)");
            EXPECT_EQ(c.expected, found->comment) << (c.profiles ? c.profiles : "(none)");
        } else {
            EXPECT_EQ(found, nullptr);
        }
        // Only connections built in this iteration are freed; the null case owns nothing.
        if (connection) connection_free(connection);
    }
    // Without a connection only a rule free of profile conditions applies.
    std::vector<Refresh> profiled = {rule("staff", "staff"), rule("not guests", "!guest")};
    EXPECT_EQ(nullptr, refresh_select(profiled, nullptr));
}

TEST(SelectRefresh, ApplyCopiesParametersAndCacheability) {
    // A rule that is not cacheable sets CACHE_INVALID unless the object already carries
    // CACHE_FORCE. The parameters are copied in all three cases.
    struct Case {
        bool cacheable;
        unsigned int flags;
        bool invalid;
    } cases[] = {
        {true, 0, false},
        {false, 0, true},
        {false, CACHE_FORCE, false},
    };
    for (const Case &c : cases) {
        Refresh r = rule("r", "", true, c.cacheable, 7);
        CACHEMAP object;
        object.flags = c.flags;
        refresh_apply(&r, &object);
        EXPECT_EQ(c.invalid, (object.flags & CACHE_INVALID) != 0);
        EXPECT_EQ(7u, object.min_age);
        EXPECT_EQ(70u, object.max_age);
        EXPECT_EQ(700u, object.default_age);
        EXPECT_EQ(7000u, object.lm_factor);
    }
    // No rule: the object keeps what it has.
    CACHEMAP object;
    object.min_age = 1;
    object.max_age = 2;
    object.default_age = 3;
    object.lm_factor = 4;
    // A null rule is accepted and changes neither the parameters nor the flags.
    refresh_apply(nullptr, &object);
    EXPECT_EQ(1u, object.min_age);
    EXPECT_EQ(2u, object.max_age);
    EXPECT_EQ(3u, object.default_age);
    EXPECT_EQ(4u, object.lm_factor);
    EXPECT_EQ(0u, object.flags);
}

// ---- request directives (the If-Modified-Since decision) ---------------------------

TEST(RequestCheck, RevalidationTable) {
    // The object is two hours old, so "max-age=7200" is exactly at its age and passes, while 7199
    // forces revalidation.
    const time_t now = STORED + 7200;
    struct Case {
        const char *name;
        unsigned int flags;         // of the object
        // Offsets are measured from now, not STORED. Under min-fresh, an Expires 100 seconds ahead
        // fails a demand of 200, and Expires is used in preference to the Last-Modified estimate
        // when both exist.
        long long expires;          // 0 none, else offset from now
        long long lm_expires;       // 0 none, else offset from now
        // The expected verdicts imply that whichever of no-cache and max-stale comes last decides.
        // A bare max-stale without a number is ignored, and max-stale cannot rescue an object with
        // no expiry at all.
        const char *cache_control;  // of the request; null none
        bool validate;
    } cases[] = {
        {"fresh, no directives", 0, 3600, 0, nullptr, false},
        {"expired, no directives", CACHE_EXPIRED, -60, 0, nullptr, true},
        {"prefetched and expired", CACHE_EXPIRED | CACHE_PREFETCHED, -60, 0, "no-cache", false},
        {"no-cache", 0, 3600, 0, "no-cache", true},
        {"no-store, any case", 0, 3600, 0, "NO-STORE", true},
        {"max-age below the age", 0, 3600, 0, "max-age=7199", true},
        {"max-age at the age", 0, 3600, 0, "max-age=7200", false},
        {"max-age=0", 0, 3600, 0, "max-age=0", true},
        {"min-fresh beyond expires", 0, 100, 0, "min-fresh=200", true},
        {"min-fresh within expires", 0, 300, 0, "min-fresh=200", false},
        {"min-fresh beyond lm expiry", 0, 0, 100, "min-fresh=200", true},
        {"min-fresh: expires wins over lm expiry", 0, 300, 100, "min-fresh=200", false},
        {"max-stale: expired 30 minutes ago, one hour allowed", CACHE_EXPIRED, -1800, 0, "max-stale=3600", false},
        {"max-stale then no-cache", CACHE_EXPIRED, -1800, 0, "max-stale=3600, no-cache", true},
        {"no-cache then max-stale", CACHE_EXPIRED, -1800, 0, " no-cache , max-stale=3600", false},
        {"max-stale too short", CACHE_EXPIRED, -1800, 0, "max-stale=600", true},
        {"max-stale on lm expiry", CACHE_EXPIRED, 0, -1800, "max-stale=3600", false},
        {"max-stale with no expiry at all", CACHE_EXPIRED, 0, 0, "max-stale=3600", true},
        {"bare max-stale is not read", CACHE_EXPIRED, -1800, 0, "max-stale", true},
        {"unknown directives", 0, 3600, 0, "only-if-cached, foo=bar", false},
    };
    for (const Case &c : cases) {
        CACHEMAP object;
        object.flags = c.flags;
        object.stored = STORED;
        // Zero stays zero, which the check reads as no expiry, rather than becoming now.
        object.expires = c.expires ? now + c.expires : 0;
        object.lm_expires = c.lm_expires ? now + c.lm_expires : 0;
        HEADER *request = header_new();
        request->type = HEADER_ABSOLUTE;
        // The header gets its own heap copy rather than the literal, since it is freed with
        // http_header_free afterwards.
        if (c.cache_control) request->cache_control = xstrdup(c.cache_control);
        // The return value and the CACHE_VALIDATE flag must agree; 1 means the object must be
        // revalidated.
        int result = refresh_request_check(&object, request, now);
        EXPECT_EQ(c.validate, result == 1) << c.name;
        EXPECT_EQ(c.validate, (object.flags & CACHE_VALIDATE) != 0) << c.name;
        // The verdict adds the flag only.
        EXPECT_EQ(c.flags, object.flags & ~(unsigned int)CACHE_VALIDATE) << c.name;
        http_header_free(request);
    }
}

// ---- cacheability -------------------------------------------------------------------

TEST(Cacheable, RequestsAndResponses) {
    // The expected values imply that only a GET, matched in any case, in absolute form, with no
    // Authorization, no Range and no user in the URL is cacheable. An anonymous ftp user, in any
    // case, is the one exception allowed.
    struct Case {
        const char *name;
        const char *text;
        int expected;
    } cases[] = {
        {"GET absolute", "GET http://example.test/a HTTP/1.1\r\nHost: example.test\r\n\r\n", 1},
        {"get in lower case", "get http://example.test/a HTTP/1.1\r\n\r\n", 1},
        {"POST", "POST http://example.test/a HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 0},
        {"HEAD", "HEAD http://example.test/a HTTP/1.1\r\n\r\n", 0},
        {"Authorization", "GET http://example.test/a HTTP/1.1\r\nAuthorization: Basic eDp5\r\n\r\n", 0},
        {"Range", "GET http://example.test/a HTTP/1.1\r\nRange: bytes=0-10\r\n\r\n", 0},
        {"user in URL", "GET ftp://bob:pw@example.test/a HTTP/1.1\r\n\r\n", 0},
        {"anonymous user", "GET ftp://Anonymous:me@example.test/a HTTP/1.1\r\n\r\n", 1},
        {"origin form", "GET /a HTTP/1.1\r\nHost: example.test\r\n\r\n", 0},
        {"CONNECT", "CONNECT example.test:443 HTTP/1.1\r\n\r\n", 0},
    };
    for (const Case &c : cases) {
        HEADER *header = http_header_parse_request(c.text);
        ASSERT_NE(header, nullptr) << c.name;
        EXPECT_EQ(c.expected, cacheable2(header)) << c.name;
        // Its target taken from the Host header, it stays out of the cache.
        header->flags |= HEADER_TRANSPARENT;
        EXPECT_EQ(0, cacheable2(header)) << c.name;
        http_header_free(header);
    }
    // Among responses only status 200 is admitted, under either HTTP version.
    struct Status {
        const char *text;
        int expected;
    } statuses[] = {
        {"HTTP/1.1 200 OK\r\n\r\n", 1},
        {"HTTP/1.0 200 OK\r\n\r\n", 1},
        {"HTTP/1.1 206 Partial Content\r\n\r\n", 0},
        {"HTTP/1.1 304 Not Modified\r\n\r\n", 0},
        {"HTTP/1.1 404 Not Found\r\n\r\n", 0},
    };
    for (const Status &s : statuses) {
        HEADER *header = http_header_parse_response(s.text);
        ASSERT_NE(header, nullptr) << s.text;
        EXPECT_EQ(s.expected, cacheable2(header)) << s.text;
        http_header_free(header);
    }
    // Both entry points reject a null head with 0.
    EXPECT_EQ(0, cacheable2(nullptr));
    EXPECT_EQ(0, cacheable(nullptr));
}

TEST(Cacheable, AdmissionBackOffComesFirst) {
    const time_t start = STORED;
    // The back-off setting is global, so it is saved here and restored at the end, leaving later
    // tests unaffected.
    int saved = nocache_get();
    // Starting at start blocks admission for 180 seconds: 179 seconds in still gives 0 and 180
    // gives 1.
    nocache_init(start);
    HEADER *header = http_header_parse_response("HTTP/1.1 200 OK\r\n\r\n");
    ASSERT_NE(header, nullptr);
    struct Case {
        long long after_start;
        int expected;
    } cases[] = {{0, 0}, {100, 0}, {179, 0}, {180, 1}, {100000, 1}};
    // cacheable_at takes the moment explicitly, so the boundary is tested without waiting on the
    // clock.
    for (const Case &c : cases) EXPECT_EQ(c.expected, cacheable_at(header, start + c.after_start)) << c.after_start;
    // A back-off pushed later holds for 120 seconds past its moment.
    nocache_set(start + 1000);
    EXPECT_EQ(0, cacheable_at(header, start + 1119));
    EXPECT_EQ(1, cacheable_at(header, start + 1120));
    http_header_free(header);
    nocache_set(saved);
}

// ---- the section's request check, through the cache itself ----------------------------

class CacheCheckTest : public ::testing::Test {
protected:
    // Built fresh in SetUp and deleted in TearDown, so each test starts from an empty section.
    CacheSection *cache = nullptr;

    void SetUp() override {
        // The section definition must be loaded before cache_construct, which builds the section
        // from it.
        definition_use(file_read(conf_dir + "section.xml"));
        cache = static_cast<CacheSection *>(cache_construct());
        ASSERT_NE(cache, nullptr);
        // Long lifetimes, so that only the heads decide within a test.
        Refresh everyone;
        everyone.enabled = true;
        everyone.max_age = 604800;
        everyone.default_age = 3600;
        everyone.lm_factor = 10;
        // The rule list is replaced under the section lock, the same lock find_unlocked is called
        // under below.
        cache->mutex_lock();
        cache->refreshes = {everyone};
        cache->unlock();
    }
    void TearDown() override {
        delete cache;
        // The global definition is deleted and nulled, so the next SetUp never meets a freed
        // pointer.
        delete sectionxml;
        sectionxml = nullptr;
    }

    // Stores a complete object with the given response head.
    void store(const char *url, const char *head, unsigned int flags = 0) {
        // A null connection makes rule selection use only rules free of profile conditions; extra
        // flags such as CACHE_PREFETCHED ride along with CACHE_CREATE.
        CACHEMAP *object = cache->cache_open(nullptr, url, head, CACHE_CREATE | flags);
        ASSERT_NE(object, nullptr) << url;
        cache->cache_close(object, true);
    }
    // Returns 0 for a missing URL, so an absent object looks like one with no flags set. The flags
    // are read atomically while the lock is held.
    unsigned int flags_of(const char *url) {
        cache->mutex_lock();
        CACHEMAP *object = cache->find_unlocked(url);
        unsigned int flags = object ? object->flags.load() : 0u;
        cache->unlock();
        return flags;
    }
    // Builds a minimal absolute-form request carrying only the URL and the optional Cache-Control,
    // and hands it to the section's check.
    void request(const char *url, const char *cache_control) {
        HEADER *header = header_new();
        header->type = HEADER_ABSOLUTE;
        header->url = xstrdup(url);
        if (cache_control) header->cache_control = xstrdup(cache_control);
        cache->check(header);
        http_header_free(header);
    }
};

TEST_F(CacheCheckTest, FlagsObjectsThatMustBeRevalidated) {
    // max-age=3600 keeps this head fresh during the test, so only a request directive can force
    // revalidation.
    const char *fresh = "HTTP/1.1 200 OK\r\nCache-Control: max-age=3600\r\nContent-Length: 0\r\n\r\n";
    const char *bare = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    store("http://example.test:80/fresh", fresh);
    store("http://example.test:80/fresh2", fresh);
    store("http://example.test:80/bare", bare);
    store("http://example.test:80/prefetched", bare, CACHE_PREFETCHED);
    store("http://example.test:80/violation",
          "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nContent-Length: 0\r\n\r\n");

    request("http://example.test:80/fresh", nullptr);
    EXPECT_FALSE(flags_of("http://example.test:80/fresh") & CACHE_VALIDATE);
    request("http://example.test:80/fresh2", "no-cache");
    EXPECT_TRUE(flags_of("http://example.test:80/fresh2") & CACHE_VALIDATE);
    // No expiry information at all: expired at once, so revalidated.
    request("http://example.test:80/bare", nullptr);
    EXPECT_TRUE(flags_of("http://example.test:80/bare") & CACHE_VALIDATE);
    request("http://example.test:80/prefetched", "no-cache");
    // Prefetched objects are spared by no-cache here, matching the direct request check.
    EXPECT_FALSE(flags_of("http://example.test:80/prefetched") & CACHE_VALIDATE);
    // Objects in violation are reached too.
    request("http://example.test:80/violation", nullptr);
    EXPECT_TRUE(flags_of("http://example.test:80/violation") & CACHE_VALIDATE);
    // Nothing cached: nothing happens.
    request("http://example.test:80/absent", "no-cache");
    // Checking a request for an uncached URL must not create an entry.
    EXPECT_FALSE(cache->exists("http://example.test:80/absent"));
}

TEST_F(CacheCheckTest, NewObjectsTakeTheRuleOfTheirConnection) {
    // Base 5 for the staff rule and base 9 for the other make the chosen rule visible in the
    // copied parameters.
    Refresh staff = rule("staff", "staff", true, false, 5);
    Refresh everyone = rule("everyone", "", true, true, 9);
    cache->mutex_lock();
    cache->refreshes = {staff, everyone};
    cache->unlock();

    // Frees the connection on every exit path, including an early return from a failed ASSERT.
    struct Owned {
        CONNECTION_T *c = connection_new();
        ~Owned() { connection_free(c); }
    } owned;
    CONNECTION_T *connection = owned.c;
    connection->profiles = StringList("staff", ",");
    const char *head = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    // The staff rule is not cacheable: the object fails at once.
    EXPECT_EQ(nullptr, cache->cache_open(connection, "http://example.test:80/s", head, CACHE_CREATE));
    EXPECT_FALSE(cache->exists("http://example.test:80/s"));
    // CACHE_FORCE keeps the object alive despite the uncacheable rule, yet it still takes that
    // rule's parameters, 5 and 5000.
    CACHEMAP *forced = cache->cache_open(connection, "http://example.test:80/f", head, CACHE_CREATE | CACHE_FORCE);
    ASSERT_NE(forced, nullptr);
    cache->mutex_lock();
    EXPECT_EQ(5u, forced->min_age);
    EXPECT_EQ(5000u, forced->lm_factor);
    cache->unlock();
    cache->cache_close(forced, true);

    // Changing the profiles of the same connection makes the staff rule miss, so selection falls
    // through to "everyone".
    connection->profiles = StringList("other", ",");
    CACHEMAP *object = cache->cache_open(connection, "http://example.test:80/o", head, CACHE_CREATE);
    ASSERT_NE(object, nullptr);
    cache->mutex_lock();
    EXPECT_EQ(9u, object->min_age);
    EXPECT_EQ(90u, object->max_age);
    EXPECT_EQ(900u, object->default_age);
    EXPECT_EQ(9000u, object->lm_factor);
    cache->unlock();
    cache->cache_close(object, true);
}
