// HTTP dates as servers and masters send them (Expires, Last-Modified,
// Date), read strictly in the three forms HTTP allows:
//
//   IMF-fixdate  "Sun, 06 Nov 1994 08:49:37 GMT"
//   RFC 850      "Sunday, 06-Nov-94 08:49:37 GMT"
//   asctime      "Sun Nov  6 08:49:37 1994"
//
// Names are case-sensitive, every number has its fixed count of digits, the
// day must exist in its month and year, the weekday must be the date's, and
// nothing but blanks (SP, HTAB) may stand before or after the date. The only
// second past 59 is the leap second 23:59:60. A two-digit year is the one
// within 50 years of now: a year that would lie more than 50 years ahead is
// the latest past year with the same two digits.
//
// Cookie expiry dates are not read here: browsers take far looser forms,
// and the cookie filter reads them as browsers do (cookieheader.h).
#ifndef KORVANTEL_HTTPDATE_H
#define KORVANTEL_HTTPDATE_H

#include <time.h>

// The date's fields into *out (year since 1900, month 0-11, day, hour,
// minute, second 0-60, weekday, day of the year; tm_isdst 0), the date
// taken as written (UTC for a server, the master's local time for a slave).
// now is the moment a two-digit year is read against. False, *out
// untouched, when the text is not such a date.
bool http_date_read(const char *text, time_t now, struct tm *out);

// Seconds since the epoch of the broken-down UTC time of a date that
// http_date_read accepted (a leap second counts as the next minute's first).
time_t http_date_seconds(const struct tm *date);

// An HTTP date in UTC on the program's time base (see timerange.h), read
// against the program's clock; -1 when the text is not one.
time_t http_date_parse(const char *text);

#endif
