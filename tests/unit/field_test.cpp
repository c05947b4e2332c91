// Configuration value types: the whole-text parsers, the list types rules
// match against, and the typed Field.
#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config_fixture.h"
#include "field.h"
#include "filebuf.h"

namespace {

// ---------------------------------------------------------------------------
// Parsers

struct IntCase {
    // value is a long long so that one table type can hold both -2147483648 and 4294967295. It is
    // compared only when accepted is true.
    const char *text;
    bool accepted;
    long long value;
};

// Leading blanks and a sign are accepted, but anything after the digits, even a blank, is refused,
// and empty text reads as 0. The bounds are those of a 32-bit int: 2147483647 passes and
// 2147483648 throws.
TEST(Parsers, StringToInt) {
    const IntCase cases[] = {
        {"", true, 0},
        {"42", true, 42},
        {" -7", true, -7},
        {"+3", true, 3},
        {"5 ", false, 0},
        {"5x", false, 0},
        {"x", false, 0},
        {"2147483647", true, 2147483647LL},
        {"-2147483648", true, -2147483648LL},
        {"2147483648", false, 0},
        {"99999999999", false, 0},
        {"-99999999999", false, 0},
    };
    for (const IntCase &c : cases) {
        SCOPED_TRACE(c.text);
        // A refusal always shows as a thrown ConfigError, never as a returned value.
        if (c.accepted) EXPECT_EQ(string_to_int(c.text), c.value);
        else EXPECT_THROW(string_to_int(c.text), ConfigError);
    }
}

// The rules match string_to_int, except that "-0" reads as 0 while "-1" throws. Empty text is 0,
// but text of blanks only, or a lone sign, throws. 4294967295 is the largest value accepted; one
// more throws.
TEST(Parsers, StringToUint) {
    const IntCase cases[] = {
        {"", true, 0},
        {"-0", true, 0},
        {"-1", false, 0},
        {"4294967295", true, 4294967295LL},
        {"4294967296", false, 0},
        {"99999999999999999999999", false, 0},
        {"-2", false, 0},
        {" 12", true, 12},
        {"1 ", false, 0},
        {"  ", false, 0},
        {"-", false, 0},
        {"12abc", false, 0},
    };
    for (const IntCase &c : cases) {
        SCOPED_TRACE(c.text);
        // The expected long long is cast so the comparison is made as uint32_t.
        if (c.accepted) EXPECT_EQ(string_to_uint(c.text), (uint32_t)c.value);
        else EXPECT_THROW(string_to_uint(c.text), ConfigError);
    }
}

// Doubles follow the same rule: a leading blank and an exponent are read, a trailing blank throws,
// and empty text gives 0.
TEST(Parsers, StringToDouble) {
    EXPECT_DOUBLE_EQ(string_to_double("0.5"), 0.5);
    EXPECT_DOUBLE_EQ(string_to_double(" -2e3"), -2000.0);
    EXPECT_DOUBLE_EQ(string_to_double(""), 0.0);
    EXPECT_THROW(string_to_double("1.5x"), ConfigError);
    EXPECT_THROW(string_to_double("1.5 "), ConfigError);
}

// Each row checks both size parsers; small and large are the expected results and are used only
// when accepted is true.
struct SizeCase {
    const char *text;
    bool accepted;
    uint32_t small;  // string_to_filesize
    uint64_t large;  // string_to_longfilesize
};

// K, M and G multiply by 1024, 1048576 and 1073741824, in either case, with or without "b" or
// "bit" after them. The table accepts "10 k more words" but refuses "10 kilobytes" and "t". Unlike
// string_to_int, blanks around the number pass and empty text throws. 4194303k is 4194303 * 1024 =
// 4294966272, which is 1024 short of 2^32 and so still fits 32 bits.
TEST(Parsers, FileSizes) {
    const SizeCase cases[] = {
        {"10K", true, 10240, 10240},
        {"10 kb", true, 10240, 10240},
        {"10kbit", true, 10240, 10240},
        {"10 KB", true, 10240, 10240},
        {"10 k more words", true, 10240, 10240},
        {"1M", true, 1048576, 1048576},
        {"2 mbit", true, 2097152, 2097152},
        {"3 GB", true, 3221225472u, 3221225472ull},
        {"4194303k", true, 4294966272u, 4294966272ull},
        {"4294967295", true, 4294967295u, 4294967295ull},
        {"7", true, 7, 7},
        {"  12  ", true, 12, 12},
        {"10 kilobytes", false, 0, 0},
        {"10 t", false, 0, 0},
        {"", false, 0, 0},
        {"   ", false, 0, 0},
        {"k", false, 0, 0},
        {"kb10", false, 0, 0},
    };
    for (const SizeCase &c : cases) {
        SCOPED_TRACE(c.text);
        if (c.accepted) {
            EXPECT_EQ(string_to_filesize(c.text), c.small);
            EXPECT_EQ(string_to_longfilesize(c.text), c.large);
        } else {
            EXPECT_THROW(string_to_filesize(c.text), ConfigError);
            EXPECT_THROW(string_to_longfilesize(c.text), ConfigError);
        }
    }
}

// Sizes past 32 bits: refused by the 32-bit field, kept by the 64-bit one.
TEST(Parsers, FileSizesThatOnlyFitIn64Bits) {
    // Every row throws in string_to_filesize. 4g is 4 * 1073741824 = 2^32, one past the 32-bit
    // maximum. 18446744073709551615 is 2^64 - 1, the largest value accepted. 17179869184 g is 2^34
    // * 2^30 = 2^64, so it overflows and is refused, like the decimal 2^64.
    const struct {
        const char *text;
        bool long_accepted;
        uint64_t large;
    } cases[] = {
        {"4g", true, 4294967296ull},
        {"5G", true, 5368709120ull},
        {"4294967296", true, 4294967296ull},
        {"-1", false, 0},
        {"-5 k", false, 0},
        {"18446744073709551615", true, 18446744073709551615ull},
        {"18446744073709551616", false, 0},
        {"17179869184 g", false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_THROW(string_to_filesize(c.text), ConfigError);
        if (c.long_accepted) EXPECT_EQ(string_to_longfilesize(c.text), c.large);
        else EXPECT_THROW(string_to_longfilesize(c.text), ConfigError);
    }
}

// An empty element at the start or between commas throws. A trailing comma is dropped, as
// StringList drops it. The whole empty text is a list that matches every address.
TEST(Lists, IpRangeListRefusesEmptyElements) {
    EXPECT_THROW(IpRangeList("127.0.0.7,,127.0.0.8"), ConfigError);
    EXPECT_THROW(IpRangeList(",127.0.0.7"), ConfigError);
    EXPECT_TRUE(IpRangeList("").has("10.1.2.3"));  // the whole empty text: everyone
    IpRangeList trailing("127.0.0.7,");
    EXPECT_TRUE(trailing.has("127.0.0.7"));
    EXPECT_FALSE(trailing.has("127.0.0.8"));
}

TEST(Parsers, Addresses) {
    const IntCase cases[] = {
        {"1.2.3.4", true, 0x01020304},
        {"255.255.255.255", true, 0xFFFFFFFFLL},
        {"   10.0.0.1", true, 0x0A000001},
        {"10..0.1", true, 0x0A000001},
        {"10.0.0.1 ", false, 0},
        {"10.0.0", false, 0},
        {"10.0.0.256", false, 0},
        {"10.0.0.-1", false, 0},
        {"10.0.0.1.2", false, 0},
        {"a.b.c.d", false, 0},
        {"", false, 0},
    };
    for (const IntCase &c : cases) {
        SCOPED_TRACE(c.text);
        if (c.accepted) EXPECT_EQ(address_to_int(c.text), (uint32_t)c.value);
        else EXPECT_THROW(address_to_int(c.text), ConfigError);
    }
}

// ---------------------------------------------------------------------------
// Lists

TEST(StringListTest, Splitting) {
    // Pieces are cut at each separator and their blanks are kept. A trailing separator adds no
    // piece, but a leading or doubled one adds an empty piece, so "," gives one empty piece and
    // "a,,b" gives three.
    const struct {
        const char *text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"", {}},      {"a", {"a"}},      {"a,b", {"a", "b"}}, {"a,,b", {"a", "", "b"}},
        {"a,", {"a"}}, {",a", {"", "a"}}, {",", {""}},         {" a , b", {" a ", " b"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        StringList list(c.text, ",");
        EXPECT_EQ(std::vector<std::string>(list.begin(), list.end()), c.pieces);
    }
    // parse adds to what the list already holds: "a" followed by "b,c" gives 3 items.
    StringList appended("a", ",");
    appended.parse("b,c", ",");
    EXPECT_EQ(appended.size(), 3u);
}

TEST(StringListTest, MembershipAndHelpers) {
    // has compares whole strings with case. "Beta" is in the list, but "beta" and the prefix
    // "alph" are not, and an empty list does not even hold the empty string.
    StringList list("alpha,Beta", ",");
    EXPECT_TRUE(list.has("alpha"));
    EXPECT_FALSE(list.has("beta"));
    EXPECT_FALSE(list.has("alph"));
    EXPECT_FALSE(StringList().has(""));

    char buffer[32];
    // display writes the item followed by a comma and returns the bytes written, 3 + 1 = 4.
    // get_strlist writes the same item without the comma.
    EXPECT_EQ(StringList::display("abc", buffer), 4);
    EXPECT_STREQ(buffer, "abc,");
    StringList::get_strlist("xyz", buffer);
    EXPECT_STREQ(buffer, "xyz");

    // log_ring is global, so it is swapped for a 10-line buffer in order to read show_p's line.
    // The old buffer is put back after this one is cleared and freed.
    LOGBUFFER *saved = log_ring;
    log_ring = logbuffer_new(10);
    EXPECT_TRUE(StringList::show_p("Active", "staff"));
    ASSERT_NE(log_ring->newest, nullptr);
    EXPECT_NE(strstr(log_ring->newest->line, "Active Profile: staff"), nullptr);
    logbuffer_clear(log_ring);
    free(log_ring);
    log_ring = saved;
}

TEST(StringListTest, Couples) {
    // A couple needs exactly two non-empty pieces. The trailing comma in "a,b," adds no piece, so
    // this one has two.
    Couple pair("a,b,");
    EXPECT_EQ(pair.first(), "a");
    EXPECT_EQ(pair.second(), "b");
    EXPECT_THROW(Couple("a,,b"), ConfigError);
    EXPECT_THROW(Couple("a"), ConfigError);
    EXPECT_THROW(Couple(""), ConfigError);
}

TEST(StringListTest, SelectVector) {
    StringSelectVector values;
    values.push_back(StringSelect("red", "Red", "", true));
    values.push_back(StringSelect("Green", "Green", "", false));
    // Lookup ignores case and uses the first constructor argument, so "GREEN" finds "Green" at
    // index 1. A value that is not present throws.
    EXPECT_EQ(values.case_indexof("GREEN"), 1);
    EXPECT_EQ(values.case_indexof("red"), 0);
    EXPECT_THROW(values.case_indexof("blue"), ConfigError);
    // reset clears the selected flag of every entry, including the one constructed as selected.
    values.reset();
    EXPECT_FALSE(values[0].selected);
}

struct RangeCase {
    const char *ranges;
    const char *address;
    bool inside;
};

TEST(IpRanges, Membership) {
    const RangeCase cases[] = {
        {"", "1.2.3.4", true},
        {"10.0.0.0-", "10.0.0.0", true},
        {"10.0.0.0-", "255.255.255.255", true},
        {"10.0.0.0-", "9.255.255.255", false},
        {"-10.0.0.0", "0.0.0.0", true},
        {"-10.0.0.0", "10.0.0.1", false},
        {"1.1.1.1, 2.2.2.2", "2.2.2.2", true},
        {"100.0.0.0-250.0.0.0", "200.0.0.1", true},  // unsigned comparison
        {"10.0.0.5-10.0.0.1", "10.0.0.3", false},    // low above high: nothing
        {"192.168.1.7", "192.168.1.7", true},
        {"192.168.1.7", "192.168.1.8", false},
    };
    for (const RangeCase &c : cases) {
        SCOPED_TRACE(std::string(c.ranges) + " has " + c.address);
        IpRangeList list(c.ranges);
        EXPECT_EQ(list.has(c.address), c.inside);
        EXPECT_EQ(list.text, c.ranges);
    }
    // A blank after a comma passes as the leading blank of the next address. A blank before the
    // comma is a trailing blank and throws, as does a three-octet upper bound.
    EXPECT_THROW(IpRangeList("1.1.1.1 ,2.2.2.2"), ConfigError);
    EXPECT_THROW(IpRangeList("1.1.1.1-2.2.2"), ConfigError);
}

// A client-supplied address is never trusted to parse: it must not throw,
// and outside an empty list it matches nothing.
TEST(IpRanges, UnparsableClientAddressMatchesNothing) {
    const char *addresses[] = {"1.2.3.4, 5.6.7.8", "garbage", "", "1.2.3", "::1", "1.2.3.4 "};
    // The empty list holds every address, garbage included. The full range, and an IpRange built
    // from empty text, match none of these addresses; note that IpRange("") behaves differently
    // from IpRangeList("").
    IpRangeList everything("");
    IpRangeList all_ranges("0.0.0.0-255.255.255.255");
    IpRange range("");
    for (const char *address : addresses) {
        SCOPED_TRACE(address);
        EXPECT_NO_THROW(EXPECT_TRUE(everything.has(address)));
        EXPECT_NO_THROW(EXPECT_FALSE(all_ranges.has(address)));
        EXPECT_NO_THROW(EXPECT_FALSE(range.has(address)));
    }
}

// Ports must be 1 to 65535 and both ends of a range must be given; the open ends accepted in IP
// ranges are refused here. A low end above the high end matches nothing, not even 8080 itself,
// while the empty list matches any port.
TEST(PortRanges, Membership) {
    struct {
        const char *ranges;
        int port;
        bool inside;
    } cases[] = {
        {"", 1, true},
        {"", 65535, true},
        {"80", 80, true},
        {"80", 81, false},
        {"80,8000-8100", 8050, true},
        {"80,8000-8100", 81, false},
        {"8080-80", 100, false},  // low above high: nothing
        {"8080-80", 8080, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ranges);
        EXPECT_EQ(PortRangeList(c.ranges).has(c.port), c.inside);
    }
    const char *refused[] = {"80,,90", "1024-", "-80", "0", "65536", "http", "80 ", "1-2-3"};
    for (const char *text : refused) {
        SCOPED_TRACE(text);
        // The braces make a temporary. With parentheses, PortRangeList(text); would declare a
        // variable named text instead of parsing it.
        EXPECT_THROW(PortRangeList{text}, ConfigError);
    }
}

// ---------------------------------------------------------------------------
// Field

TEST(FieldTest, TypeKeywords) {
    // Each row is checked both ways: keyword to code with type_get, and code back to keyword with
    // type_name.
    const struct {
        const char *keyword;
        unsigned int code;
    } cases[] = {
        {"INT", 0},
        {"UINT", 1},
        {"BOOL", 2},
        {"STRING", 3},
        {"STRING_SELECT_ONE", 4},
        {"STRING_SELECT_MANY", 5},
        {"STRING_LIST", 6},
        {"IP_RANGE_LIST", 7},
        {"PORT_RANGE_LIST", 8},
        {"STRING_RANGE", 10},
        {"INT_RANGE", 11},
        {"FILE_SIZE", 12},
        {"MULTILINE_STRING", 13},
        {"LONG_FILE_SIZE", 14},
        {"DOUBLE", 15},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Field::type_get(c.keyword), c.code) << c.keyword;
        EXPECT_STREQ(Field::type_name(c.code), c.keyword);
    }
}

TEST(FieldDeathTest, UnknownTypeKeywordIsFatal) {
    // The threadsafe style runs each statement in a freshly started child, and log_to_stderr runs
    // there first so the fatal message reaches the stream being matched. Keywords are
    // case-sensitive: "int" and the empty keyword both end the process with status 1, and the
    // first message names the source file and type_get.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT((log_to_stderr(), Field::type_get("int")), testing::ExitedWithCode(1),
                "src/section:[0-9]+ in function type_get");
    EXPECT_EXIT((log_to_stderr(), Field::type_get("")), testing::ExitedWithCode(1), "type_get");
}

TEST(FieldTest, ConstructionDefaults) {
    // Integers get a display width of 20, and strings and lists get 80. active starts false
    // whatever the value.
    Field i(true, "i", "I", "", "-5", FIELD_INT, false);
    EXPECT_EQ(i.int_value, -5);
    EXPECT_EQ(i.width, 20);
    EXPECT_FALSE(i.active);
    Field u(true, "u", "U", "", "7", FIELD_UINT, false);
    EXPECT_EQ(u.uint_value, 7u);
    // "TRUE" gives 1, while "yes" is read as 0 rather than raising an error.
    Field yes(true, "b", "B", "", "TRUE", FIELD_BOOL, false);
    EXPECT_EQ(yes.int_value, 1);
    Field no(true, "b", "B", "", "yes", FIELD_BOOL, false);
    EXPECT_EQ(no.int_value, 0);
    Field s(true, "s", "S", "", "hello", FIELD_STRING, false);
    EXPECT_EQ(s.width, 80);
    EXPECT_EQ(s.string_value, "hello");
    Field list(true, "l", "L", "", "a,b", FIELD_STRING_LIST, false);
    EXPECT_EQ(list.width, 80);
    EXPECT_TRUE(list.string_list.empty());  // lists fill on load
    // For INT_RANGE, the default "1,7" sets the allowed bounds low and high; the carried pair
    // int_value and int_value2 stays 0.
    Field range(true, "r", "R", "", "1,7", FIELD_INT_RANGE, false);
    EXPECT_EQ(range.low, 1);
    EXPECT_EQ(range.high, 7);
    EXPECT_EQ(range.int_value, 0);
    EXPECT_EQ(range.int_value2, 0);
    Field size(true, "f", "F", "", "10K", FIELD_FILE_SIZE, false);
    EXPECT_EQ(size.uint_value, 10240u);
    Field large(true, "f", "F", "", "4g", FIELD_LONG_FILE_SIZE, false);
    EXPECT_EQ(large.ulonglong_value, 4294967296ull);
    Field real(true, "d", "D", "", "0.25", FIELD_DOUBLE, false);
    EXPECT_DOUBLE_EQ(real.double_value, 0.25);

    // A default that its type cannot parse throws at construction: a word for an int, a single
    // number for a range, or empty text for a file size.
    EXPECT_THROW(Field(true, "i", "I", "", "five", FIELD_INT, false), ConfigError);
    EXPECT_THROW(Field(true, "r", "R", "", "1", FIELD_INT_RANGE, false), ConfigError);
    EXPECT_THROW(Field(true, "f", "F", "", "", FIELD_FILE_SIZE, false), ConfigError);
}

// These are the same values and preselection as the colours select in test_definition, where only
// green has the value true. The vector is returned by value, so each caller gets its own copy.
static StringSelectVector colours() {
    StringSelectVector values;
    values.push_back(StringSelect("red", "Red", "The red one", false));
    values.push_back(StringSelect("green", "green", "", true));
    values.push_back(StringSelect("blue", "Blue", "", false));
    return values;
}

TEST(FieldTest, SelectConstruction) {
    // The preselection is copied into both select_vector and select_vector2, while int_value,
    // string_value and width stay 0 or empty. possible_values joins the value names with commas,
    // in order.
    Field one(true, "c", "C", "", colours(), FIELD_STRING_SELECT_ONE, false);
    EXPECT_TRUE(one.select_vector[1].selected);
    EXPECT_TRUE(one.select_vector2[1].selected);
    EXPECT_EQ(one.int_value, 0);  // the preselection is not a value until loaded
    EXPECT_EQ(one.string_value, "");
    EXPECT_EQ(one.width, 0);
    EXPECT_EQ(one.possible_values(), "red,green,blue");

    // Copying a Field copies its vector, so marking red in the copy leaves red unselected in the
    // original.
    Field copy = one;
    copy.select_vector[0].selected = true;
    EXPECT_FALSE(one.select_vector[0].selected);
    EXPECT_EQ(copy.select_vector.size(), 3u);
}

// Select types append " : " and the comma-joined value names, so an empty vector leaves nothing
// after the colon. INT_RANGE quotes its bounds, 1 and 7 from "1,7". FIELD_UNIQUE_ID gives the
// empty string.
TEST(FieldTest, Natures) {
    StringSelectVector single;
    single.push_back(StringSelect("only", "only", "", false));
    const struct {
        Field field;
        const char *nature;
    } cases[] = {
        {Field(true, "a", "A", "", "", FIELD_INT, false), "an integer"},
        {Field(true, "a", "A", "", "", FIELD_UINT, false), "a positive integer"},
        {Field(true, "a", "A", "", "", FIELD_BOOL, false), "true or false"},
        {Field(true, "a", "A", "", "", FIELD_STRING, false), "a string"},
        {Field(true, "a", "A", "", colours(), FIELD_STRING_SELECT_ONE, false),
         "a string among these values : red,green,blue"},
        {Field(true, "a", "A", "", single, FIELD_STRING_SELECT_MANY, false),
         "a list of strings among these values : only"},
        {Field(true, "a", "A", "", StringSelectVector(), FIELD_STRING_RANGE, false),
         "a couple of strings among these values : "},
        {Field(true, "a", "A", "", "", FIELD_STRING_LIST, false), "a string list"},
        {Field(true, "a", "A", "", "", FIELD_IP_RANGE_LIST, false), "an IP range list (see manual)"},
        {Field(true, "a", "A", "", "", FIELD_PORT_RANGE_LIST, false), "a port range list (see manual)"},
        {Field(true, "a", "A", "", "1,7", FIELD_INT_RANGE, false), "a couple of integers between 1 and 7 inclusive"},
        {Field(true, "a", "A", "", "1", FIELD_FILE_SIZE, false), "a file size (for example 120, 10K, 1M)"},
        {Field(true, "a", "A", "", "1", FIELD_LONG_FILE_SIZE, false), "a file size (for example 120, 10K, 1M)"},
        {Field(true, "a", "A", "", "", FIELD_MULTILINE_STRING, false), "a multi-line string"},
        {Field(true, "a", "A", "", "", FIELD_DOUBLE, false), "a floating point number"},
        {Field(true, "a", "A", "", "", FIELD_UNIQUE_ID, false), ""},
    };
    // The type code is streamed so that a failing row names its type.
    for (const auto &c : cases) EXPECT_EQ(c.field.nature(), c.nature) << c.field.type;
}

static std::string page_text(const Filebuf &page) {
    // size is tested first, so an empty page gives an empty string without reading data.
    return page.size > 0 ? std::string(page.data, (size_t)page.size) : std::string();
}

// A row is written when the field is enabled and either is optional and active, or is not optional
// and has non-empty text. A disabled field is never shown. odd becomes true exactly when a row is
// written.
TEST(FieldTest, DisplayShowsOnlyFieldsWithSomethingToShow) {
    const struct {
        bool enabled;
        bool optional;
        bool active;
        const char *text;
        bool shown;
    } cases[] = {
        {true, false, false, "value", true}, {true, false, false, "", false},       {true, true, false, "value", false},
        {true, true, true, "", true},        {false, false, false, "value", false}, {false, true, true, "value", false},
    };
    for (const auto &c : cases) {
        Field field(c.enabled, "f", "Label", "", c.text, FIELD_STRING, c.optional);
        field.active = c.active;
        Filebuf page;
        bool odd = false;
        field.display(&page, &odd);
        EXPECT_EQ(page.size > 0, c.shown) << c.enabled << c.optional << c.active << c.text;
        EXPECT_EQ(odd, c.shown);
    }
}

TEST(FieldTest, DisplayRowsAlternateAndEscape) {
    FieldVector fields;
    // The middle field has empty text, so it is skipped and takes no row.
    fields.push_back(Field(true, "a", "First", "", "x<y\nz", FIELD_STRING, false));
    fields.push_back(Field(true, "b", "Hidden", "", "", FIELD_STRING, false));
    fields.push_back(Field(true, "c", "Second", "", "2", FIELD_INT, false));
    Filebuf page;
    // Rows start even and alternate with each written row, so Second, the third field, is odd. In
    // values, '<' becomes &lt; and a line break becomes <br>, and the label cell is 20% wide.
    fields.display(&page);
    EXPECT_EQ(page_text(page),
              "<tr class=\"entryfieldeven\"><td width=\"20%\">First</td><td>x&lt;y<br>z</td></tr>\n"
              "<tr class=\"entryfieldodd\"><td width=\"20%\">Second</td><td>2</td></tr>\n");
}

}  // namespace
