/*
 * Parses configuration text into typed values and builds the typed Field that holds them. The
 * whole-text parsers throw ConfigError for anything they cannot take whole; the unsigned and size
 * parsers share one digit scanner and one range check, so a sign, an overflow or a value past the
 * target width is refused the same way. StringList splits text on a separator, and the IP and port
 * range lists are built from its pieces and answer membership tests. Field's constructors parse
 * the default text into the member its type uses; the other methods map type codes to keywords,
 * describe what a type expects, work out a select list's preselection and write a display row.
 */
#include "field.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "filebuf.h"
#include "log.h"
#include "mem.h"
#include "misc.h"

// ---------------------------------------------------------------------------
// Whole-text parsers

int string_to_int(const std::string &text) {
    const char *start = text.c_str();
    char *end = nullptr;
    // errno is cleared first because strtol reports overflow only through it; "" leaves end at the
    // terminator and gives 0, while "12a" stops early and is refused.
    errno = 0;
    long value = strtol(start, &end, 10);
    if (*end != '\0') throw ConfigError();
    // A number the field cannot hold is refused, never clipped to another one.
    if (errno == ERANGE || value > INT_MAX || value < INT_MIN) throw ConfigError();
    return (int)value;
}

// Space plus tab through carriage return: the set isspace gives in the C locale.
static bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// An unsigned decimal as strtoul reads it: blanks, an optional sign, digits.
// False when there are no digits; *end is then the text itself.
static bool unsigned_parse(const char *text, bool *negative, uint64_t *magnitude, bool *overflow, const char **end) {
    const char *p = text;
    while (is_blank(*p)) p++;
    *negative = *p == '-';
    if (*p == '+' || *p == '-') p++;
    *end = text;
    // With no digit after the optional sign, *end stays at the text's start.
    if (*p < '0' || *p > '9') return false;
    uint64_t value = 0;
    *overflow = false;
    for (; *p >= '0' && *p <= '9'; p++) {
        unsigned digit = (unsigned)(*p - '0');
        // The test keeps value*10+digit within 64 bits; once it would not, overflow is set and the
        // value stops growing, but the loop still consumes the digits so *end lands after the
        // whole number.
        if (value > (UINT64_MAX - digit) / 10) *overflow = true;
        else value = value * 10 + digit;
    }
    *magnitude = value;
    *end = p;
    return true;
}

// An unsigned value times its unit, refused when it is negative or does not
// fit in limit: a wrapped or negated number would mean something else
// ("-5" as no maximum, "4g" as 0).
static uint64_t unsigned_fit(bool negative, uint64_t magnitude, bool overflow, uint64_t multiplier, uint64_t limit) {
    // "-0" passes as 0. The bound is checked by division so the product cannot wrap: "4g" against
    // 32 bits gives 4294967295/1073741824 = 3, and 4 > 3 is refused, while "3g" gives 3221225472.
    if (overflow || (negative && magnitude != 0)) throw ConfigError();
    if (magnitude > limit / multiplier) throw ConfigError();
    return magnitude * multiplier;
}

uint32_t string_to_uint(const std::string &text) {
    bool negative = false, overflow = false;
    uint64_t magnitude = 0;
    const char *end;
    if (!unsigned_parse(text.c_str(), &negative, &magnitude, &overflow, &end)) {
        // Only the empty text gives 0 without digits; blanks alone or a bare sign are refused, and
        // after the digits nothing may follow.
        if (!text.empty()) throw ConfigError();
        return 0;
    }
    if (*end != '\0') throw ConfigError();
    return (uint32_t)unsigned_fit(negative, magnitude, overflow, 1, UINT32_MAX);
}

double string_to_double(const std::string &text) {
    const char *start = text.c_str();
    char *end = nullptr;
    // Any form strtod reads whole is taken, exponents included; trailing text, even a blank, is
    // refused.
    double value = strtod(start, &end);
    if (*end != '\0') throw ConfigError();
    return value;
}

// A size as "%llu%10s" reads it: a number, then after optional blanks a
// unit word; whatever follows the word is ignored.
struct SIZE_TEXT {
    bool negative;
    uint64_t magnitude;
    bool overflow;
    uint64_t multiplier;
};

