// Fuzz target: the configuration value types a "/load" URL and a slave's
// synchronisation reach, checked against a model of each type written here:
// which texts it accepts and the value it gives them. The whole-text
// numbers, sizes with their units, dotted addresses, address and port range
// lists, couples, and a field of every type loaded from a document element
// (with or without an "active" attribute), select lists included.
//
// The first byte picks what is read (bits 0-4) and, for a field, its
// "active" attribute (bits 5-7); the rest is the text.
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include <tinyxml.h>

#include "field.h"
#include "fuzz_support.h"
#include "settings.h"
#include "xml.h"

namespace {

// ---- the model ---------------------------------------------------------------

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// A decimal as the C library reads one: blanks, a sign, digits. Where the
// digits end goes to *end; false when there are none.
struct Decimal {
    bool negative = false;
    bool huge = false;  // past 64 bits
    // Holds the last value that fit in 64 bits once huge is set, so readers test huge before using
    // it.
    uint64_t magnitude = 0;
};

// Leaves *at untouched when it returns false; on success *at points past the last digit, so
// callers can go on to read a unit or test for the text's end.
bool decimal_at(const std::string &t, size_t *at, Decimal *d) {
    size_t i = *at;
    while (i < t.size() && space(t[i])) i++;
    // A sign with no digit after it fails at the next test; '+' leaves negative false.
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) d->negative = t[i++] == '-';
    if (i >= t.size() || !digit(t[i])) return false;
    for (; i < t.size() && digit(t[i]); i++) {
        // Works in 128 bits so the multiply cannot wrap: for "18446744073709551616" (2^64) the
        // last step exceeds UINT64_MAX, huge is set and magnitude keeps 1844674407370955161.
        unsigned __int128 next = (unsigned __int128)d->magnitude * 10 + (unsigned)(t[i] - '0');
        if (next > UINT64_MAX) d->huge = true;
        else d->magnitude = (uint64_t)next;
    }
    *at = i;
    return true;
}

// A whole-text decimal; "" is 0.
bool whole_decimal(const std::string &t, Decimal *d) {
    if (t.empty()) return true;
    size_t at = 0;
    // Leading blanks pass, but anything after the digits, trailing blanks included, leaves at
    // short of the size and the text is refused.
    return decimal_at(t, &at, d) && at == t.size();
}

// A number outside the type's range is refused, never clipped or wrapped.
bool int_model(const std::string &t, int *value) {
    Decimal d;
    // The negative bound is one larger, so "-2147483648" is read while "2147483648" is refused;
    // "-0" gives 0.
    if (!whole_decimal(t, &d) || d.huge || d.magnitude > (d.negative ? 2147483648ull : 2147483647ull)) return false;
    *value = (int)(d.negative ? -(int64_t)d.magnitude : (int64_t)d.magnitude);
    return true;
}

// An unsigned value times its unit within limit; "-0" is 0, any other
// negative number is refused.
bool unsigned_model(const Decimal &d, uint64_t factor, uint64_t limit, uint64_t *value) {
    if (d.huge || (d.negative && d.magnitude != 0)) return false;
    // The 128-bit product cannot wrap: with limit UINT32_MAX, "3 g" gives 3221225472 and is kept,
    // while "4 g" gives 4294967296 and is refused.
    unsigned __int128 product = (unsigned __int128)d.magnitude * factor;
    if (product > limit) return false;
    *value = (uint64_t)product;
    return true;
}

bool uint_model(const std::string &t, uint32_t *value) {
    Decimal d;
    uint64_t v = 0;
    // Factor 1 and a whole-text reading: no unit is allowed here.
    if (!whole_decimal(t, &d) || !unsigned_model(d, 1, UINT32_MAX, &v)) return false;
    *value = (uint32_t)v;
    return true;
}

