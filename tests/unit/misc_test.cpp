// String, array and URL utilities.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "filebuf.h"
#include "misc.h"

namespace {

// Owns a malloc'ed result for the duration of one check.
struct Text {
    char *p;
    explicit Text(char *text) : p(text) {}
    ~Text() { free(p); }
    std::string str() const { return p ? std::string(p) : std::string("<null>"); }
};

std::vector<std::string> to_vector(char **array) {
    std::vector<std::string> out;
    for (int i = 0; array && array[i]; i++) out.push_back(array[i]);
    return out;
}

TEST(MiscBoundedStrings, CopyAndAppendStayWithinSize) {
    struct Case {
        const char *start;
        const char *source;
        size_t size;
        bool append;
        const char *expected;
    };
    const std::vector<Case> cases = {
        {"", "hello", 6, false, "hello"}, {"", "hello", 5, false, "hell"},
        {"", "hello", 1, false, ""},      {"xy", "hello", 0, false, "xy"},  // no room at all: nothing written
        {"ab", "cdef", 5, true, "abcd"},  {"ab", "cdef", 10, true, "abcdef"},
        {"ab", "cdef", 1, true, ""},      {"abcdef", "gh", 4, true, "abc"},  // already too long: cut and terminated
        {"xy", "gh", 0, true, "xy"},
    };
    for (const Case &c : cases) {
        char buffer[32];
        memset(buffer, 'Z', sizeof(buffer));
        memcpy(buffer, c.start, strlen(c.start) + 1);
        char *result = c.append ? s_strncat(buffer, c.source, c.size) : s_strncpy(buffer, c.source, c.size);
        EXPECT_EQ(result, buffer);
        EXPECT_STREQ(buffer, c.expected) << c.start << " + " << c.source << " size " << c.size;
        // Nothing beyond `size` bytes is touched.
        for (size_t i = std::max(c.size, strlen(c.start) + 1); i < sizeof(buffer); i++)
            ASSERT_EQ(buffer[i], 'Z') << "byte " << i << " overwritten";
    }
}

TEST(MiscBoundedStrings, StringHelpers) {
    char *text = string_append(nullptr, "ab");
    text = string_append(text, "CD");
    EXPECT_STREQ(text, "abCD");
    EXPECT_STREQ(string_tolower(text), "abcd");
    free(text);

    EXPECT_EQ(s_strnlen("abcdef", 3), 3u);
    EXPECT_EQ(s_strnlen("ab", 3), 2u);

    const char *hay = "Hello World";
    EXPECT_EQ(s_strcasestr(hay, "WORLD"), hay + 6);
    EXPECT_EQ(s_strcasestr(hay, "xyz"), nullptr);
    EXPECT_EQ(s_strcasestr("", "a"), nullptr);
    EXPECT_EQ(s_strcasestr("", ""), nullptr);

    unsigned char out[4];
    memset(out, 0xEE, sizeof(out));
    EXPECT_EQ(signed_to_unsigned_char(out, "\xff\x80z", 2), 2);
    EXPECT_EQ(out[0], 0xff);
    EXPECT_EQ(out[1], 0x80);
    EXPECT_EQ(out[2], 0xEE);  // capacity respected, no terminator
    EXPECT_EQ(signed_to_unsigned_char(out, "ab", 4), 2);
}

TEST(MiscBoundedStrings, IsEmptyAndIsIp) {
    struct Case {
        const char *text;
        int n;
        int empty;
    };
    for (const Case &c : std::vector<Case>{
             {"", 5, 1}, {"  \t\r\n", 10, 1}, {"   x", 3, 1}, {"   x", 4, 0}, {"\x01\x7f", 2, 1}, {"a", 1, 0}})
        EXPECT_EQ(isempty(c.text, c.n), c.empty) << "'" << c.text << "' " << c.n;

    struct IpCase {
        const char *text;
        int ip;
    };
    for (const IpCase &c : std::vector<IpCase>{{"1.2.3.4", 1},
                                               {"...", 1},
                                               {"", 0},
                                               {"1.2.3", 0},
                                               {"1.2.3.4.5", 0},
                                               {"1.2.3.a", 0},
                                               {"10.0.0.1 ", 0},
                                               {"255.255.255.255", 1}})
        EXPECT_EQ(isip(c.text), c.ip) << c.text;
}

TEST(MiscArrays, StringBreak) {
    struct Case {
        const char *text;
        char separator;
        std::vector<std::string> pieces;
    };
    const std::vector<Case> cases = {
        {"a:b", ':', {"a", "b"}},
        {"a::b", ':', {"a", "b"}},
        {"a:", ':', {"a"}},
        {":b", ':', {"b"}},
        {"", ':', {""}},
        {":::", ':', {""}},
        {"abc", ':', {"abc"}},
        {"/x//y/", '/', {"x", "y"}},
        {"1\t\t2\t3", '\t', {"1", "2", "3"}},
    };
    for (const Case &c : cases) {
        char **array = string_break(c.text, c.separator);
        ASSERT_NE(array, nullptr);
        EXPECT_EQ(to_vector(array), c.pieces) << c.text;
        EXPECT_EQ(array_length(array), (int)c.pieces.size());
        array_free(array);
    }
}

TEST(MiscArrays, AddDeleteFindMergeDup) {
    EXPECT_EQ(array_length(nullptr), 0);
    EXPECT_EQ(array_dup(nullptr), nullptr);
    Text empty(array_merge(nullptr, ','));
    EXPECT_STREQ(empty.p, "");

    char **array = nullptr;
    for (const char *s : {"a", "b", "a", "c", "A"}) array = array_add(array, s);
    EXPECT_EQ(array_length(array), 5);
    EXPECT_EQ(array_find(array, "c"), 1);
    EXPECT_EQ(array_find(array, "C"), 0);

    char **copy = array_dup(array);
    array = array_delete(array, "a");  // every equal element, case-sensitive
    EXPECT_EQ(to_vector(array), (std::vector<std::string>{"b", "c", "A"}));
    Text merged(array_merge(array, ','));
    EXPECT_STREQ(merged.p, "b,c,A");
    // The copy is deep.
    EXPECT_EQ(to_vector(copy), (std::vector<std::string>{"a", "b", "a", "c", "A"}));
    array_free(array);
    array_free(copy);
    array_free(nullptr);
}

STACK_T *stack_chain(int n) {
    STACK_T *first = nullptr, *last = nullptr;
    for (int i = 0; i < n; i++) {
        STACK_T *node = (STACK_T *)calloc(1, sizeof(STACK_T));
        node->text = strdup("line");
        node->prev = last;
        if (last) last->next = node;
        if (!first) first = node;
        last = node;
    }
    return first;
}

TEST(MiscArrays, StackFreeFromAnyNode) {
    // Freed from the middle: the sanitizer build reports any node left over.
    STACK_T *chain = stack_chain(5);
    stack_free(chain->next->next);
    stack_free(stack_chain(1));
    stack_free(nullptr);
}

TEST(MiscArraysDeathTest, StackNodeWithoutTextIsFatal) {
    EXPECT_EXIT(
        {
            STACK_T *chain = stack_chain(2);
            free(chain->next->text);
            chain->next->text = nullptr;
            stack_free(chain);
        },
        testing::ExitedWithCode(1), "");
}

struct UrlCase {
    std::string input;
    bool ok;
    const char *protocol;
    const char *user;
    const char *password;
    const char *host;
    int port;
    std::string file;
};

TEST(MiscUrl, ParseTable) {
    const std::string long_host(10000, 'h');
    const std::string user128(128, 'u'), user129(129, 'u');
    const std::string long_path = "/" + std::string(5000, 'p');
    const std::vector<UrlCase> cases = {
        {"http://user:secret@MixedHost:8080/a b#frag", true, "http", "user", "secret", "mixedhost", 8080, "/ab"},
        {"http://host/x?t=12:30", true, "http", nullptr, nullptr, "host", 80, "/x?t=12:30"},
        {"ftp://ftp.example.org", true, "ftp", nullptr, nullptr, "ftp.example.org", 21, "/"},
        {"gopher://h", true, "gopher", nullptr, nullptr, "h", 0, "/"},
        {"HTTP://Host.Example/Path", true, "http", nullptr, nullptr, "host.example", 80, "/Path"},
        {"http://host:", true, "http", nullptr, nullptr, "host", 0, "/"},
        {"http://host:/p", true, "http", nullptr, nullptr, "host", 0, "/p"},
        {"http://host:65535/", true, "http", nullptr, nullptr, "host", 65535, "/"},
        {"http://u:p:q@host/", true, "http", "u", "p:q", "host", 80, "/"},
        {"http://host/path@x:1", true, "http", nullptr, nullptr, "host", 80, "/path@x:1"},
        {"http://u:p@h@x/", true, "http", "u", "p", "h@x", 80, "/"},
        {"http://", true, "http", nullptr, nullptr, "", 80, "/"},
        {"http:xxhost", true, "http", nullptr, nullptr, "host", 80, "/"},
        {"://host", true, "", nullptr, nullptr, "host", 0, "/"},
        {"http://ho st\t\x80/a\x01", true, "http", nullptr, nullptr, "host", 80, "/a"},
        {"http://" + user128 + ":pw@h/", true, "http", user128.c_str(), "pw", "h", 80, "/"},
        {"http://" + long_host + "/", true, "http", nullptr, nullptr, long_host.c_str(), 80, "/"},
        {"http://h" + long_path, true, "http", nullptr, nullptr, "h", 80, long_path.substr(0, 2047)},
        // rejected
        {"no colon here", false, nullptr, nullptr, nullptr, nullptr, 0, ""},
        {"", false, nullptr, nullptr, nullptr, nullptr, 0, ""},
        {"http:", false, nullptr, nullptr, nullptr, nullptr, 0, ""},
        {"http:/", false, nullptr, nullptr, nullptr, nullptr, 0, ""},
        {"http://user@host/", false, nullptr, nullptr, nullptr, nullptr, 0, ""},
        {"http://@host/", false, nullptr, nullptr, nullptr, nullptr, 0, ""},
        {"http://:pw@host/", false, nullptr, nullptr, nullptr, nullptr, 0, ""},
        {"http://u:@host/", false, nullptr, nullptr, nullptr, nullptr, 0, ""},
        {"http://a@b:c@d/", false, nullptr, nullptr, nullptr, nullptr, 0, ""},
        {"http://" + user129 + ":pw@h/", false, nullptr, nullptr, nullptr, nullptr, 0, ""},
        {"http://u:" + user129 + "@h/", false, nullptr, nullptr, nullptr, nullptr, 0, ""},
        {"http://host:80x/", false, nullptr, nullptr, nullptr, nullptr, 0, ""},
        {"http://host:8080?q", false, nullptr, nullptr, nullptr, nullptr, 0, ""},
        {"http://host:-1/", false, nullptr, nullptr, nullptr, nullptr, 0, ""},
        {"http://host:65536/", false, nullptr, nullptr, nullptr, nullptr, 0, ""},
        {"http://host:99999999999999999999999/", false, nullptr, nullptr, nullptr, nullptr, 0, ""},
        {"http://host:" + std::string(5000, '9'), false, nullptr, nullptr, nullptr, nullptr, 0, ""},
        {"http://[::1]:80/", false, nullptr, nullptr, nullptr, nullptr, 0, ""},
    };
    for (const UrlCase &c : cases) {
        SCOPED_TRACE(c.input.substr(0, 80));
        URL *url = url_parse(c.input.c_str());
        ASSERT_EQ(url != nullptr, c.ok);
        if (!url) continue;
        EXPECT_STREQ(url->protocol, c.protocol);
        EXPECT_STREQ(url->user, c.user);
        EXPECT_STREQ(url->password, c.password);
        EXPECT_STREQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(std::string(url->file), c.file);
        url_free(url);
    }
    EXPECT_EQ(url_parse(nullptr), nullptr);
}

TEST(MiscUrl, CreateAlwaysWritesThePortAndIsBounded) {
    URL *url = url_parse("ftp://ftp.example.org");
    ASSERT_NE(url, nullptr);
    Text text(url_create(url));
    EXPECT_STREQ(text.p, "ftp://ftp.example.org:21/");
    url_free(url);

    std::string long_url = "http://h/" + std::string(3000, 'x');
    url = url_parse(long_url.c_str());
    ASSERT_NE(url, nullptr);
    Text cut(url_create(url));
    EXPECT_EQ(strlen(cut.p), 1023u);
    EXPECT_EQ(std::string(cut.p).substr(0, 15), "http://h:80/xxx");
    url_free(url);
    url_free(nullptr);
}

TEST(MiscUrl, Compare) {
    struct Case {
        const char *a, *b;
        int equal;
    };
    const std::vector<Case> cases = {
        {"http://Host/a", "HTTP://host:80/a", 1},
        {"http://host/a", "http://host/A", 0},
        {"http://host/a", "http://host:81/a", 0},
        {"http://u:p@host/", "http://host/", 1},  // only compared when both have one
        {"http://u:p@host/", "http://U:p@host/", 0},
        {"http://u:p@host/", "http://u:P@host/", 0},
        {"http://host/", "ftp://host:80/", 0},
        {"http://host/", "http://other/", 0},
    };
    for (const Case &c : cases) {
        URL *a = url_parse(c.a), *b = url_parse(c.b);
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        EXPECT_EQ(urlcmp(a, b), c.equal) << c.a << " vs " << c.b;
        url_free(a);
        url_free(b);
    }
}

TEST(MiscUrl, StripAndPathFix) {
    char text[] =
        "a b\tc\x01\x7f\xc3\xa9"
        "d";
    EXPECT_STREQ(url_strip(text),
                 "abc\x7f"
                 "d");

    Text fixed(url_path_fix("/a b/c#frag#more"));
    EXPECT_STREQ(fixed.p, "/ab/c");
    std::string long_path(3000, 'p');
    Text cut(url_path_fix(long_path.c_str()));
    EXPECT_EQ(strlen(cut.p), 2047u);

    EXPECT_EQ(protocol_port("HTTP"), 80);
    EXPECT_EQ(protocol_port("ftp"), 21);
    EXPECT_EQ(protocol_port("https"), 0);
}

TEST(MiscUrl, EncodeDecodeTable) {
    struct Case {
        const char *text;
        int n;
        const char *expected;
    };
    const std::vector<Case> encode = {
        {"a b+c,-./09AZaz", -1, "a+b+c,-./09AZaz"},
        {"x=1&y=\"<>\"", -1, "x%3d1%26y%3d%22%3c%3e%22"},
        {"\xc3\xa9~_", -1, "\xc3\xa9%7e%5f"},
        {"\r\n%", -1, "%0d%0a%25"},
        {"abcdef", 3, "abc"},
        {"ab", 10, "ab"},
    };
    for (const Case &c : encode) {
        Text out(url_encode(c.text, c.n));
        EXPECT_STREQ(out.p, c.expected) << c.text;
    }
    const std::vector<Case> decode = {
        {"a+b%20c", -1, "a b c"}, {"%41%4a%6b", -1, "AJk"},
        {"%4g", -1, "%4g"},  // an escape is two hexadecimal digits, or none
        {"50%", -1, "50%"},       {"%4", -1, "%4"},
        {"%41bc", 2, "%4"},  // the window cuts the escape: it stays as it is
        {"ab%41", 4, "ab%4"},     {"plain", 3, "pla"},
        {"%zzafter", -1, "%zzafter"},
        {"x%+D%+A", -1, "x% D% A"},  // a sign is no digit
        {"x% d%-a", -1, "x% d%-a"},   {"x%D", -1, "x%D"},
        {"%0D%0a%00z", -1, "\r\n"},  // real escapes still decode (the NUL ends the text)
    };
    for (const Case &c : decode) {
        Text out(url_decode(c.text, c.n));
        EXPECT_STREQ(out.p, c.expected) << c.text << " n=" << c.n;
    }
}

TEST(MiscCommandLine, ParseTable) {
    struct Case {
        const char *line;
        std::vector<std::string> words;
    };
    const std::vector<Case> cases = {
        {"prog -a \"b c\" 'd e' f\\ g", {"prog", "-a", "b c", "d e", "f g"}},
        {"", {}},
        {"    ", {}},
        {"a    b", {"a", "b"}},
        {"\"\" ''", {}},
        {"a\"\"b", {"ab"}},
        {"\"it's\" 'say \"hi\"'", {"it's", "say \"hi\""}},
        {"\"a\\b\" 'c\\d' e\\\\f", {"a\\b", "c\\d", "e\\f"}},
        {"\\\"x \\'y", {"\"x", "'y"}},
        {"tail\\", {"tail"}},
        {"\"unterminated word", {"unterminated word"}},
    };
    for (const Case &c : cases) {
        char **words = cmdline_parse(c.line);
        ASSERT_NE(words, nullptr);
        EXPECT_EQ(to_vector(words), c.words) << c.line;
        array_free(words);
    }
    std::string long_word(1000, 'w');
    char **words = cmdline_parse(long_word.c_str());
    ASSERT_EQ(array_length(words), 1);
    EXPECT_EQ(strlen(words[0]), 255u);
    array_free(words);
}

TEST(MiscPaths, ResolvePath) {
    struct Case {
        const char *path, *expected;
    };
    const std::vector<Case> cases = {
        {"/a/b/../c/", "/a/c/"}, {"/a/./b", "/a/b"},     {"/../a", "/a"},
        {"/a/..", "/"},          {"/a/../", "/"},        {"/", "/"},
        {"//a//b//", "/a/b/"},   {"/a/b/../../..", "/"}, {"/x/y/", "/x/y/"},
    };
    for (const Case &c : cases) {
        Text out(resolve_path(c.path));
        EXPECT_STREQ(out.p, c.expected) << c.path;
    }
}

TEST(MiscPaths, PathToUrl) {
    struct Case {
        const char *path;
        std::string expected;
    };
    const std::string root = "<a href=\"/\">/</a>";
    const std::vector<Case> cases = {
        {"/a/b", root + "<a href=\"/a/\">a/</a><a href=\"/a/b/\">b/</a>"},
        {"", root},
        {"///", root},
        {"/<x>/\"q\"",
         root + "<a href=\"/&lt;x&gt;/\">&lt;x&gt;/</a>" + "<a href=\"/&lt;x&gt;/&quot;q&quot;/\">&quot;q&quot;/</a>"},
    };
    for (const Case &c : cases) {
        Text out(path_to_url(c.path));
        EXPECT_EQ(out.str(), c.expected) << c.path;
    }
    // Targets stop at 1023 characters however long the path.
    std::string deep;
    for (int i = 0; i < 300; i++) deep += "/abcdefgh";
    Text out(path_to_url(deep.c_str()));
    std::string html = out.str();
    size_t last = html.rfind("<a href=\"");
    ASSERT_NE(last, std::string::npos);
    size_t end = html.find('"', last + 9);
    EXPECT_LE(end - (last + 9), 1023u);
}

class MiscHtmlTest : public testing::Test {
protected:
    void TearDown() override { html_line_length = 0; }
};

TEST_F(MiscHtmlTest, EscapesByFlags) {
    struct Case {
        const char *text;
        int flags;
        const char *expected;
    };
    const std::vector<Case> cases = {
        {"<a href=\"x\">&</a>", 0, "&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;"},
        {"a\nb c", 0, "a\nb c"},
        {"a\nb c", 1, "a<br>b c"},
        {"a\nb c", 2, "a\nb&nbsp;c"},
        {"a\nb c", 3, "a<br>b&nbsp;c"},
        {"it's (1+2)*3 $x", 4, "it\\'s \\(1\\+2\\)\\*3 \\$x"},
        {"it's\n<b>", 5, "it\\'s<br>&lt;b&gt;"},
        {"", 1, ""},
    };
    for (const Case &c : cases) {
        Text out(string_to_html(c.text, c.flags));
        EXPECT_STREQ(out.p, c.expected) << c.text << " flags " << c.flags;
    }
}

TEST_F(MiscHtmlTest, LineBreakingOnlyWithFlagOne) {
    struct Case {
        int line_length;
        int flags;
        const char *text;
        const char *expected;
    };
    const std::vector<Case> cases = {
        {4, 1, "abcdefghij", "abcd<br>efgh<br>ij"},
        {4, 1, "ab cdef gh", "ab cde<br>f gh"},  // a space restarts the count at 1
        {4, 3, "abcdefghij", "abcdefghij"},
        {4, 0, "abcdefghij", "abcdefghij"},
        {0, 1, "abcdefghij", "abcdefghij"},
        {-3, 1, "abcdefghij", "abcdefghij"},
    };
    for (const Case &c : cases) {
        html_line_length = c.line_length;
        Text out(string_to_html(c.text, c.flags));
        EXPECT_STREQ(out.p, c.expected) << c.text << " length " << c.line_length << " flags " << c.flags;
    }
}

TEST(MiscVariables, ParseTable) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const std::string far_at = "@" + std::string(70, 'n') + "@";
    const std::vector<Case> cases = {
        {"a@@b", "a@b"},
        {"ip=@IP@.", "ip=10.0.0.1."},
        {"[@MISSING@]", "[]"},
        {"@EMPTY@x", "x"},
        {"@TRICK@", "$1\\n@IP@"},  // a value is inserted as it stands
        {"trailing @", "trailing @"},
        {far_at, far_at},  // no closing "@" close enough: kept as text
        {"@" + std::string(62, 'n') + "@", ""},
        {std::string("bin\0@IP@\0", 9), std::string("bin\0"
                                                    "10.0.0.1\0",
                                                    13)},
    };
    for (const Case &c : cases) {
        VARIABLES variables = {{"IP", "10.0.0.1"}, {"EMPTY", ""}, {"TRICK", "$1\\n@IP@"}};
        Filebuf buffer;
        buffer.Add(c.text.data(), (long long)c.text.size());
        variables_parse(&variables, &buffer);
        EXPECT_EQ(std::string(buffer.data ? buffer.data : "", (size_t)buffer.size), c.expected) << c.text;
    }
    VARIABLES variables;
    Filebuf buffer;
    buffer.Add("@MISSING@", 9);
    variables_parse(&variables, &buffer);
    EXPECT_EQ(buffer.size, 0);
    ASSERT_EQ(variables.count("MISSING"), 1u);  // remembered with an empty value
    EXPECT_EQ(variables["MISSING"], "");