static SIZE_TEXT filesize_parse(const std::string &text) {
    SIZE_TEXT size;
    const char *p;
    // Unlike string_to_uint, a text with no digits, empty included, is refused here.
    if (!unsigned_parse(text.c_str(), &size.negative, &size.magnitude, &size.overflow, &p)) throw ConfigError();
    while (is_blank(*p)) p++;
    const char *unit_end = p;
    while (*unit_end && !is_blank(*unit_end)) unit_end++;
    std::string unit(p, unit_end - p);
    size.multiplier = 1;
    if (unit.empty()) return size;
    static const struct {
        const char *word;
        uint64_t factor;
    } units[] = {
        {"k", 1024ull},       {"kb", 1024ull},      {"kbit", 1024ull},     {"m", 1048576ull},       {"mb", 1048576ull},
        {"mbit", 1048576ull}, {"g", 1073741824ull}, {"gb", 1073741824ull}, {"gbit", 1073741824ull},
    };
    for (const auto &u : units) {
        if (strcasecmp(unit.c_str(), u.word) == 0) {
            size.multiplier = u.factor;
            return size;
        }
    }
    // A word outside the table, such as "10x", is refused rather than read as bytes.
    throw ConfigError();
}

uint32_t string_to_filesize(const std::string &text) {
    SIZE_TEXT size = filesize_parse(text);
    return (uint32_t)unsigned_fit(size.negative, size.magnitude, size.overflow, size.multiplier, UINT32_MAX);
}

uint64_t string_to_longfilesize(const std::string &text) {
    SIZE_TEXT size = filesize_parse(text);
    // Text can pass here yet fail the 32-bit version: "8g" is 8589934592.
    return unsigned_fit(size.negative, size.magnitude, size.overflow, size.multiplier, UINT64_MAX);
}

uint32_t address_to_int(const std::string &text) {
    size_t start = 0;
    while (start < text.size() && text[start] == ' ') start++;
    StringList parts(text.substr(start), ".");
    if (parts.size() != 4) throw ConfigError();
    uint32_t address = 0;
    for (const std::string &part : parts) {
        char *end = nullptr;
        long value = strtol(part.c_str(), &end, 10);
        if (*end != '\0' || value < 0 || value > 255) throw ConfigError();
        address = address * 256 + (uint32_t)value;
    }
    return address;
}

// ---------------------------------------------------------------------------
// Lists

void StringList::parse(const std::string &text, const std::string &separator) {
    // An empty separator keeps the whole text as one piece.
    if (text.empty()) return;
    if (separator.empty()) {
        push_back(text);
        return;
    }
    size_t position = 0;
    while (position < text.size()) {
        size_t found = text.find(separator, position);
        if (found == std::string::npos) {
            push_back(text.substr(position));
            return;
        }
        push_back(text.substr(position, found - position));
        // Stepping past a final separator makes position equal the text size, so the loop ends
        // without an empty last piece.
        position = found + separator.size();
    }
}

bool StringList::has(const std::string &s) const {
    for (const std::string &element : *this)
        if (element == s) return true;
    return false;
}

int StringList::display(const std::string &s, char *buffer) {
    // The buffer needs s.size()+2 bytes; the count excludes the terminator, so the next call
    // writes over it and pieces join as "a,b,".
    memcpy(buffer, s.data(), s.size());
    buffer[s.size()] = ',';
    buffer[s.size() + 1] = '\0';
    return (int)s.size() + 1;
}

void StringList::get_strlist(const std::string &s, char *buffer) { memcpy(buffer, s.c_str(), s.size() + 1); }

bool StringList::show_p(const char *label, const std::string &s) {
    putlog(LOG_PROFILES, "%s Profile: %s", label, s.c_str());
    return true;
}

Couple::Couple(const std::string &text) : StringList(text, ",") {
    // "1,10" passes; "5" and "1,2,3" are refused.
    if (size() != 2) throw ConfigError();
}

int StringSelectVector::case_indexof(const std::string &value) const {
    for (size_t i = 0; i < size(); i++)
        if (strcasecmp((*this)[i].value.c_str(), value.c_str()) == 0) return (int)i;
    throw ConfigError();
}

void StringSelectVector::reset() {
    for (StringSelect &s : *this) s.selected = false;
}

IpRange::IpRange(const std::string &text) {
    // Only the first dash splits; an empty side widens to that end of the address space, so "-"
    // alone covers every address.
    size_t dash = text.find('-');
    if (dash == std::string::npos) {
        if (text.empty()) {
            low_text = "0.0.0.0";
            high_text = "255.255.255.255";
        } else {
            low_text = high_text = text;
        }
    } else {
        low_text = text.substr(0, dash);
        high_text = text.substr(dash + 1);
        if (low_text.empty()) low_text = "0.0.0.0";
        if (high_text.empty()) high_text = "255.255.255.255";
    }
    low = address_to_int(low_text);
    high = address_to_int(high_text);
}