// A number, then after blanks an optional unit word; the rest ignored.
bool size_words(const std::string &t, Decimal *d, uint64_t *factor) {
    size_t at = 0;
    // No whole-text test here, so the number may be followed directly by its unit, as in "10kb".
    if (!decimal_at(t, &at, d)) return false;
    while (at < t.size() && space(t[at])) at++;
    size_t end = at;
    while (end < t.size() && !space(t[end])) end++;
    std::string unit = t.substr(at, end - at);
    // Units match in any case, so "KBIT" and "Mb" are accepted.
    for (char &c : unit) c = (char)tolower((unsigned char)c);
    if (unit.empty()) *factor = 1;
    else if (unit == "k" || unit == "kb" || unit == "kbit") *factor = 1ull << 10;
    else if (unit == "m" || unit == "mb" || unit == "mbit") *factor = 1ull << 20;
    else if (unit == "g" || unit == "gb" || unit == "gbit") *factor = 1ull << 30;
    else return false;
    return true;
}

bool size_model(const std::string &t, uint64_t limit, uint64_t *value) {
    Decimal d;
    uint64_t factor = 1;
    // size_words sets factor whenever it returns true, and && keeps unsigned_model from running
    // after a failure.
    return size_words(t, &d, &factor) && unsigned_model(d, factor, limit, value);
}

// Pieces of a ',' list: an empty text none, a ',' at the end no piece.
std::vector<std::string> pieces(const std::string &t, char separator) {
    std::vector<std::string> out;
    size_t start = 0;
    // Traces: "a,,b" gives a, empty, b; "a," stops after a because start reaches the size; ","
    // gives one empty piece.
    while (start < t.size()) {
        size_t found = t.find(separator, start);
        if (found == std::string::npos) found = t.size();
        out.push_back(t.substr(start, found - start));
        start = found + 1;
    }
    return out;
}

bool address_model(const std::string &t, uint32_t *address) {
    // Only spaces are stripped before the first part; other blanks ahead of a part are left to
    // int_model, which skips them.
    size_t start = t.find_first_not_of(' ');
    // Since a final separator yields no piece, "1.2.3.4." still has four parts and is read.
    std::vector<std::string> parts = pieces(start == std::string::npos ? "" : t.substr(start), '.');
    if (parts.size() != 4) return false;
    uint32_t value = 0;
    for (const std::string &part : parts) {
        int byte;
        // int_model takes a sign, so "+10" and "-0" are bytes here, while "-1" and "256" fall
        // outside 0-255.
        if (!int_model(part, &byte) || byte < 0 || byte > 255) return false;
        value = value << 8 | (uint32_t)byte;
    }
    *address = value;
    return true;
}

struct Range {
    uint32_t low, high;
};

// Only the whole empty text means every address: an empty element is a typo.
bool ip_ranges_model(const std::string &t, std::vector<Range> *out) {
    for (const std::string &element : pieces(t, ',')) {
        if (element.empty()) return false;
        // Only the first dash splits: in "a-b-c" the high side is "b-c", which fails as an
        // address. Without a dash the element is one address used as both ends.
        size_t dash = element.find('-');
        std::string low = dash == std::string::npos ? element : element.substr(0, dash);
        std::string high = dash == std::string::npos ? element : element.substr(dash + 1);
        // An open end reaches the bottom or top of the space, so "-" alone covers every address.
        if (low.empty()) low = "0.0.0.0";
        if (high.empty()) high = "255.255.255.255";
        Range r;
        if (!address_model(low, &r.low) || !address_model(high, &r.high)) return false;
        out->push_back(r);
    }
    return true;
}

bool port_model(const std::string &t, int *port) {
    // Ports run 1 to 65535; leading blanks or a sign pass as int_model allows them.
    return !t.empty() && int_model(t, port) && *port >= 1 && *port <= 65535;
}

bool port_ranges_model(const std::string &t, std::vector<std::pair<int, int>> *out) {
    for (const std::string &element : pieces(t, ',')) {
        // substr(0, npos) is the whole element, so a lone port is both ends; an empty element
        // fails port_model.
        size_t dash = element.find('-');
        int low, high;
        if (!port_model(element.substr(0, dash), &low)) return false;
        if (!port_model(dash == std::string::npos ? element : element.substr(dash + 1), &high)) return false;
        out->push_back({low, high});
    }
    return true;
}

