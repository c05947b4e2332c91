/*
 * Reads an HTTP date in one of three fixed forms and turns it into broken-down time and epoch
 * seconds. Each form is tried in turn with a Scanner that fills a Reading, and the Scanner
 * advances only on a match. Checks that need the whole date (a two-digit year, the day's range,
 * the leap second, the weekday) run only after a form has matched. http_date_parse chains the read
 * and the conversion against clock_now() and adds gmtoffset.
 */
#include "httpdate.h"

#include <string.h>

#include "clock.h"
#include "timerange.h"

namespace {

const char *const DAY_NAMES[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const DAY_NAMES_LONG[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char *const MONTH_NAMES[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

const long long DAY_SECONDS = 86400;

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar
// (month 1-12); the day may run past its month.
long long days_from_civil(long long year, int month, int day) {
    // January and February count as months 13 and 14 of the year before, so a leap day falls at
    // the end of the shifted year. Example for 1970-01-01: year 1969, era 4, of_era 369, of_year
    // 306, of_cycle 135080, and 4*146097+135080-719468 gives 0.
    year -= month <= 2;
    // Floors the division for negative years, so every era holds 400 whole years.
    long long era = (year >= 0 ? year : year - 399) / 400;
    long long of_era = year - era * 400;
    long long of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    long long of_cycle = of_era * 365 + of_era / 4 - of_era / 100 + of_year;
    return era * 146097 + of_cycle - 719468;
}

// The year, month (1-12) and day of a day count from 1970-01-01.
void civil_from_days(long long days, long long *year, int *month, int *day) {
    // Inverts days_from_civil: 719468 moves day 0 to the shifted epoch 0000-03-01.
    days += 719468;
    long long era = (days >= 0 ? days : days - 146096) / 146097;
    long long of_cycle = days - era * 146097;
    // Removes the extra leap days within the era before dividing by 365, giving the year of the
    // era, 0 to 399.
    long long of_era = (of_cycle - of_cycle / 1460 + of_cycle / 36524 - of_cycle / 146096) / 365;
    long long of_year = of_cycle - (365 * of_era + of_era / 4 - of_era / 100);
    // Month index counted from March (0) to February (11), mapped back to 1-12 just below.
    long long shifted = (5 * of_year + 2) / 153;
    *day = (int)(of_year - (153 * shifted + 2) / 5 + 1);
    *month = (int)(shifted < 10 ? shifted + 3 : shifted - 9);
    *year = of_era + era * 400 + (*month <= 2);
}

bool leap(long long year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int month_days(long long year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // month must be 1-12; each form's name lookup plus one guarantees this before the call.
    return month == 2 && leap(year) ? 29 : days[month - 1];
}

// What the forms read, before the checks that need the whole date.
struct Reading {
    int weekday = -1;  // 0 Sunday
    long long year = 0;
    bool two_digit_year = false;
    int month = 0;  // 1-12
    int day = 0, hour = 0, minute = 0, second = 0;
};

class Scanner {
public:
    explicit Scanner(const char *text) : p(text) {}

    bool literal(const char *word) {
        size_t n = strlen(word);
        if (strncmp(p, word, n) != 0) return false;
        p += n;
        return true;
    }
    // Exactly n digits.
    bool number(int n, int *value) {
        int v = 0;
        for (int i = 0; i < n; i++) {
            // A digit test on each byte before using it means a NUL in the text fails the number,
            // and p never passes the end.
            if (p[i] < '0' || p[i] > '9') return false;
            v = v * 10 + (p[i] - '0');
        }
        p += n;
        *value = v;
        return true;
    }
    // Index of the name the text continues with, -1 when none.
    int name(const char *const *names, int count) {
        for (int i = 0; i < count; i++)
            if (literal(names[i])) return i;
        return -1;
    }
    bool time_of_day(Reading *r) {
        return number(2, &r->hour) && literal(":") && number(2, &r->minute) && literal(":") && number(2, &r->second);
    }
    void blanks() {
        while (*p == ' ' || *p == '\t') p++;
    }
    bool at_end() {
        blanks();
        return *p == '\0';
    }

private:
    const char *p;
};

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool imf_fixdate(const char *text, Reading *r) {
    Scanner s(text);
    s.blanks();
    int year;
    if ((r->weekday = s.name(DAY_NAMES, 7)) < 0 || !s.literal(", ") || !s.number(2, &r->day) || !s.literal(" "))
        return false;
    // A month name that is not found gives -1 + 1 = 0, which fails the < 1 test.
    if ((r->month = s.name(MONTH_NAMES, 12) + 1) < 1 || !s.literal(" ") || !s.number(4, &year) || !s.literal(" "))
        return false;
    r->year = year;
    return s.time_of_day(r) && s.literal(" GMT") && s.at_end();
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
bool rfc850_date(const char *text, Reading *r) {
    Scanner s(text);
    s.blanks();
    int year;
    if ((r->weekday = s.name(DAY_NAMES_LONG, 7)) < 0 || !s.literal(", ") || !s.number(2, &r->day) || !s.literal("-"))
        return false;
    if ((r->month = s.name(MONTH_NAMES, 12) + 1) < 1 || !s.literal("-") || !s.number(2, &year) || !s.literal(" "))
        return false;
    r->year = year;
    r->two_digit_year = true;
    return s.time_of_day(r) && s.literal(" GMT") && s.at_end();
}

// "Sun Nov  6 08:49:37 1994"
bool asctime_date(const char *text, Reading *r) {
    Scanner s(text);
    s.blanks();
    int year;
    if ((r->weekday = s.name(DAY_NAMES, 7)) < 0 || !s.literal(" ")) return false;
    if ((r->month = s.name(MONTH_NAMES, 12) + 1) < 1 || !s.literal(" ")) return false;
    // asctime pads a one-digit day with a blank, as in "Nov  6"; otherwise exactly two digits
    // follow.
    if (!(s.literal(" ") ? s.number(1, &r->day) : s.number(2, &r->day)) || !s.literal(" ")) return false;
    if (!s.time_of_day(r) || !s.literal(" ") || !s.number(4, &year)) return false;
    r->year = year;
    return s.at_end();
}

long long seconds_of(long long year, int month, int day, int hour, int minute, int second) {
    return days_from_civil(year, month, day) * DAY_SECONDS + hour * 3600 + minute * 60 + second;
}

// The full year of a two-digit one: within 50 years of now, a year more
// than 50 years ahead being taken from the century before.
long long full_year(const Reading &r, time_t now) {
    long long now_year;
    int now_month, now_day;
    // Floor division, so a moment before 1970 lands on the right day.
    long long now_days = (long long)now / DAY_SECONDS - ((long long)now % DAY_SECONDS < 0);
    long long now_second = (long long)now - now_days * DAY_SECONDS;
    civil_from_days(now_days, &now_year, &now_month, &now_day);
    long long limit = days_from_civil(now_year + 50, now_month, now_day) * DAY_SECONDS + now_second;
    // Puts the two digits in the current century. With now in 2024, "94" gives 2094, which is past
    // the limit of 50 years ahead, so it becomes 1994; "30" gives 2030 and stays, because 2130
    // would be past the limit.
    long long year = now_year - (now_year % 100 + 100) % 100 + r.year;
    if (seconds_of(year, r.month, r.day, r.hour, r.minute, r.second) > limit) year -= 100;
    else if (seconds_of(year + 100, r.month, r.day, r.hour, r.minute, r.second) <= limit) year += 100;
    return year;
}

}  // namespace

bool http_date_read(const char *text, time_t now, struct tm *out) {
    if (!text) return false;
    Reading r;
    bool read = imf_fixdate(text, &r);
    if (!read) {
        // A form that failed may already have set the weekday, month or day, so each attempt
        // starts from a fresh Reading.
        r = Reading();
        read = rfc850_date(text, &r);
    }
    if (!read) {
        r = Reading();
        read = asctime_date(text, &r);
    }
    if (!read) return false;
    // Resolved before the day check, since whether February 29 exists depends on the full year.
    if (r.two_digit_year) r.year = full_year(r, now);
    if (r.day < 1 || r.day > month_days(r.year, r.month) || r.hour > 23 || r.minute > 59) return false;
    if (r.second > 60 || (r.second == 60 && (r.hour != 23 || r.minute != 59))) return false;
    long long days = days_from_civil(r.year, r.month, r.day);
    // Day 0 was a Thursday (4); the second modulo keeps the result in 0-6 for negative day counts.
    if (((days + 4) % 7 + 7) % 7 != r.weekday) return false;  // 1970-01-01 was a Thursday
    memset(out, 0, sizeof *out);
    out->tm_year = (int)(r.year - 1900);
    out->tm_mon = r.month - 1;
    out->tm_mday = r.day;
    out->tm_hour = r.hour;
    out->tm_min = r.minute;
    out->tm_sec = r.second;
    out->tm_wday = r.weekday;
    // Day of the year counted from 0, the difference from January 1 of the same year.
    out->tm_yday = (int)(days - days_from_civil(r.year, 1, 1));
    return true;
}

time_t http_date_seconds(const struct tm *date) {
    // A second of 60 is simply added, so 23:59:60 gives the same count as the next day's 00:00:00.
    return (time_t)seconds_of((long long)date->tm_year + 1900, date->tm_mon + 1, date->tm_mday, date->tm_hour,
                              date->tm_min, date->tm_sec);
}

time_t http_date_parse(const char *text) {
    struct tm date;
    // -1 means the text is not a date, so a valid date is never confused with a failure by a
    // sentinel in *date.
    if (!http_date_read(text, clock_now(), &date)) return -1;
    return http_date_seconds(&date) + gmtoffset;
}