bool IpRange::has(const std::string &address) const {
    try {
        return has(address_to_int(address));
    } catch (const ConfigError &) {
        return false;
    }
}

void IpRangeList::parse(const std::string &text) {
    this->text = text;
    StringList elements(text, ",");
    // An empty element would be the whole address space: "a,,b" is a typo,
    // not "everyone".
    for (const std::string &element : elements) {
        if (element.empty()) throw ConfigError();
        push_back(IpRange(element));
    }
}

bool IpRangeList::has(const std::string &address) const {
    // The empty test comes before parsing, so an empty list admits even an address that does not
    // parse.
    if (empty()) return true;
    uint32_t value;
    try {
        value = address_to_int(address);
    } catch (const ConfigError &) {
        return false;
    }
    for (const IpRange &range : *this)
        if (range.has(value)) return true;
    return false;
}

// One port of a range: the whole part, 1 to 65535.
static int port_parse(const std::string &part) {
    char *end = nullptr;
    long value = strtol(part.c_str(), &end, 10);
    // An empty part is refused, so unlike IP ranges "80-" has no open end.
    if (part.empty() || *end != '\0' || value < 1 || value > 65535) throw ConfigError();
    return (int)value;
}

PortRange::PortRange(const std::string &text) {
    size_t dash = text.find('-');
    if (dash == std::string::npos) {
        low = high = port_parse(text);
    } else {
        low = port_parse(text.substr(0, dash));
        high = port_parse(text.substr(dash + 1));
    }
}

void PortRangeList::parse(const std::string &text) {
    // An empty text gives no ranges and so every port; an empty element between commas reaches
    // port_parse and is refused.
    StringList elements(text, ",");
    for (const std::string &element : elements) push_back(PortRange(element));
}

bool PortRangeList::has(int port) const {
    if (empty()) return true;
    for (const PortRange &range : *this)
        if (range.has(port)) return true;
    return false;
}

// ---------------------------------------------------------------------------
// Field

Field::Field(bool enabled, const std::string &name, const std::string &comment, const std::string &desc,
             const std::string &default_text, unsigned int type, bool optional)
    : enabled(enabled),
      name(name),
      type(type),
      comment(comment),
      desc(desc),
      width(20),
      low(0),
      high(0),
      optional(optional),
      active(false),
      int_value(0),
      int_value2(0),
      uint_value(0),
      ulonglong_value(0),
      string_value(default_text),
      double_value(0) {
    // A parse failure leaves the constructor as ConfigError. For BOOL only "true", in any case,
    // gives 1; "yes" gives 0. An INT_RANGE default sets low and high, not the value members.
    switch (type) {
        case FIELD_INT: int_value = string_to_int(default_text); break;
        case FIELD_UINT: uint_value = string_to_uint(default_text); break;
        case FIELD_BOOL: int_value = strcasecmp(default_text.c_str(), "true") == 0 ? 1 : 0; break;
        case FIELD_STRING:
        case FIELD_STRING_LIST:
        case FIELD_IP_RANGE_LIST:
        // Text and list types get an 80-wide input; other non-select types keep 20.
        case FIELD_PORT_RANGE_LIST: width = 80; break;
        case FIELD_INT_RANGE: {
            Couple bounds(default_text);
            low = string_to_int(bounds.first());
            high = string_to_int(bounds.second());
            break;
        }
        case FIELD_FILE_SIZE: uint_value = string_to_filesize(default_text); break;
        case FIELD_LONG_FILE_SIZE: ulonglong_value = string_to_longfilesize(default_text); break;
        case FIELD_DOUBLE:
            // Parsed like the other numbers, so that a field read before the
            // first load agrees with the text it shows.
            double_value = string_to_double(default_text);
            break;
        default: break;
    }
}

Field::Field(bool enabled, const std::string &name, const std::string &comment, const std::string &desc,
             const StringSelectVector &values, unsigned int type, bool optional)
    : enabled(enabled),
      name(name),
      type(type),
      comment(comment),
      desc(desc),
      width(0),
      low(0),
      high(0),
      optional(optional),
      active(false),
      int_value(0),
      int_value2(0),
      uint_value(0),
      ulonglong_value(0),
      select_vector(values),
      select_vector2(values),
      double_value(0) {}