bool couple_model(const std::string &t, std::vector<std::string> *members) {
    *members = pieces(t, ',');
    // "a,b," counts as two members since a trailing ',' yields no piece; "a" and "a,b,c" are
    // refused.
    return members->size() == 2;
}

bool hex_digit(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool word_at(const std::string &t, size_t at, const char *word) {
    // Case-insensitive prefix test that first makes sure the text is long enough to hold the word.
    return t.size() >= at + strlen(word) && strncasecmp(t.c_str() + at, word, strlen(word)) == 0;
}

// Whether strtod reads the whole text: blanks, a sign, then infinity, a NaN
// (with a bracketed tail), a hexadecimal or a decimal number. *simple tells
// a plain integer of at most 15 digits, whose value is exact.
bool double_model(const std::string &t, bool *simple) {
    *simple = false;
    if (t.empty()) return true;
    size_t i = 0;
    while (i < t.size() && space(t[i])) i++;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) i++;
    // infinity is tried before inf, which would also match its start; nothing may follow either
    // word.
    if (word_at(t, i, "infinity")) return i + 8 == t.size();
    if (word_at(t, i, "inf")) return i + 3 == t.size();
    if (word_at(t, i, "nan")) {
        i += 3;
        if (i == t.size()) return true;
        if (t[i] != '(') return false;
        // Skips the bracketed tail's letters, digits and underscores, then needs ')' as the very
        // last character.
        for (i++; i < t.size() && (isalnum((unsigned char)t[i]) || t[i] == '_'); i++) {
        }
        return i + 1 == t.size() && t[i] == ')';
    }
    // i never passes the size, so compare stays in range; only "0x" or "0X" switches to
    // hexadecimal digits and a 'p' exponent.
    bool hex = t.compare(i, 2, "0x") == 0 || t.compare(i, 2, "0X") == 0;
    size_t mantissa = hex ? i + 2 : i, j = mantissa, digits = 0;
    auto in_base = [&](char c) { return hex ? hex_digit(c) : digit(c); };
    for (; j < t.size() && in_base(t[j]); j++) digits++;
    size_t integer_digits = digits;
    if (j < t.size() && t[j] == '.')
        for (j++; j < t.size() && in_base(t[j]); j++) digits++;
    // A lone "." or "0x" has no digit and is refused.
    if (digits == 0) return false;
    // An exponent letter with no digits after it is not consumed, so "1e" ends short of the size
    // and is refused.
    if (j < t.size() && (t[j] == (hex ? 'p' : 'e') || t[j] == (hex ? 'P' : 'E'))) {
        size_t k = j + 1;
        if (k < t.size() && (t[k] == '+' || t[k] == '-')) k++;
        if (k < t.size() && digit(t[k])) {
            while (k < t.size() && digit(t[k])) k++;
            j = k;
        }
    }
    *simple = !hex && j == mantissa + integer_digits && integer_digits <= 15;
    return j == t.size();
}

// The value of a text double_model called simple.
double simple_value(const std::string &t) {
    // A simple text holds a digit, so i is found; no trailing blanks can follow, as the digits
    // reach the end.
    size_t i = t.find_first_not_of(" \t\n\v\f\r");
    bool negative = t[i] == '-';
    if (t[i] == '+' || t[i] == '-') i++;
    int64_t value = 0;
    // At most 15 digits, so int64_t cannot overflow.
    for (; i < t.size(); i++) value = value * 10 + (t[i] - '0');
    return (double)(negative ? -value : value);
}

// ---- the checks ---------------------------------------------------------------

void signed_number(const std::string &text) {
    int expected = 0;
    // Each check runs the reader and the model on one text: a returned value must equal the
    // model's, and a ConfigError is allowed only where the model refuses.
    bool valid = int_model(text, &expected);
    try {
        int value = string_to_int(text);
        check(valid && value == expected);
    } catch (const ConfigError &) {
        check(!valid);
    }
}