    Filebuf never_allocated;
    variables_parse(&variables, &never_allocated);
    EXPECT_EQ(never_allocated.size, 0);
}

TEST(MiscOther, FileSize) {
    struct Case {
        unsigned long long bytes;
        const char *text;
    };
    const std::vector<Case> cases = {
        {0, "0.0 B"},           {512, "512.0 B"},          {1023, "1023.0 B"},
        {1024, "1.0 KB"},       {1536, "1.5 KB"},          {1048576, "1.0 MB"},
        {1073741824, "1.0 GB"}, {4294967295ULL, "4.0 GB"}, {10995116277760ULL, "10240.0 GB"},
    };
    for (const Case &c : cases) {
        Text out(filesize(c.bytes));
        EXPECT_STREQ(out.p, c.text) << c.bytes;
    }
}

TEST(MiscOther, Md5String) {
    struct Case {
        const char *text, *digest;
    };
    for (const Case &c : std::vector<Case>{{"", "d41d8cd98f00b204e9800998ecf8427e"},
                                           {"abc", "900150983cd24fb0d6963f7d28e17f72"},
                                           {"http://example.com/", "a6bf1757fff057f266b697df9cf176fd"}}) {
        char out[33];
        memset(out, 'Z', sizeof(out));
        md5_string(c.text, out);
        EXPECT_STREQ(out, c.digest) << c.text;
    }
}