// Indexed by FIELD_* code, so the order must follow the enum; the null at 9 gives FIELD_UNIQUE_ID
// no keyword, and type_get skips it.
static const char *const type_names[] = {
    "INT",
    "UINT",
    "BOOL",
    "STRING",
    "STRING_SELECT_ONE",
    "STRING_SELECT_MANY",
    "STRING_LIST",
    "IP_RANGE_LIST",
    "PORT_RANGE_LIST",
    nullptr,
    "STRING_RANGE",
    "INT_RANGE",
    "FILE_SIZE",
    "MULTILINE_STRING",
    "LONG_FILE_SIZE",
    "DOUBLE",
};

unsigned int Field::type_get(const std::string &keyword) {
    for (unsigned int code = 0; code < sizeof type_names / sizeof type_names[0]; code++)
        if (type_names[code] && keyword == type_names[code]) return code;
    putlog(LOG_ERROR, "section definition: unknown field type %s", keyword.c_str());
    fatal_assert("src/section", __LINE__, "type_get");
}

const char *Field::type_name(unsigned int type) {
    if (type >= sizeof type_names / sizeof type_names[0]) return nullptr;
    return type_names[type];
}

bool Field::is_select(unsigned int type) {
    return type == FIELD_STRING_SELECT_ONE || type == FIELD_STRING_SELECT_MANY || type == FIELD_STRING_RANGE;
}

std::string Field::nature() const {
    switch (type) {
        case FIELD_INT: return "an integer";
        case FIELD_UINT: return "a positive integer";
        case FIELD_BOOL: return "true or false";
        case FIELD_STRING: return "a string";
        case FIELD_STRING_SELECT_ONE: return "a string among these values : " + possible_values();
        case FIELD_STRING_SELECT_MANY: return "a list of strings among these values : " + possible_values();
        case FIELD_STRING_LIST: return "a string list";
        case FIELD_IP_RANGE_LIST: return "an IP range list (see manual)";
        case FIELD_PORT_RANGE_LIST: return "a port range list (see manual)";
        case FIELD_STRING_RANGE: return "a couple of strings among these values : " + possible_values();
        case FIELD_INT_RANGE: {
            char text[100];
            // The bounds come from the default text, e.g. "1,10" reads "between 1 and 10
            // inclusive".
            snprintf(text, sizeof text, "a couple of integers between %d and %d inclusive", low, high);
            return text;
        }
        case FIELD_FILE_SIZE:
        case FIELD_LONG_FILE_SIZE: return "a file size (for example 120, 10K, 1M)";
        case FIELD_MULTILINE_STRING: return "a multi-line string";
        case FIELD_DOUBLE: return "a floating point number";
        default: return "";
    }
}

std::string Field::possible_values() const {
    std::string values;
    for (size_t i = 0; i < select_vector.size(); i++) {
        if (i) values += ",";
        values += select_vector[i].value;
    }
    return values;
}

std::string Field::preselection() const {
    std::string first, last, all;
    for (const StringSelect &choice : select_vector) {
        // With values a, b, c, b selected in the first copy and c in the second: single choice
        // "b", many "b", range "b,c"; with nothing selected the range falls back to "a,c".
        if (!choice.selected) continue;
        if (first.empty()) first = choice.value;
        all += (all.empty() ? "" : ",") + choice.value;
    }
    for (const StringSelect &choice : select_vector2)
        if (choice.selected) last = choice.value;
    if (first.empty() && !select_vector.empty()) first = select_vector.front().value;
    if (last.empty() && !select_vector2.empty()) last = select_vector2.back().value;
    switch (type) {
        case FIELD_STRING_SELECT_ONE: return first;
        case FIELD_STRING_SELECT_MANY: return all;
        case FIELD_STRING_RANGE: return first + "," + last;
        default: return string_value;
    }
}

void Field::display(Filebuf *page, bool *odd) const {
    if (!enabled) return;
    // Optional fields show when switched on, even with empty text; others only with non-empty
    // text.
    if (optional ? !active : string_value.empty()) return;
    // The escaped copy is a new buffer, freed once the row is written; a null result ends the
    // program.
    char *html = string_to_html(string_value.c_str(), 1);
    if (!html) fatal_alloc("src/section", __LINE__, "display", string_value.size() + 1);
    // Addf cuts long results, so the row is written in pieces.
    page->Addf("<tr class=\"%s\"><td width=\"20%%\">", *odd ? "entryfieldodd" : "entryfieldeven");
    page->Add(comment.data(), (long long)comment.size());
    page->Addf("</td><td>");
    page->Add(html, (long long)strlen(html));
    page->Addf("</td></tr>\n");
    free(html);
    *odd = !*odd;
}