void unsigned_number(const std::string &text) {
    uint32_t expected = 0;
    bool valid = uint_model(text, &expected);
    try {
        uint32_t value = string_to_uint(text);
        check(valid && value == expected);
    } catch (const ConfigError &) {
        check(!valid);
    }
}

void file_size(const std::string &text) {
    uint64_t expected = 0;
    // UINT32_MAX caps the product, matching the reader's 32-bit result.
    bool valid = size_model(text, UINT32_MAX, &expected);
    try {
        uint32_t size = string_to_filesize(text);
        check(valid && size == expected);
    } catch (const ConfigError &) {
        check(!valid);
    }
}

void long_file_size(const std::string &text) {
    uint64_t expected = 0;
    bool valid = size_model(text, UINT64_MAX, &expected);
    try {
        uint64_t size = string_to_longfilesize(text);
        check(valid && size == expected);
    } catch (const ConfigError &) {
        check(!valid);
    }
}

void address(const std::string &text) {
    uint32_t expected = 0;
    bool valid = address_model(text, &expected);
    try {
        uint32_t value = address_to_int(text);
        check(valid && value == expected);
    } catch (const ConfigError &) {
        check(!valid);
    }
    // A client address that is no address lies in no range.
    IpRange everything("");
    check(everything.has(text) == valid);
}

void ip_ranges(const std::string &text) {
    std::vector<Range> expected;
    bool valid = ip_ranges_model(text, &expected);
    IpRangeList list;
    try {
        list.parse(text);
    } catch (const ConfigError &) {
        check(!valid);
        return;
    }
    // The list must keep the text as given and hold one range per element, in the same order.
    check(valid && list.text == text && list.size() == expected.size());
    for (size_t i = 0; i < list.size(); i++) {
        check(list[i].low == expected[i].low && list[i].high == expected[i].high);
        // Membership at both ends and just outside them.
        for (uint32_t probe : {expected[i].low, expected[i].high, expected[i].low - 1, expected[i].high + 1}) {
            bool inside = false;
            for (const Range &r : expected) inside = inside || (r.low <= probe && probe <= r.high);
            char dotted[16];
            snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", probe >> 24, (probe >> 16) & 255, (probe >> 8) & 255,
                     probe & 255);
            check(list.has(dotted) == inside);
        }
    }
    // An empty list, which only the empty text gives, must admit any address.
    if (expected.empty()) check(list.has("10.1.2.3"));
}

void port_ranges(const std::string &text) {
    std::vector<std::pair<int, int>> expected;
    bool valid = port_ranges_model(text, &expected);
    PortRangeList list;
    try {
        list.parse(text);
    } catch (const ConfigError &) {
        check(!valid);
        return;
    }
    check(valid && list.size() == expected.size());
    for (size_t i = 0; i < list.size(); i++) {
        check(list[i].low == expected[i].first && list[i].high == expected[i].second);
        // Probes may be 0 or 65536, outside every valid port, so the list must not hold them.
        for (int probe : {expected[i].first - 1, expected[i].first, expected[i].second, expected[i].second + 1}) {
            bool inside = expected.empty();
            for (const auto &r : expected) inside = inside || (r.first <= probe && probe <= r.second);
            check(list.has(probe) == inside);
        }
    }
}

void couple(const std::string &text) {
    std::vector<std::string> members;
    bool valid = couple_model(text, &members);
    try {
        Couple pair(text);
        // members is indexed only when valid, which guarantees two entries; && stops first
        // otherwise.
        check(valid && pair.first() == members[0] && pair.second() == members[1]);
    } catch (const ConfigError &) {
        check(!valid);
    }
}