TEST(MiscOther, ReasonPhrasesAndTemplates) {
    struct Case {
        int status;
        const char *phrase;
    };
    for (const Case &c : std::vector<Case>{{200, "OK"},
                                           {301, "Document Moved"},
                                           {302, "Found"},
                                           {304, "Not Modified"},
                                           {400, "Bad Request"},
                                           {401, "Authentication required"},
                                           {407, "Authentication required"},
                                           {403, "Forbidden"},
                                           {404, "Not Found"},
                                           {500, "Internal Error"},
                                           {501, "Not Implemented"},
                                           {502, "Service Temporarily Unavailable"},
                                           {503, "Connection Failed"},
                                           {418, "Unknown"},
                                           {0, "Unknown"}})
        EXPECT_STREQ(code_to_error(c.status), c.phrase) << c.status;
    EXPECT_STREQ(error_to_template(-4), "badauth");
    EXPECT_STREQ(error_to_template(-3), "nodns");
    EXPECT_STREQ(error_to_template(-2), "noconnect");
    EXPECT_STREQ(error_to_template(-1), "unknown");
    EXPECT_STREQ(error_to_template(0), "unknown");
    EXPECT_STREQ(error_to_template(-5), "badtls");
    EXPECT_EQ(error_to_status(-5), 502);
    for (int code : {-4, -3, -2, -1}) EXPECT_EQ(error_to_status(code), 503) << code;
}

