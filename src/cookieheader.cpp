/*
 * Parses a single Cookie or Set-Cookie value into ordered name=value pairs plus the domain, path,
 * expires and version attributes, and builds such a value back from them. Parse splits the value
 * at ';' and sends each piece either to an attribute field or to the pairs. An expires value goes
 * through cookie_date_parse, which tries several strptime forms in order and takes the first that
 * consumes the whole text. Build writes the pairs first and then the attributes that are set,
 * using expiry_text for the date.
 */
#include "cookieheader.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "header.h"
#include "log.h"

// Zeroing expiry keeps the struct defined even while expiry_set is false.
CookieHeader::CookieHeader() { memset(&expiry, 0, sizeof expiry); }

CookieHeader::CookieHeader(const std::string &value) : CookieHeader() { Parse(value); }

// The accepted date forms. A form with a four-digit year never takes a
// shorter one, so "09-Jun-21" is 2021 and not the year 21.
static const struct {
    const char *format;
    // When set, a parse whose year comes out below 100 is rejected so that the next, two-digit
    // form gets a try.
    bool long_year;
} date_forms[] = {
    {"%a, %d-%b-%Y %H:%M:%S GMT", true},
    {"%a, %d-%b-%y %H:%M:%S GMT", false},
    {"%a, %d %b %Y %T GMT", true},
    {"%a, %d %b %y %T GMT", false},
};

bool cookie_date_parse(const std::string &text, struct tm *out) {
    for (const auto &form : date_forms) {
        struct tm value;
        memset(&value, 0, sizeof value);
        const char *rest = strptime(text.c_str(), form.format, &value);
        if (!rest) continue;
        while (*rest == ' ' || *rest == '\t') rest++;
        // Text left over after the form means this form did not cover the whole value.
        if (*rest) continue;
        // Example: "%Y" reads "21" as the year 21, so 21 < 100 skips this form, and the following
        // "%y" form gives 2021.
        if (form.long_year && value.tm_year + 1900 < 100) continue;
        // The weekday as the date has it, whatever name was written.
        struct tm normal = value;
        // timegm normalises a copy; only the weekday and the day of the year are taken from it, so
        // the parsed fields stay as written. If timegm fails, the parsed values are kept.
        if (timegm(&normal) != (time_t)-1) {
            value.tm_wday = normal.tm_wday;
            value.tm_yday = normal.tm_yday;
        }
        value.tm_isdst = 0;
        *out = value;
        return true;
    }
    return false;
}

static int version_parse(const std::string &text) {
    char *end;
    // Text with no digits yields 0, which means no version. Out-of-range values are clamped to the
    // int limits.
    long value = strtol(text.c_str(), &end, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return (int)value;
}

void CookieHeader::Parse(const std::string &value) {
    size_t start = 0;
    // Using <= lets the piece after the last ';' be handled; the loop ends once start passes the
    // end.
    while (start <= value.size()) {
        size_t stop = value.find(';', start);
        if (stop == std::string::npos) stop = value.size();
        size_t begin = start;
        while (begin < stop && (value[begin] == ' ' || value[begin] == '\t' || value[begin] == '$')) begin++;
        std::string piece = value.substr(begin, stop - begin);
        start = stop + 1;

        // "Domain = x " is the attribute "Domain" with the value "x", as
        // browsers read it: white space around the name and value is not
        // part of them.
        size_t equals = piece.find('=');
        if (equals == std::string::npos) continue;
        std::string name = header_value_trim(piece.substr(0, equals));
        std::string text = header_value_trim(piece.substr(equals + 1));
        if (text.empty()) continue;
        if (strcasecmp(name.c_str(), "version") == 0) {
            // Version, domain and path keep the last occurrence, whereas the pairs keep every
            // occurrence.
            version = version_parse(text);
        } else if (strcasecmp(name.c_str(), "domain") == 0) {
            domain = text;
        } else if (strcasecmp(name.c_str(), "path") == 0) {
            path = text;
        } else if (strcasecmp(name.c_str(), "expires") == 0) {
            struct tm when;
            if (cookie_date_parse(text, &when)) {
                expiry = when;
                expiry_set = true;
            } else {
                putlog(LOG_WARNING, "failed to parse cookie expiry time: %s", text.c_str());
                // Keeping a date that cannot be read as a pair means Build still writes it out.
                pairs.emplace_back(name, text);
            }
        } else {
            pairs.emplace_back(name, text);
        }
    }
}

std::string CookieHeader::expiry_text() const {
    if (!expiry_set) return std::string();
    char text[64];
    size_t length = strftime(text, sizeof text, "%a, %d-%b-%Y %H:%M:%S GMT", &expiry);
    return std::string(text, length);
}

std::string CookieHeader::Build() const {
    // With no pairs the result is empty even when attributes are set.
    if (pairs.empty()) return std::string();
    std::string out;
    for (const auto &pair : pairs) {
        if (!out.empty()) out += "; ";
        out += pair.first;
        out += '=';
        out += pair.second;
    }
    if (!domain.empty()) out += "; domain=" + domain;
    if (!path.empty()) out += "; path=" + path;
    if (expiry_set) out += "; expires=" + expiry_text();
    if (version != 0) out += "; version=" + std::to_string(version);
    return out;
}