void floating(const std::string &text) {
    bool simple;
    bool valid = double_model(text, &simple);
    try {
        double value = string_to_double(text);
        check(valid);
        // Only a simple text has a value the model computes exactly; other accepted texts are
        // checked for acceptance alone.
        if (simple) check(value == simple_value(text));
    } catch (const ConfigError &) {
        check(!valid);
    }
}

// ---- a field loaded from a document -----------------------------------------

const char *const SELECT_VALUES[] = {"one", "two", "Two", "one", "three"};
// The list holds "one" twice and "two" in two cases, so a case-insensitive match lands on the
// first: "TWO" picks index 1, "one" index 0, never 3.
const size_t SELECT_COUNT = sizeof SELECT_VALUES / sizeof SELECT_VALUES[0];
// These equal the two ends of the default "-10,300" below.
const int RANGE_LOW = -10, RANGE_HIGH = 300;

// The name "f" matches the element built in field_load. Select types get every choice with the
// second preselected; the others take a default text indexed by type, sixteen in all.
Field field_of(unsigned int type, bool optional) {
    if (Field::is_select(type)) {
        StringSelectVector values;
        for (size_t i = 0; i < SELECT_COUNT; i++) values.emplace_back(SELECT_VALUES[i], "", "", i == 1);
        return Field(true, "f", "label", "", values, type, optional);
    }
    const char *defaults[] = {"0", "0", "false", "", "", "", "", "", "", "", "", "-10,300", "0", "", "0", "0"};
    return Field(true, "f", "label", "", defaults[type], type, optional);
}

// What a load must leave in the field: the model's reading of the text.
struct Loaded {
    // Starts true, so the types the model leaves to its default branch, and string lists, count as
    // accepted.
    bool valid = true;
    Field field;
    explicit Loaded(const Field &before) : field(before) {}
};


// Returns -1 when no choice matches, which every caller treats as a refusal.
int select_any_case(const std::string &text) {
    for (size_t i = 0; i < SELECT_COUNT; i++)
        if (strcasecmp(text.c_str(), SELECT_VALUES[i]) == 0) return (int)i;
    return -1;
}