TEST(MiscOther, FtpPortCreateAndParse) {
    struct sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(0xC0A80105);  // 192.168.1.5
    address.sin_port = htons(50000);
    Text text(ftpport_create(&address));
    EXPECT_STREQ(text.p, "192,168,1,5,195,80");

    struct Case {
        const char *text;
        bool ok;
        uint32_t ip;
        uint16_t port;
    };
    const std::vector<Case> cases = {
        {"192,168,1,5,195,80", true, 0xC0A80105, 50000},
        {"127,0,0,1,4,1).", true, 0x7F000001, 1025},  // rest of the server's line after the numbers
        {" 10, 0, 0, 1, 0, 21", true, 0x0A000001, 21},
        {"1,2,3,4,5", false, 0, 0},
        {"1,2,3,4,5,6,7", false, 0, 0},
        {"1,2,3,4,,5,6", true, 0x01020304, 1286},  // empty parts vanish
        {"256,0,0,1,0,21", false, 0, 0},
        {"1,2,3,4,0,99999999999999999999", false, 0, 0},
        {"a,b,c,d,e,f", false, 0, 0},
        {"-1,2,3,4,5,6", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const Case &c : cases) {
        struct sockaddr_in *parsed = ftpport_parse(c.text);
        ASSERT_EQ(parsed != nullptr, c.ok) << c.text;
        if (!parsed) continue;
        EXPECT_EQ(parsed->sin_family, AF_INET);
        EXPECT_EQ(ntohl(parsed->sin_addr.s_addr), c.ip) << c.text;
        EXPECT_EQ(ntohs(parsed->sin_port), c.port) << c.text;
        free(parsed);
    }
}

TEST(MiscOther, ModeCreateAndParse) {
    struct Case {
        unsigned int mode;
        const char *text;
    };
    const std::vector<Case> cases = {
        {0755, "-rwxr-xr-x"},         {0644, "-rw-r--r--"},         {0, "----------"},
        {0x800 | 0644, "-rwsr--r--"},  // set-user-id shows "s" whatever the execute bit
        {0x400 | 0750, "-rwxr-S---"}, {0x200 | 0777, "-rwxrwxrwt"},
    };
    for (const Case &c : cases) {
        Text out(mode_create(c.mode));
        EXPECT_STREQ(out.p, c.text) << std::oct << c.mode;
    }
    struct ParseCase {
        const char *text;
        unsigned int mode;
    };
    const std::vector<ParseCase> parse = {
        {"-rwxr-xr-x", 0755},
        {"drw-r--r--", 0644},
        {"-rwsr--r--", 0x840 | 0644},
        {"-rwxr-S---", 0x408 | 0740},
        {"-rwxrwxrwt", 0x201 | 0776},
        {"-rwxr-xr-", 0},
        {"", 0},
        {"-rwxrwxrwx trailing", 0777},
        {"-xrwxrwxrw", 0},
    };
    for (const ParseCase &c : parse) EXPECT_EQ(mode_parse(c.text), c.mode) << c.text;
}

}  // namespace
