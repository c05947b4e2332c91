// Fuzz target: HTTP dates (Expires, Last-Modified, a master's time) and
// cookie expiry dates. The HTTP date reader is checked against a model
// written here by character positions: which texts are dates in one of the
// three forms, and which moment each names, with its own calendar
// arithmetic and a two-digit year taken as the latest one at most 50 years
// ahead. A cookie date that parses, written out again, parses to the same
// moment. The first byte picks the moment a two-digit year is read against.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "clock.h"
#include "cookieheader.h"
#include "fuzz_support.h"
#include "httpdate.h"
#include "settings.h"
#include "timerange.h"

namespace {

const char *const SHORT_DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const LONG_DAYS[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char *const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// What the model reads: a date of the proleptic Gregorian calendar.
struct Date {
    long long year;
    int month;  // 1-12
    int day, hour, minute, second;
    int weekday;  // named in the text, 0 Sunday
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The n characters at position at are all digits: their value, else -1.
int digits_at(const std::string &s, size_t at, size_t n) {
    if (at + n > s.size()) return -1;
    int value = 0;
    for (size_t i = at; i < at + n; i++) {
        if (!is_digit(s[i])) return -1;
        value = value * 10 + (s[i] - '0');
    }
    return value;
}

int index_at(const std::string &s, size_t at, const char *const *names, int count, size_t length) {
    for (int i = 0; i < count; i++)
        if (s.compare(at, length, names[i]) == 0 && strlen(names[i]) == length) return i;
    return -1;
}

bool time_at(const std::string &s, size_t at, Date *d) {
    if (at + 8 > s.size() || s[at + 2] != ':' || s[at + 5] != ':') return false;
    d->hour = digits_at(s, at, 2);
    d->minute = digits_at(s, at + 3, 2);
    d->second = digits_at(s, at + 6, 2);
    return d->hour >= 0 && d->minute >= 0 && d->second >= 0;
}

// "Sun, 06 Nov 1994 08:49:37 GMT": exactly 29 characters.
bool imf_model(const std::string &s, Date *d) {
    if (s.size() != 29 || s.compare(3, 2, ", ") != 0 || s[7] != ' ' || s[11] != ' ' || s[16] != ' ') return false;
    if (s.compare(25, 4, " GMT") != 0) return false;
    d->weekday = index_at(s, 0, SHORT_DAYS, 7, 3);
    d->day = digits_at(s, 5, 2);
    d->month = index_at(s, 8, MONTHS, 12, 3) + 1;
    d->year = digits_at(s, 12, 4);
    return d->weekday >= 0 && d->day >= 0 && d->month >= 1 && d->year >= 0 && time_at(s, 17, d);
}

// "Sunday, 06-Nov-94 08:49:37 GMT": a weekday name, then 24 characters.
bool rfc850_model(const std::string &s, Date *d, int *short_year) {
    size_t comma = s.find(',');
    if (comma == std::string::npos || s.size() != comma + 24) return false;
    d->weekday = index_at(s, 0, LONG_DAYS, 7, comma);
    if (d->weekday < 0 || s[comma + 1] != ' ' || s[comma + 4] != '-' || s[comma + 8] != '-' || s[comma + 11] != ' ')
        return false;
    if (s.compare(comma + 20, 4, " GMT") != 0) return false;
    d->day = digits_at(s, comma + 2, 2);
    d->month = index_at(s, comma + 5, MONTHS, 12, 3) + 1;
    *short_year = digits_at(s, comma + 9, 2);
    return d->day >= 0 && d->month >= 1 && *short_year >= 0 && time_at(s, comma + 12, d);
}

// "Sun Nov  6 08:49:37 1994": exactly 24 characters.
bool asctime_model(const std::string &s, Date *d) {
    if (s.size() != 24 || s[3] != ' ' || s[7] != ' ' || s[10] != ' ' || s[19] != ' ') return false;
    d->weekday = index_at(s, 0, SHORT_DAYS, 7, 3);
    d->month = index_at(s, 4, MONTHS, 12, 3) + 1;
    d->day = s[8] == ' ' ? digits_at(s, 9, 1) : digits_at(s, 8, 2);
    d->year = digits_at(s, 20, 4);
    return d->weekday >= 0 && d->month >= 1 && d->day >= 0 && d->year >= 0 && time_at(s, 11, d);
}

bool leap_year(long long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days from 0000-01-01 to the first day of year y (y >= 0): 365 a year and
// one more for each leap year before it (year 0 being one).
long long days_before_year(long long y) {
    if (y == 0) return 0;
    long long before = y - 1;
    return 365 * y + before / 4 - before / 100 + before / 400 + 1;
}

long long days_before_month(long long y, int month) {
    static const int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    long long days = 0;
    for (int m = 1; m < month; m++) days += lengths[m - 1] + (m == 2 && leap_year(y));
    return days;
}

int month_length(long long y, int month) {
    return (int)(days_before_month(y, month + 1) - days_before_month(y, month));
}

// Seconds from the epoch; a day past its month's end runs on into the next.
long long epoch_seconds(long long y, int month, int day, int hour, int minute, int second) {
    long long days = days_before_year(y) + days_before_month(y, month) + day - 1 - days_before_year(1970);
    return days * 86400 + hour * 3600 + minute * 60 + second;
}

// Sakamoto's weekday rule (0 Sunday); 400 years on, the weekdays repeat.
int weekday_of(long long y, int month, int day) {
    static const int offsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    y += 400;
    if (month < 3) y -= 1;
    return (int)((y + y / 4 - y / 100 + y / 400 + offsets[month - 1] + day) % 7);
}

// The full year of a two-digit one: of the years ending in those digits,
// the latest whose moment lies at most 50 years after now.
long long two_digit_year(int short_year, const Date &d, time_t now) {
    struct tm today;
    if (!gmtime_r(&now, &today)) abort();
    long long limit = epoch_seconds(today.tm_year + 1950LL, today.tm_mon + 1, today.tm_mday, today.tm_hour,
                                    today.tm_min, today.tm_sec);
    long long year = short_year;
    while (epoch_seconds(year + 100, d.month, d.day, d.hour, d.minute, d.second) <= limit) year += 100;
    return year;
}

// The model's verdict: whether text is an HTTP date, and which.
bool model(const std::string &input, time_t now, Date *d) {
    size_t first = input.find_first_not_of(" \t");
    if (first == std::string::npos) return false;
    std::string s = input.substr(first, input.find_last_not_of(" \t") + 1 - first);
    int short_year = -1;
    if (!imf_model(s, d) && !rfc850_model(s, d, &short_year) && !asctime_model(s, d)) return false;
    if (short_year >= 0) d->year = two_digit_year(short_year, *d, now);
    if (d->day < 1 || d->day > month_length(d->year, d->month)) return false;
    if (d->hour > 23 || d->minute > 59 || d->second > 60) return false;
    if (d->second == 60 && !(d->hour == 23 && d->minute == 59)) return false;
    return weekday_of(d->year, d->month, d->day) == d->weekday;
}

void http_date_checks(const std::string &text, time_t now) {
    Date expected;
    bool valid = model(text, now, &expected);
    struct tm got;
    bool read = http_date_read(text.c_str(), now, &got);
    check(read == valid);
    clock_set(now);
    time_t parsed = http_date_parse(text.c_str());
    clock_release();
    if (!valid) {
        check(parsed == -1);
        return;
    }
    check(got.tm_year + 1900LL == expected.year && got.tm_mon + 1 == expected.month && got.tm_mday == expected.day);
    check(got.tm_hour == expected.hour && got.tm_min == expected.minute && got.tm_sec == expected.second);
    check(got.tm_wday == expected.weekday && got.tm_isdst == 0);
    check(got.tm_yday == days_before_month(expected.year, expected.month) + expected.day - 1);
    long long seconds = epoch_seconds(expected.year, expected.month, expected.day, expected.hour, expected.minute,
                                      expected.second);
    check(http_date_seconds(&got) == seconds);
    check(parsed == seconds + gmtoffset || (seconds + gmtoffset == -1 && parsed == -1));
}

void cookie_date_checks(const std::string &text) {
    struct tm date;
    if (!cookie_date_parse(text, &date)) return;
    check(date.tm_year + 1900 >= 100);
    CookieHeader cookie;
    cookie.expiry = date;
    cookie.expiry_set = true;
    std::string written = cookie.expiry_text();
    struct tm again;
    check(cookie_date_parse(written, &again));
    struct tm a = date, b = again;
    check(timegm(&a) == timegm(&b));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    loglevel = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > 256) return 0;
    // Moments a two-digit year is read against: now-ish, a century's turn,
    // late in a year, and the edge of 2000.
    static const time_t moments[] = {1749988800, 3944678400, 3313440000, 946684799};
    time_t now = moments[data[0] % 4];
    std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    text = text.substr(0, text.find('\0'));
    http_date_checks(text, now);
    cookie_date_checks(text);
    return 0;
}