void load_model(const std::string &text, Loaded *out) {
    Field &f = out->field;
    switch (f.type) {
        case FIELD_INT: out->valid = int_model(text, &f.int_value); break;
        case FIELD_UINT: out->valid = uint_model(text, &f.uint_value); break;
        case FIELD_BOOL:
            // Only these four spellings are accepted; int_value is 1 just for the two true ones,
            // even for a refused text.
            out->valid = text == "true" || text == "TRUE" || text == "false" || text == "FALSE";
            f.int_value = text == "true" || text == "TRUE";
            break;
        case FIELD_STRING_SELECT_ONE:
            // The first choice equal to the text in any case; none is refused.
            f.int_value = select_any_case(text);
            out->valid = f.int_value >= 0;
            // Every flag is reset, so a refused text leaves nothing selected.
            for (size_t i = 0; i < SELECT_COUNT; i++) f.select_vector[i].selected = (int)i == f.int_value;
            break;
        case FIELD_STRING_SELECT_MANY: {
            // Every word a choice in any case; the list spells the chosen
            // ones as the choices do, in their order.
            std::vector<bool> on(SELECT_COUNT, false);
            // The empty text gives no word, so it is accepted with nothing chosen.
            for (const std::string &word : pieces(text, ',')) {
                int index = select_any_case(word);
                if (index < 0) out->valid = false;
                else on[(size_t)index] = true;
            }
            unsigned int mask = 0;
            f.string_list.clear();
            // Trace: "TWO,one,two" sets on[1] and on[0], giving mask 3 and the list one, two;
            // repeats and their order in the text do not matter.
            for (size_t i = 0; i < SELECT_COUNT; i++) {
                f.select_vector[i].selected = on[i];
                if (!on[i]) continue;
                mask |= 1u << i;
                f.string_list.push_back(SELECT_VALUES[i]);
            }
            f.int_value = (int)mask;
            break;
        }
        case FIELD_STRING_LIST: {
            std::vector<std::string> elements = pieces(text, ',');
            // A string list accepts any text; only its pieces are expected.
            f.string_list.assign(elements.begin(), elements.end());
            break;
        }
        case FIELD_IP_RANGE_LIST: {
            std::vector<Range> ranges;
            out->valid = ip_ranges_model(text, &ranges);
            f.ip_range_list.clear();
            // The raw text is expected alongside the ranges, as ip_ranges checks of IpRangeList.
            f.ip_range_list.text = text;
            for (const Range &r : ranges) {
                f.ip_range_list.push_back(IpRange(""));
                f.ip_range_list.back().low = r.low;
                f.ip_range_list.back().high = r.high;
            }
            break;
        }
        case FIELD_PORT_RANGE_LIST: {
            std::vector<std::pair<int, int>> ranges;
            out->valid = port_ranges_model(text, &ranges);
            f.port_range_list.clear();
            for (const auto &r : ranges) {
                f.port_range_list.push_back(PortRange("1"));
                f.port_range_list.back().low = r.first;
                f.port_range_list.back().high = r.second;
            }
            break;
        }
        case FIELD_STRING_RANGE: {
            std::vector<std::string> members;
            out->valid = couple_model(text, &members);
            // The members are read only once couple_model has confirmed there are two.
            int first = out->valid ? select_any_case(members[0]) : -1;
            int second = out->valid ? select_any_case(members[1]) : -1;
            out->valid = first >= 0 && second >= 0;
            f.int_value = first;
            f.int_value2 = second;
            for (size_t i = 0; i < SELECT_COUNT; i++) {
                f.select_vector[i].selected = (int)i == first;
                f.select_vector2[i].selected = (int)i == second;
            }
            break;
        }
        case FIELD_INT_RANGE: {
            std::vector<std::string> members;
            out->valid = couple_model(text, &members) && int_model(members[0], &f.int_value) &&
                         int_model(members[1], &f.int_value2);
            // Both ends must lie within -10 to 300; no order is required, so "300,-10" passes.
            out->valid = out->valid && f.int_value >= RANGE_LOW && f.int_value <= RANGE_HIGH &&
                         f.int_value2 >= RANGE_LOW && f.int_value2 <= RANGE_HIGH;
            break;
        }
        case FIELD_FILE_SIZE: {
            uint64_t size = 0;
            out->valid = size_model(text, UINT32_MAX, &size);
            // A valid size fits 32 bits; after a refusal nothing is compared.
            f.uint_value = (uint32_t)size;
            break;
        }
        case FIELD_LONG_FILE_SIZE: out->valid = size_model(text, UINT64_MAX, &f.ulonglong_value); break;
        case FIELD_DOUBLE: {
            bool simple;
            // Only acceptance is modelled here; field_load checks the value for simple texts.
            out->valid = double_model(text, &simple);
            break;
        }
        default: break;  // the text alone
    }
}

bool same_selection(const StringSelectVector &a, const StringSelectVector &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i].value != b[i].value || a[i].selected != b[i].selected) return false;
    return true;
}

// Every member the type's readers take.
void same_value(const Field &got, const Field &expected) {
    // Every member is compared, so a load that writes one the model leaves alone, or misses one,
    // fails.
    check(got.string_value == expected.string_value && got.active == expected.active);
    check(got.int_value == expected.int_value && got.int_value2 == expected.int_value2);
    check(got.uint_value == expected.uint_value && got.ulonglong_value == expected.ulonglong_value);
    check(got.string_list == expected.string_list);
    check(same_selection(got.select_vector, expected.select_vector));
    check(same_selection(got.select_vector2, expected.select_vector2));
    check(got.ip_range_list.size() == expected.ip_range_list.size());
    for (size_t i = 0; i < got.ip_range_list.size(); i++)
        check(got.ip_range_list[i].low == expected.ip_range_list[i].low &&
              got.ip_range_list[i].high == expected.ip_range_list[i].high);
    check(got.ip_range_list.text == expected.ip_range_list.text);
    check(got.port_range_list.size() == expected.port_range_list.size());
    for (size_t i = 0; i < got.port_range_list.size(); i++)
        check(got.port_range_list[i].low == expected.port_range_list[i].low &&
              got.port_range_list[i].high == expected.port_range_list[i].high);
}

void field_load(unsigned int type, unsigned int attribute, const std::string &text) {
    // "active": none on a field that is not optional; else absent or a text.
    static const char *const actives[] = {nullptr, nullptr, "true", "TRUE", "false", "FaLsE", "yes", ""};
    // Attribute 0 is a field that is not optional and has no attribute; 1 to 7 are optional, 1
    // with no attribute.
    bool optional = attribute != 0;
    const char *active = actives[attribute];
    Field field = field_of(type, optional);
    // Values held before the load, which an inactive field or an unmatched
    // selection keeps.
    field.int_value = 77;
    field.int_value2 = 78;
    field.uint_value = 79;
    field.ulonglong_value = 80;
    field.string_list.push_back("held");

    TiXmlDocument document;
    TiXmlElement *root = new TiXmlElement("korvantel");
    TiXmlElement *section = new TiXmlElement("section");
    TiXmlElement *element = new TiXmlElement("f");
    if (active) element->SetAttribute("active", active);
    // The text is the element's only child.
    element->LinkEndChild(new TiXmlText(text.c_str()));
    section->LinkEndChild(element);
    root->LinkEndChild(section);
    document.LinkEndChild(root);
    XmlElement cursor(&document, "section");

    Loaded expected(field);
    // The raw text is expected in string_value whether or not the field ends up active.
    expected.field.string_value = text;
    bool active_throws = false;
    // An absent attribute or "true" in any case makes the field active, "false" in any case
    // inactive; "yes" and "" must make the load throw.
    if (optional) {
        if (!active || strcasecmp(active, "true") == 0) expected.field.active = true;
        else if (strcasecmp(active, "false") == 0) expected.field.active = false;
        else active_throws = true;
    }
    // An inactive field keeps its held values, so the model reads the text only when the load
    // would use it.
    if (!active_throws && (!optional || expected.field.active)) load_model(text, &expected);

    bool loaded;
    try {
        loaded = field.load_value(cursor);
    } catch (const ConfigError &) {
        check(active_throws);
        return;
    }
    // A throw is expected only for a bad attribute; otherwise the load's result must match the
    // model's verdict.
    check(!active_throws && loaded == expected.valid);
    // After a refusal the field's contents are not compared.
    if (!loaded) return;
    same_value(field, expected.field);
    // double_value is checked only where simple_value is exact.
    if (type == FIELD_DOUBLE && (!optional || expected.field.active)) {
        bool simple;
        if (double_model(text, &simple) && simple) check(field.double_value == simple_value(text));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Logging is turned off once, before any input.
    loglevel = 0;
    return 0;
}

// A refused value costs an exception, which is slow under the sanitizers:
// one reader per input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The first byte is the selector, so an empty input has nothing to read; inputs past 1024
    // bytes are skipped.
    if (size == 0 || size > 1024) return 0;
    std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    // The text is cut at the first NUL, as readers given c_str() stop there.
    text = text.substr(0, text.find('\0'));
    // Example: a first byte of 0x2B gives pick 11 and attribute 1, a field of type 2 that is
    // optional with no active attribute.
    unsigned int pick = data[0] & 31, attribute = data[0] >> 5;
    static void (*const parsers[])(const std::string &) = {ip_ranges,       port_ranges, file_size, long_file_size,
                                                           signed_number,   unsigned_number, address,   couple,
                                                           floating};
    const unsigned int count = sizeof parsers / sizeof parsers[0];
    // Picks 0 to 8 reach the plain readers in the table's order.
    if (pick < count) parsers[pick](text);
    else if (pick - count < 16 && pick - count != FIELD_UNIQUE_ID) field_load(pick - count, attribute, text);
    return 0;
}
