// HTTP head model: parsing of requests, responses and header lines, the three
// writer kinds byte for byte, hostile heads, and header_get over socket pairs.
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cache_fixture.h"
#include "config_fixture.h"
#include "connection.h"
#include "cookies.h"
#include "filebuf.h"
#include "header.h"
#include "log.h"
#include "socket.h"
#include "socket_fixture.h"

namespace {

class IgnorePipe : public ::testing::Environment {
public:
    void SetUp() override { signal(SIGPIPE, SIG_IGN); }
};
::testing::Environment *const ignore_pipe = ::testing::AddGlobalTestEnvironment(new IgnorePipe);

std::string str(const char *text) { return text ? text : "(null)"; }

// The head the writer produces for a kind.
std::string written(HEADER *header, CONNECTION_T *connection, int kind) {
    Filebuf buffer;
    header_send_filebuf(&buffer, header, connection, kind);
    return std::string(buffer.data ? buffer.data : "", (size_t)buffer.size);
}

// Lines of a written head, checked for shape: CRLF-terminated lines with no
// CR or LF inside, ending in one empty line.
std::vector<std::string> lines_of(const std::string &head) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (int i = 0; i < 100000 && start < head.size(); i++) {
        size_t end = head.find("\r\n", start);
        EXPECT_NE(end, std::string::npos) << "unterminated line in " << head;
        if (end == std::string::npos) break;
        std::string line = head.substr(start, end - start);
        EXPECT_EQ(line.find('\r'), std::string::npos) << line;
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        lines.push_back(line);
        start = end + 2;
    }
    EXPECT_FALSE(lines.empty());
    if (!lines.empty()) {
        EXPECT_EQ(lines.back(), "");
    }
    return lines;
}

int count_named(const std::vector<std::string> &lines, const char *name) {
    int count = 0;
    size_t n = strlen(name);
    for (const std::string &line : lines)
        if (line.size() > n && strncasecmp(line.c_str(), name, n) == 0 && line[n] == ':') count++;
    return count;
}

// The written head frames its body one way at most.
void expect_unambiguous(const std::string &head) {
    std::vector<std::string> lines = lines_of(head);
    int lengths = count_named(lines, "Content-Length");
    int codings = count_named(lines, "Transfer-Encoding");
    EXPECT_LE(lengths, 1) << head;
    EXPECT_LE(codings, 1) << head;
    EXPECT_FALSE(lengths && codings) << head;
}

// A real cookie filter: the section built from the shipped definition with
// deny rules of the given direction and cookie-domain pattern. Its refusals
// are counted in the log.
class CookieFilter {
public:
    CookieFilter() {
        definition_use(file_read(std::string(KORVANTEL_SOURCE_DIR) + "/conf/section.xml"));
        log_ring = logbuffer_new(1000);
        cookie_construct();
    }
    ~CookieFilter() {
        delete cookie_section;
        logbuffer_clear(log_ring);
        free(log_ring);
        log_ring = nullptr;
    }
    // direction: "sent", "received" or "both".
    void configure(const std::string &direction, const std::string &domain = "", bool enabled = true) {
        std::string x = std::string("<korvantel><cookies-filtering><enabled>") + (enabled ? "true" : "false") +
                        "</enabled><order>denyfirst</order><deny><enabled>true</enabled><comment>c</comment>"
                        "<profiles></profiles>";
        for (const char *range : {"year", "month", "day", "weekday", "hour", "minute"})
            x += std::string("<") + range + " active=\"false\">" + range_of(range) + "</" + range + ">";
        x += "<domain>" + domain + "</domain><path></path><direction>" + direction +
             "</direction><timemode>false</timemode></deny></cookies-filtering></korvantel>";
        TiXmlDocument document;
        document.Parse(x.c_str());
        ASSERT_FALSE(document.Error()) << x;
        cookie_section->load(&document, 1);
        logbuffer_clear(log_ring);
    }
    // Lines logged since the last configure that hold text.
    int blocked(const std::string &text = "blocked: ") {
        int n = 0;
        for (LOGNODE *node = log_ring->newest; node; node = node->older)
            if (strstr(node->line, text.c_str())) n++;
        return n;
    }

private:
    static const char *range_of(const std::string &name) {
        if (name == "year") return "1970,9999";
        if (name == "month") return "january,december";
        if (name == "day") return "1,31";
        if (name == "weekday") return "sunday,saturday";
        if (name == "hour") return "0,23";
        return "0,59";
    }
};

struct Connection {
    CONNECTION_T *c = connection_new();
    ~Connection() {
        http_header_free(c->request);
        http_header_free(c->response);
        delete c->client;
        delete c->server;
        c->request = c->response = nullptr;
        c->client = c->server = nullptr;
        connection_free(c);
    }
};

// ---- record ------------------------------------------------------------

TEST(HeaderRecord, NewDupFree) {
    HEADER *h = header_new();
    EXPECT_EQ(h->code, -1);
    EXPECT_EQ(h->connection_keepalive, -1);
    EXPECT_EQ(h->proxy_keepalive, -1);
    EXPECT_EQ(h->flags, 0u);
    EXPECT_EQ(h->host, nullptr);
    http_header_free(h);
    http_header_free(nullptr);

    HEADER *r =
        http_header_parse_request("GET http://a:b@h:81/x HTTP/1.1\r\nHost: h\r\nX-A: 1\r\nContent-Length: 4\r\n\r\n");
    ASSERT_NE(r, nullptr);
    r->filtered.push_back({1, "X-F", "2"});
    r->flags |= HEADER_FILTERED;
    HEADER *d = http_header_dup(r);
    ASSERT_NE(d, nullptr);
    EXPECT_NE(d->host, r->host);
    EXPECT_STREQ(d->host, "h");
    EXPECT_STREQ(d->user, "a");
    EXPECT_STREQ(d->raw, r->raw);
    EXPECT_EQ(d->referer, nullptr);
    EXPECT_EQ(d->headers.size(), r->headers.size());
    EXPECT_EQ(d->filtered.size(), 1u);
    EXPECT_EQ(d->flags, r->flags);
    EXPECT_EQ(d->content_length, 4u);
    EXPECT_EQ(d->port, 81);
    http_header_free(r);
    EXPECT_STREQ(d->url, "http://h:81/x");
    http_header_free(d);
}

TEST(HeaderRecord, LengthAndType) {
    struct Case {
        const char *text;
        size_t max;
        size_t length;
    } cases[] = {
        {"GET / HTTP/1.1\r\nA: b\r\n\r\nbody", (size_t)-1, 24},
        {"GET /\n\nbody", (size_t)-1, 7},
        {"GET /\r\n\r\r\nX", (size_t)-1, 10},
        {"GET /\r\nA: b\r\n", (size_t)-1, 13},
        {"GET / HTTP/1.1\r\n\r\n", 5, 5},
        {"", (size_t)-1, 0},
    };
    for (const Case &c : cases) EXPECT_EQ(header_length(c.text, c.max), c.length) << c.text;

    EXPECT_EQ(header_type("HTTP/1.0 200 OK", 15), 1);
    EXPECT_EQ(header_type("http/1.0 200 OK", 15), 1);
    EXPECT_EQ(header_type("HTTX/1.0", 8), 3);
    EXPECT_EQ(header_type("Content-Type: x", 15), 3);
    EXPECT_EQ(header_type("HTT", 3), 1);
}

// ---- request parsing ---------------------------------------------------

TEST(HeaderParse, Requests) {
    struct Case {
        const char *text;
        int type, version;
        const char *protocol, *host, *file, *url, *user, *password;
        int port;
        unsigned default_port;
    } cases[] = {
        {"GET http://joe:secret@Origin/a#frag HTTP/1.0\r\n\r\n", 2, 1, "http", "origin", "/a", "http://origin:80/a",
         "joe", "secret", 80, HEADER_DEFAULT_PORT},
        {"CONNECT h:8443 HTTP/1.1\r\n\r\n", 0, 2, "connect", "h", "/", "connect://h:8443/", nullptr, nullptr, 8443, 0},
        {"connect h HTTP/1.1\r\n\r\n", 0, 2, "connect", "h", "/", "connect://h:443/", nullptr, nullptr, 443,
         HEADER_DEFAULT_PORT},
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 3, 2, "http", nullptr, "/", nullptr, nullptr, nullptr, 80, 0},
        {"GET HTTP://H.Example:8080/p/q?r=1 http/1.1\r\n\r\n", 2, 2, "http", "h.example", "/p/q?r=1",
         "http://h.example:8080/p/q?r=1", nullptr, nullptr, 8080, 0},
        {"GET ftp://files/pub/ HTTP/1.1\r\n\r\n", 2, 2, "ftp", "files", "/pub/", "ftp://files:21/pub/", nullptr,
         nullptr, 21, HEADER_DEFAULT_PORT},
        {"GET http://h: HTTP/1.1\r\n\r\n", 2, 2, "http", "h", "/", "http://h:80/", nullptr, nullptr, 80,
         HEADER_DEFAULT_PORT},
        {"GET http://h/ HTTP/1.1\r\n\r\n", 2, 2, "http", "h", "/", "http://h:80/", nullptr, nullptr, 80,
         HEADER_DEFAULT_PORT},
        {"GET http://h HTTP/1.1\r\n\r\n", 2, 2, "http", "h", "/", "http://h:80/", nullptr, nullptr, 80,
         HEADER_DEFAULT_PORT},
        // Only the last '@' ends the user part.
        {"GET http://a@b@c/ HTTP/1.1\r\n\r\n", 2, 2, "http", "c", "/", "http://c:80/", nullptr, nullptr, 80,
         HEADER_DEFAULT_PORT},
        {"GET http://u%3A1:p%40w@h/ HTTP/1.1\r\n\r\n", 2, 2, "http", "h", "/", "http://h:80/", "u:1", "p@w", 80,
         HEADER_DEFAULT_PORT},
        {"GET /x\r\n\r\n", 3, 1, "http", nullptr, "/x", nullptr, nullptr, nullptr, 80, 0},
        {"ABCDEFGHIJABCDEFGHIJABCD / HTTP/1.1\r\n\r\n", 3, 2, "http", nullptr, "/", nullptr, nullptr, nullptr, 80, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        int error = -1;
        HEADER *h = http_header_parse_request(c.text, &error);
        EXPECT_EQ(error, HEADER_ERROR_NONE);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->type, c.type);
        EXPECT_EQ(h->version, c.version);
        EXPECT_EQ(h->code, -1);
        EXPECT_EQ(str(h->protocol), str(c.protocol));
        EXPECT_EQ(str(h->host), str(c.host));
        EXPECT_EQ(str(h->file), str(c.file));
        EXPECT_EQ(str(h->url), str(c.url));
        EXPECT_EQ(str(h->user), str(c.user));
        EXPECT_EQ(str(h->password), str(c.password));
        EXPECT_EQ(h->port, c.port);
        EXPECT_EQ(h->flags & HEADER_DEFAULT_PORT, c.default_port);
        EXPECT_EQ(h->flags & HEADER_INVALID, 0u);
        http_header_free(h);
    }
}

TEST(HeaderParse, RequestsRefused) {
    const char *cases[] = {
        "GET /a%20b c HTTP/1.1\r\n\r\n",
        "GET\r\n\r\n",
        "GET http:x HTTP/1.1\r\n\r\n",
        "GET http://h:99999/ HTTP/1.1\r\n\r\n",
        "GET http://h:0/ HTTP/1.1\r\n\r\n",
        "GET http://h:8a/ HTTP/1.1\r\n\r\n",
        "GET http://h:-80/ HTTP/1.1\r\n\r\n",
        "GET http:/// HTTP/1.1\r\n\r\n",
        "GET http://a%0d%0aX-Evil:%201/ HTTP/1.1\r\n\r\n",
        "GET http://a%2fb/ HTTP/1.1\r\n\r\n",
        "GET http://a+b/ HTTP/1.1\r\n\r\n",
        "GET 1ttp://h/ HTTP/1.1\r\n\r\n",
        "GET a/b:c HTTP/1.1\r\n\r\n",
        "CONNECT :443 HTTP/1.1\r\n\r\n",
        "GET /a\rb HTTP/1.1\r\n\r\n",
        "G(T / HTTP/1.1\r\n\r\n",
        "ABCDEFGHIJABCDEFGHIJABCDE / HTTP/1.1\r\n\r\n",
        "\r\nGET / HTTP/1.1\r\n\r\n",
        "GET http://127.0.0.1%00.evil.test/ HTTP/1.1\r\n\r\n",
        "GET http://u:p@h%00:81/ HTTP/1.1\r\n\r\n",
        "CONNECT 127.0.0.1%00:443 HTTP/1.1\r\n\r\n",
    };
    for (const char *text : cases) {
        int error = -1;
        EXPECT_EQ(http_header_parse_request(text, &error), nullptr) << text;
        EXPECT_EQ(error, HEADER_ERROR_MALFORMED) << text;
    }
}

TEST(HeaderParse, MethodAndRawKept) {
    const char *text = "Get http://h/ HTTP/1.1\r\nA: b\r\n\r\nBODY";
    HEADER *h = http_header_parse_request(text);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->method, "Get");
    EXPECT_STREQ(h->raw, "Get http://h/ HTTP/1.1\r\nA: b\r\n\r\n");
    http_header_free(h);
}

// A long target is refused as a whole, never cut: two targets that differ
// only past any cut can never share a URL.
TEST(HeaderParse, TargetLimit) {
    std::string base = "http://h/";
    std::string at_limit = base + std::string(HEADER_TARGET_MAX - base.size(), 'a');
    std::string over = at_limit + "b";
    int error = -1;
    HEADER *h = http_header_parse_request(("GET " + at_limit + " HTTP/1.1\r\n\r\n").c_str(), &error);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(error, HEADER_ERROR_NONE);
    EXPECT_EQ(strlen(h->file), HEADER_TARGET_MAX - base.size() + 1);
    EXPECT_EQ(std::string(h->url), "http://h:80/" + std::string(HEADER_TARGET_MAX - base.size(), 'a'));
    http_header_free(h);

    h = http_header_parse_request(("GET " + over + " HTTP/1.1\r\n\r\n").c_str(), &error);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(error, HEADER_ERROR_URI_TOO_LONG);
    h = http_header_parse_request(("GET /" + std::string(HEADER_TARGET_MAX, 'x') + " HTTP/1.1\r\n\r\n").c_str(),
                                  &error);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(error, HEADER_ERROR_URI_TOO_LONG);
}

// ---- response parsing --------------------------------------------------

TEST(HeaderParse, Responses) {
    // First lines of 255 and 256 bytes, line feed included.
    std::string line255 = "HTTP/1.1 200 " + std::string(241, 'x') + "\n";
    std::string line256 = "HTTP/1.1 200 " + std::string(242, 'x') + "\n";
    struct Case {
        std::string text;
        bool ok;
        int version, code;
    } cases[] = {
        {"HTTP/1.1 404 Not Found\r\nA: b\r\n\r\n", true, 2, 404},
        {"HTTP/1.0 200 OK\r\n\r\n", true, 1, 200},
        {"http/1.1 301 Moved\n\n", true, 2, 301},
        {"ICAP/1.0 204 No Content\r\n\r\n", true, 1, 204},
        {"HTTP/1.0 0 OK\r\n\r\n", false, 0, 0},
        {"HTTP/1.0 -5 OK\r\n\r\n", false, 0, 0},
        {"HTTP/1.0 99999999999999999999 OK\r\n\r\n", false, 0, 0},
        {"HTTP/1.1 200\r\n\r\n", true, 2, 200},
        {line255 + "\r\n", true, 2, 200},
        {line256 + "\r\n", false, 0, 0},
        {"HTTP/1.1 200 OK", false, 0, 0},
        {"<html>hello</html>\n", true, 0, 200},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        int error = -1;
        HEADER *h = http_header_parse_response(c.text.c_str(), &error);
        if (!c.ok) {
            EXPECT_EQ(h, nullptr);
            EXPECT_EQ(error, HEADER_ERROR_MALFORMED);
            continue;
        }
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(error, 0);
        EXPECT_EQ(h->type, HEADER_RESPONSE);
        EXPECT_EQ(h->version, c.version);
        EXPECT_EQ(h->code, c.code);
        if (c.version == 0) {
            EXPECT_STREQ(h->raw, "HTTP/1.1 200 OK\r\n\r\n");
            EXPECT_TRUE(h->headers.empty());
        }
        http_header_free(h);
    }
}

// ---- header lines --------------------------------------------------------

TEST(HeaderLines, KnownFieldsAndPass) {
    HEADER *h = http_header_parse_response(
        "HTTP/1.1 200 OK\r\n"
        "Content-Type: text/html; charset=utf-8\r\n"
        "content-encoding: gzip\r\n"
        "Accept-Encoding: deflate\r\n"
        "Location: /next\r\n"
        "Host: h\r\n"
        "WWW-Authenticate: Basic\r\n"
        "Authorization: A\r\n"
        "Proxy-Authenticate: PA\r\n"
        "Proxy-Authorization: PZ\r\n"
        "Referer: R\r\n"
        "User-Agent: U\r\n"
        "Cache-Control: no-store\r\n"
        "Expires: E\r\n"
        "If-Modified-Since: I\r\n"
        "Last-Modified: L\r\n"
        "Range: bytes=1-\r\n"
        "X-Cache: first\r\n"
        "X-Cache: second\r\n"
        "Via: 1.1 up\r\n"
        "Encapsulated: null-body=0\r\n"
        "X-Forwarded-For: 10.0.0.1\r\n"
        "TE: trailers\r\n"
        "Trailers: x\r\n"
        "Upgrade: websocket\r\n"
        "Keep-Alive: 300\r\n"
        "Connection: Keep-Alive, TE\r\n"
        "Proxy-Connection: upgrade\r\n"
        "Server:  two blanks\r\n"
        "NoColon\r\n"
        "Empty:\r\n"
        "Blank: \r\n"
        "Transfer-Encoding: gzip, chunked\r\n"
        "\r\n"
        "Ignored: after the end\r\n");
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->content_type, "text/html; charset=utf-8");
    EXPECT_STREQ(h->mime_type, "text/html");
    EXPECT_STREQ(h->content_encoding, "gzip");
    EXPECT_STREQ(h->accept_encoding, "deflate");
    EXPECT_STREQ(h->location, "/next");
    EXPECT_STREQ(h->host_header, "h");
    EXPECT_STREQ(h->www_authenticate, "Basic");
    EXPECT_STREQ(h->authorization, "A");
    EXPECT_STREQ(h->proxy_authenticate_header, "PA");
    EXPECT_STREQ(h->proxy_authorization, "PZ");
    EXPECT_STREQ(h->referer, "R");
    EXPECT_STREQ(h->user_agent, "U");
    EXPECT_STREQ(h->cache_control, "no-store");
    EXPECT_STREQ(h->expires, "E");
    EXPECT_STREQ(h->if_modified_since, "I");
    EXPECT_STREQ(h->last_modified, "L");
    EXPECT_STREQ(h->range, "bytes=1-");
    EXPECT_STREQ(h->x_cache, "first");
    EXPECT_STREQ(h->via, "1.1 up");
    EXPECT_STREQ(h->encapsulated, "null-body=0");
    EXPECT_STREQ(h->x_forwarded_for, "10.0.0.1");
    EXPECT_EQ(h->connection_keepalive, 1);
    EXPECT_EQ(h->proxy_keepalive, -1);
    EXPECT_EQ(h->chunked, 0);
    EXPECT_EQ(h->warning, nullptr);
    EXPECT_EQ(h->age, nullptr);

    struct Expect {
        const char *name;
        const char *value;
        int pass;
    } expect[] = {
        {"Content-Type", "text/html; charset=utf-8", 0},
        {"content-encoding", "gzip", 0},
        {"Accept-Encoding", "deflate", 0},
        {"Location", "/next", 0},
        {"Host", "h", 0},
        {"WWW-Authenticate", "Basic", 0},
        {"Authorization", "A", 0},
        {"Proxy-Authenticate", "PA", 0},
        {"Proxy-Authorization", "PZ", 0},
        {"Referer", "R", 0},
        {"User-Agent", "U", 0},
        {"Cache-Control", "no-store", 0},
        {"Expires", "E", 0},
        {"If-Modified-Since", "I", 0},
        {"Last-Modified", "L", 0},
        {"Range", "bytes=1-", 0},
        {"X-Cache", "first", 0},
        {"X-Cache", "second", 1},
        {"Via", "1.1 up", 0},
        {"Encapsulated", "null-body=0", 0},
        {"X-Forwarded-For", "10.0.0.1", 0},
        {"TE", "trailers", 0},
        {"Trailers", "x", 0},
        {"Upgrade", "websocket", 0},
        {"Keep-Alive", "300", 0},
        {"Connection", "Keep-Alive, TE", 0},
        {"Proxy-Connection", "upgrade", 0},
        {"Server", "two blanks", 1},
        {"Blank", "", 1},
        {"Transfer-Encoding", "gzip, chunked", 1},
    };
    ASSERT_EQ(h->headers.size(), sizeof(expect) / sizeof(expect[0]));
    for (size_t i = 0; i < h->headers.size(); i++) {
        EXPECT_EQ(h->headers[i].name, expect[i].name) << i;
        EXPECT_EQ(h->headers[i].value, expect[i].value) << i;
        EXPECT_EQ(h->headers[i].pass, expect[i].pass) << i;
    }
    http_header_free(h);
}

TEST(HeaderLines, KeepAliveValues) {
    struct Case {
        const char *value;
        int expect;
    } cases[] = {
        {"keep-alive", 1}, {"Keep-Alive, TE", 1}, {"close", 0}, {"CLOSE", 0}, {"upgrade", -1}, {"te, close", -1},
    };
    for (const Case &c : cases) {
        std::string text =
            std::string("GET / HTTP/1.1\r\nConnection: ") + c.value + "\r\nProxy-Connection: " + c.value + "\r\n\r\n";
        HEADER *h = http_header_parse_request(text.c_str());
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->connection_keepalive, c.expect) << c.value;
        EXPECT_EQ(h->proxy_keepalive, c.expect) << c.value;
        http_header_free(h);
    }
}

TEST(HeaderLines, LaterLinesAddAndReplace) {
    HEADER *h = http_header_parse_request("GET / HTTP/1.1\r\nReferer: a\r\nReferer: b\r\n\r\n");
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->referer, "b");
    http_header_free(h);
    // Via lines are one list, in order.
    h = http_header_parse_request("GET / HTTP/1.1\r\nVia: 1.0 a\r\nX: y\r\nVia: 1.1 b, 1.1 c\r\n\r\n");
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->via, "1.0 a, 1.1 b, 1.1 c");
    http_header_list_parse(h, "ignored first line\r\nX-More: 1\r\nContent-Length: 7\r\n\r\n");
    EXPECT_EQ(h->headers.size(), 5u);
    EXPECT_EQ(h->headers[3].name, "X-More");
    EXPECT_TRUE(h->flags & HEADER_LENGTH);
    EXPECT_EQ(h->content_length, 7u);
    http_header_free(h);
}

// ---- hostile heads -----------------------------------------------------

TEST(HeaderHostile, Framing) {
    const uint64_t none = (uint64_t)-1;  // no valid length
    struct Case {
        const char *name;
        bool request;
        std::string lines;
        bool invalid;
        int chunked;
        uint64_t length;
    } cases[] = {
        {"length and chunked (request)", true, "Content-Length: 10\r\nTransfer-Encoding: chunked\r\n", false, 1, none},
        {"chunked then length (response)", false, "Transfer-Encoding: chunked\r\nContent-Length: 10\r\n", false, 1,
         none},
        {"chunked any case and blanks", false, "Transfer-Encoding:  Chunked \r\n", false, 1, none},
        {"two differing lengths", true, "Content-Length: 5\r\nContent-Length: 6\r\n", true, 0, none},
        {"two differing lengths (response)", false, "Content-Length: 5\r\nContent-Length: 6\r\n", true, 0, none},
        {"two equal lengths", true, "Content-Length: 5\r\nContent-Length: 05\r\n", false, 0, 5},
        {"xchunked (request)", true, "Transfer-Encoding: xchunked\r\nContent-Length: 3\r\n", true, 0, none},
        {"xchunked (response)", false, "Transfer-Encoding: xchunked\r\nContent-Length: 3\r\n", true, 0, none},
        {"chunked twice", false, "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", true, 0, none},
        {"chunked and gzip lines", true, "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", true, 0, none},
        {"gzip, chunked", false, "Transfer-Encoding: gzip, chunked\r\nContent-Length: 9\r\n", true, 0, none},
        {"blank before colon (request)", true, "Content-Length : 5\r\n", true, 0, 5},
        {"blank before colon (response)", false, "Content-Length : 5\r\n", false, 0, 5},
        {"tab before colon with chunked", false, "Transfer-Encoding\t: chunked\r\nContent-Length: 4\r\n", false, 1,
         none},
        {"folded length", true, "Content-Length: 5\r\n 6\r\n", true, 0, none},
        {"folded coding", false, "Transfer-Encoding:\r\n chunked\r\n", false, 1, none},
        {"folded coding value", false, "Transfer-Encoding: gzip\r\n\t, chunked\r\n", true, 0, none},
        {"largest length", false, "Content-Length: 9223372036854775807\r\n", false, 0, 9223372036854775807ULL},
        {"length past 63 bits", false, "Content-Length: 9223372036854775808\r\n", true, 0, none},
        {"length past 64 bits", false, "Content-Length: 18446744073709551616\r\n", true, 0, none},
        {"huge length", true, "Content-Length: 99999999999999999999999999999999\r\n", true, 0, none},
        {"negative length", true, "Content-Length: -1\r\n", true, 0, none},
        {"signed length", true, "Content-Length: +5\r\n", true, 0, none},
        {"hex length", true, "Content-Length: 0x10\r\n", true, 0, none},
        {"length list", false, "Content-Length: 5, 5\r\n", true, 0, none},
        {"length with text", false, "Content-Length: 5abc\r\n", true, 0, none},
        {"blank length", false, "Content-Length:   \r\n", true, 0, none},
        {"empty length ignored", false, "Content-Length:\r\n", false, 0, none},
        {"bare CR in request value", true, "X-A: a\rContent-Length: 5\r\n", true, 0, none},
        {"bare CR in response value", false, "X-A: a\rContent-Length: 5\r\n", false, 0, none},
        {"two differing Hosts", true, "Host: a\r\nHost: b\r\n", true, 0, none},
        {"two equal Hosts", true, "Host: a\r\nHost: A\r\n", false, 0, none},
        {"bare LF line ends", true, "Content-Length: 3\nX-A: b\n", false, 0, 3},
        {"long value kept whole", false, "X-Long: " + std::string(20000, 'v') + "\r\nContent-Length: 1\r\n", false, 0,
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string text =
            std::string(c.request ? "POST http://h/ HTTP/1.1\r\n" : "HTTP/1.1 200 OK\r\n") + c.lines + "\r\n";
        HEADER *h = c.request ? http_header_parse_request(text.c_str()) : http_header_parse_response(text.c_str());
        ASSERT_NE(h, nullptr);
        EXPECT_EQ((h->flags & HEADER_INVALID) != 0, c.invalid);
        EXPECT_EQ(h->chunked, c.chunked);
        if (c.length == none) {
            EXPECT_FALSE(h->flags & HEADER_LENGTH);
        } else {
            EXPECT_TRUE(h->flags & HEADER_LENGTH);
            EXPECT_EQ(h->content_length, c.length);
        }
        Connection conn;
        for (int kind = 0; kind < 3; kind++) {
            std::string out = written(h, conn.c, kind);
            expect_unambiguous(out);
            std::vector<std::string> lines = lines_of(out);
            EXPECT_EQ(count_named(lines, "Content-Length"), (h->flags & HEADER_LENGTH) ? 1 : 0);
            if (kind != HEADER_KIND_CLIENT) {
                EXPECT_EQ(count_named(lines, "Host"), 1);
            }
        }
        http_header_free(h);
    }
}

TEST(HeaderHostile, LinesNormalised) {
    HEADER *h = http_header_parse_response(
        "HTTP/1.1 200 OK\r\n"
        " leading fold without a line\r\n"
        "X-Fold: one\r\n"
        "   two\r\n"
        "\tthree\r\n"
        "X-CR: a\rb\r\n"
        "Bad Name: x\r\n"
        "Bad\x01Name: y\r\n"
        ": nameless\r\n"
        "Location: /a\r\n b\r\n"
        "\r\n");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(h->headers.size(), 3u);
    EXPECT_EQ(h->headers[0].value, "one two three");
    EXPECT_EQ(h->headers[1].value, "a b");
    EXPECT_STREQ(h->location, "/a b");
    Connection conn;
    std::string out = written(h, conn.c, HEADER_KIND_CLIENT);
    EXPECT_EQ(out,
              "HTTP/1.1 200 OK\r\nX-Fold: one two three\r\nX-CR: a b\r\nLocation: /a b\r\n"
              "Connection: close\r\nProxy-Connection: close\r\n\r\n");
    http_header_free(h);
}

// White space around a value is not part of it for any reader, and the
// writer passes every unchanged line on spelled as it arrived.
TEST(HeaderLines, BlanksAroundValues) {
    const char *text =
        "HTTP/1.1 200 OK\r\n"
        "Content-Type:    application/x-msdownload ; name=x\t\r\n"
        "Content-Encoding:\tgzip \r\n"
        "Location:   /next  \r\n"
        "Cache-Control:  no-store\r\n"
        "Last-Modified: \t Sat, 01 Jan 2000 00:00:00 GMT\r\n"
        "X-Cache:   up \r\n"
        "Content-Length: \t 5 \r\n"
        "Connection:   close \r\n"
        "X-Dup:  bad\r\n"
        "X-Tab:\tv\t\r\n"
        "X-None:bare\r\n"
        "X-Blanks:   \r\n"
        "Set-Cookie:   a=1; Domain = evil.example \r\n"
        "\r\n";
    HEADER *h = http_header_parse_response(text);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->content_type, "application/x-msdownload ; name=x");
    EXPECT_STREQ(h->mime_type, "application/x-msdownload");
    EXPECT_STREQ(h->content_encoding, "gzip");
    EXPECT_STREQ(h->location, "/next");
    EXPECT_STREQ(h->cache_control, "no-store");
    EXPECT_STREQ(h->last_modified, "Sat, 01 Jan 2000 00:00:00 GMT");
    EXPECT_STREQ(h->x_cache, "up");
    EXPECT_TRUE(h->flags & HEADER_LENGTH);
    EXPECT_EQ(h->content_length, 5u);
    EXPECT_EQ(h->connection_keepalive, 0);

    struct Expect {
        const char *name, *value, *raw;
    } expect[] = {
        {"Content-Type", "application/x-msdownload ; name=x", "   application/x-msdownload ; name=x\t"},
        {"Content-Encoding", "gzip", "gzip "},
        {"Location", "/next", "  /next  "},
        {"Cache-Control", "no-store", " no-store"},
        {"Last-Modified", "Sat, 01 Jan 2000 00:00:00 GMT", "\t Sat, 01 Jan 2000 00:00:00 GMT"},
        {"X-Cache", "up", "  up "},
        {"Content-Length", "5", "\t 5 "},
        {"Connection", "close", "  close "},
        {"X-Dup", "bad", " bad"},
        {"X-Tab", "v", "v\t"},
        {"X-None", "bare", "bare"},
        {"X-Blanks", "", "  "},
        {"Set-Cookie", "a=1; Domain = evil.example", "  a=1; Domain = evil.example "},
    };
    ASSERT_EQ(h->headers.size(), sizeof(expect) / sizeof(expect[0]));
    for (size_t i = 0; i < h->headers.size(); i++) {
        SCOPED_TRACE(expect[i].name);
        EXPECT_EQ(h->headers[i].value, expect[i].value);
        EXPECT_EQ(h->headers[i].raw, expect[i].raw);
        EXPECT_EQ(h->headers[i].written(), expect[i].raw);
    }

    // As before: ": " and the value less the one blank or tab after the colon.
    Connection conn;
    conn.c->keepalive_client = 1;
    std::string out = written(h, conn.c, HEADER_KIND_CLIENT);
    for (const char *line : {"\r\nContent-Type:    application/x-msdownload ; name=x\t\r\n",
                             "\r\nContent-Encoding: gzip \r\n", "\r\nLocation:   /next  \r\n",
                             "\r\nCache-Control:  no-store\r\n",
                             "\r\nLast-Modified: \t Sat, 01 Jan 2000 00:00:00 GMT\r\n", "\r\nX-Dup:  bad\r\n",
                             "\r\nX-Tab: v\t\r\n", "\r\nX-None: bare\r\n", "\r\nX-Blanks:   \r\n",
                             "\r\nSet-Cookie:   a=1; Domain = evil.example \r\n", "\r\nContent-Length: 5\r\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << " in " << out;

    // A field the proxy changes goes out as it is now.
    free(h->location);
    h->location = strdup("/elsewhere");
    conn.c->response = h;
    xcache_header_update(conn.c, 1);
    conn.c->response = nullptr;
    out = written(h, conn.c, HEADER_KIND_CLIENT);
    EXPECT_NE(out.find("\r\nLocation: /elsewhere\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\r\nX-Cache: up, MISS from Korvantel"), std::string::npos) << out;
    http_header_free(h);
}

TEST(HeaderLines, WrittenFollowsTheValue) {
    HTTP_HEADER made{1, "X-Made", "v"};
    EXPECT_EQ(made.written(), "v");
    HTTP_HEADER received{1, "X-R", "v", "  v\t"};
    EXPECT_EQ(received.written(), "  v\t");
    received.value = "w";
    EXPECT_EQ(received.written(), "w");

    struct Case {
        const char *text, *trimmed;
    } cases[] = {{"", ""}, {" \t ", ""}, {"a", "a"}, {" \ta b\t ", "a b"}, {"\va\v", "\va\v"}, {"a\t\t", "a"}};
    for (const Case &c : cases) EXPECT_EQ(header_value_trim(c.text), c.trimmed) << c.text;
}

// Fields set by other subsystems (a rewritten Location, a header filter's
// own line) cannot smuggle a line end into the head either.
TEST(HeaderHostile, WriterCleansFieldsSetLater) {
    HEADER *h = header_new();
    h->type = HEADER_RESPONSE;
    h->code = 302;
    h->location = strdup("http://x/\r\nSet-Cookie: evil=1");
    h->filtered.push_back({1, "X-Ok", "v\nInjected: 1"});
    h->filtered.push_back({1, "X-Bad\r\nName", "v"});
    h->filtered.push_back({1, "Content-Length", "99"});
    h->flags |= HEADER_FILTERED | HEADER_LENGTH;
    h->content_length = 0;
    h->chunked = 1;
    Connection conn;
    std::string out = written(h, conn.c, HEADER_KIND_CLIENT);
    expect_unambiguous(out);
    EXPECT_EQ(out,
              "HTTP/1.1 302 Found\r\nX-Ok: v Injected: 1\r\nTransfer-Encoding: chunked\r\n"
              "Location: http://x/  Set-Cookie: evil=1\r\nConnection: close\r\nProxy-Connection: close\r\n\r\n");

    h->method = strdup("GET");
    h->type = HEADER_ABSOLUTE;
    h->file = strdup("/a b\r\nX: y");
    h->host = strdup("h");
    h->protocol = strdup("http");
    h->port = 80;
    out = written(h, conn.c, HEADER_KIND_SERVER);
    EXPECT_EQ(out.substr(0, out.find("\r\n")), "GET /a%20b%0D%0AX:%20y HTTP/1.1");
    expect_unambiguous(out);
    http_header_free(h);
}

// ---- writer kinds --------------------------------------------------------

TEST(HeaderWrite, RoundTrips) {
    const char *browser =
        "GET http://Origin/a?b=1#f HTTP/1.1\r\n"
        "Host: origin\r\n"
        "User-Agent: UA\r\n"
        "Accept: */*\r\n"
        "Proxy-Connection: keep-alive\r\n"
        "Proxy-Authorization: Basic cGM=\r\n"
        "Cache-Control: no-cache\r\n"
        "Cookie: a=b\r\n"
        "Keep-Alive: 300\r\n"
        "Upgrade: h2c\r\n"
        "TE: trailers\r\n"
        "Connection: keep-alive, Upgrade\r\n"
        "Referer: http://r/\r\n"
        "Authorization: Basic dTpw\r\n"
        "If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT\r\n"
        "Range: bytes=0-9\r\n"
        "Accept-Encoding: gzip\r\n"
        "X-Forwarded-For: 10.1.1.1\r\n"
        "Via: 1.0 a\r\n"
        "\r\n";
    const char *response =
        "HTTP/1.0 200 Fine Thanks\r\n"
        "Server: s\r\n"
        "Content-Type: text/html\r\n"
        "Content-Length: 10\r\n"
        "Connection: close\r\n"
        "Set-Cookie: s=1\r\n"
        "X-Cache: up1\r\n"
        "X-Cache: up2\r\n"
        "Last-Modified: L\r\n"
        "Expires: E\r\n"
        "Cache-Control: private\r\n"
        "Content-Encoding: gzip\r\n"
        "Location: /l\r\n"
        "WWW-Authenticate: Basic realm=\"r\"\r\n"
        "Proxy-Authenticate: Basic realm=\"p\"\r\n"
        "\r\n";
    struct Case {
        const char *name;
        const char *input;
        bool request;
        int kind;
        int keepalive_client;
        const char *connection_credentials;
        const char *expect;
    } cases[] = {
        {"browser to origin", browser, true, 0, 0, nullptr,
         "GET /a?b=1 HTTP/1.1\r\nAccept: */*\r\nCookie: a=b\r\n"
         "Authorization: Basic dTpw\r\nIf-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT\r\n"
         "Referer: http://r/\r\nUser-Agent: UA\r\nRange: bytes=0-9\r\nAccept-Encoding: gzip\r\n"
         "Host: origin\r\nConnection: keep-alive\r\nX-Forwarded-For: 10.1.1.1\r\nVia: 1.0 a\r\n\r\n"},
        {"browser to parent", browser, true, 1, 0, nullptr,
         "GET http://origin:80/a?b=1 HTTP/1.1\r\nAccept: */*\r\nCookie: a=b\r\n"
         "Proxy-Connection: keep-alive\r\nProxy-Authorization: Basic cGM=\r\nCache-Control: no-cache\r\n"
         "Authorization: Basic dTpw\r\nIf-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT\r\n"
         "Referer: http://r/\r\nUser-Agent: UA\r\nRange: bytes=0-9\r\nAccept-Encoding: gzip\r\n"
         "Host: origin\r\nConnection: keep-alive\r\nX-Forwarded-For: 10.1.1.1\r\nVia: 1.0 a\r\n\r\n"},
        {"parent credentials win", "GET http://h/ HTTP/1.0\r\nProxy-Authorization: Basic b3du\r\n\r\n", true, 1, 0,
         "Basic cGFyZW50",
         "GET http://h:80/ HTTP/1.1\r\nProxy-Connection: keep-alive\r\nProxy-Authorization: Basic cGFyZW50\r\n"
         "Host: h\r\nConnection: keep-alive\r\n\r\n"},
        {"credentials in target to parent", "GET http://joe:secret@Origin/a#frag HTTP/1.0\r\n\r\n", true, 1, 0, nullptr,
         "GET http://joe:secret@origin:80/a HTTP/1.1\r\nProxy-Connection: keep-alive\r\nHost: origin\r\n"
         "Connection: keep-alive\r\n\r\n"},
        {"credentials in target to origin", "GET http://joe:secret@Origin/a#frag HTTP/1.0\r\n\r\n", true, 0, 0, nullptr,
         "GET /a HTTP/1.1\r\nHost: origin\r\nConnection: keep-alive\r\n\r\n"},
        {"other port", "GET http://h:8080/x HTTP/1.1\r\n\r\n", true, 0, 0, nullptr,
         "GET /x HTTP/1.1\r\nHost: h:8080\r\nConnection: keep-alive\r\n\r\n"},
        {"connect to parent", "CONNECT h:8443 HTTP/1.1\r\nHost: h:8443\r\nUser-Agent: U\r\n\r\n", true, 1, 0, nullptr,
         "CONNECT h:8443 HTTP/1.1\r\nProxy-Connection: keep-alive\r\nUser-Agent: U\r\nHost: h:8443\r\n"
         "Connection: keep-alive\r\n\r\n"},
        {"connect default port", "CONNECT h HTTP/1.0\r\n\r\n", true, 1, 0, nullptr,
         "CONNECT h:443 HTTP/1.1\r\nProxy-Connection: keep-alive\r\nHost: h:443\r\nConnection: keep-alive\r\n\r\n"},
        {"post body to origin", "POST http://h/f HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n",
         true, 0, 0, nullptr,
         "POST /f HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nHost: h\r\n"
         "Connection: keep-alive\r\n\r\n"},
        {"chunked upload, length dropped",
         "POST http://h/f HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", true, 0, 0, nullptr,
         "POST /f HTTP/1.1\r\nTransfer-Encoding: chunked\r\nHost: h\r\nConnection: keep-alive\r\n\r\n"},
        {"response kept alive", response, false, 2, 1, nullptr,
         "HTTP/1.1 200 OK\r\nServer: s\r\nSet-Cookie: s=1\r\nX-Cache: up2\r\nContent-Type: text/html\r\n"
         "Content-Length: 10\r\nCache-Control: private\r\nExpires: E\r\nLast-Modified: L\r\nLocation: /l\r\n"
         "WWW-Authenticate: Basic realm=\"r\"\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
         "Content-Encoding: gzip\r\nConnection: keep-alive\r\nProxy-Connection: keep-alive\r\n"
         "X-Cache: up1\r\n\r\n"},
        {"chunked response closed",
         "HTTP/1.1 404 Nope\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\nKeep-Alive: 5\r\n\r\n", false, 2, 0,
         nullptr,
         "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n"
         "Proxy-Connection: close\r\n\r\n"},
        {"unknown coding passed on", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\nContent-Length: 3\r\n\r\n",
         false, 2, 1, nullptr,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\nConnection: keep-alive\r\n"
         "Proxy-Connection: keep-alive\r\n\r\n"},
        {"codings of several lines joined",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nX-A: 1\r\nTransfer-Encoding: chunked\r\n\r\n", false, 2, 0,
         nullptr,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\nX-A: 1\r\nConnection: close\r\n"
         "Proxy-Connection: close\r\n\r\n"},
        {"origin form to origin", "GET /p HTTP/1.1\r\nHost: h\r\n\r\n", true, 0, 0, nullptr,
         "GET /p HTTP/1.1\r\nHost: \r\nConnection: keep-alive\r\n\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HEADER *h = c.request ? http_header_parse_request(c.input) : http_header_parse_response(c.input);
        ASSERT_NE(h, nullptr);
        Connection conn;
        conn.c->keepalive_client = c.keepalive_client;
        if (c.connection_credentials) conn.c->proxy_authorization = strdup(c.connection_credentials);
        std::string out = written(h, conn.c, c.kind);
        EXPECT_EQ(out, c.expect);
        expect_unambiguous(out);
        http_header_free(h);
    }
}

TEST(HeaderWrite, IcapHeadsAndFiltered) {
    HEADER *h = header_new();
    h->type = HEADER_ICAP_REQUEST;
    h->method = strdup("REQMOD");
    h->url = strdup("icap://s:1344/req");
    h->host = strdup("s");
    h->protocol = strdup("icap");
    h->port = 1344;
    h->encapsulated = strdup("req-hdr=0, null-body=75");
    h->headers.push_back({1, "Allow", "204"});
    h->headers.push_back({1, "Cookie", "not judged"});
    CookieFilter filter;
    filter.configure("both");  // would refuse every cookie of an HTTP head
    Connection conn;
    EXPECT_EQ(written(h, conn.c, HEADER_KIND_SERVER),
              "REQMOD icap://s:1344/req ICAP/1.0\r\nAllow: 204\r\nCookie: not judged\r\nHost: s:1344\r\n"
              "Connection: keep-alive\r\nEncapsulated: req-hdr=0, null-body=75\r\n\r\n");
    EXPECT_EQ(filter.blocked(), 0);

    h->type = HEADER_ICAP_RESPONSE;
    h->code = 204;
    h->filtered.push_back({1, "ISTag", "\"x\""});
    h->flags |= HEADER_FILTERED;
    EXPECT_EQ(written(h, conn.c, HEADER_KIND_CLIENT),
              "ICAP/1.0 204 Unknown\r\nISTag: \"x\"\r\nConnection: close\r\nProxy-Connection: close\r\n\r\n");
    http_header_free(h);
}

TEST(HeaderWrite, CookiesJudgedByTheFilter) {
    Connection conn;
    HEADER *r = http_header_parse_request(
        "GET http://h/ HTTP/1.1\r\nCookie: a=1\r\nCookie: bad=2\r\nCookie2: empty\r\nX-Cookie: c\r\n\r\n");
    ASSERT_NE(r, nullptr);
    HEADER *s = http_header_parse_response(
        "HTTP/1.1 200 OK\r\nset-cookie: bad=1; domain=.bad.example\r\nSet-Cookie: ok=1; domain=.ok.example\r\n\r\n");
    ASSERT_NE(s, nullptr);
    const std::string request_all =
        "GET / HTTP/1.1\r\nCookie: a=1\r\nCookie: bad=2\r\nCookie2: empty\r\nX-Cookie: c\r\nHost: h\r\n"
        "Connection: keep-alive\r\n\r\n";
    const std::string response_all =
        "HTTP/1.1 200 OK\r\nset-cookie: bad=1; domain=.bad.example\r\nSet-Cookie: ok=1; domain=.ok.example\r\n"
        "Connection: close\r\nProxy-Connection: close\r\n\r\n";

    // Without a section, and with the filter off, every line goes out.
    EXPECT_EQ(written(r, conn.c, HEADER_KIND_SERVER), request_all);
    EXPECT_EQ(written(s, conn.c, HEADER_KIND_CLIENT), response_all);
    CookieFilter filter;
    filter.configure("both", "", false);
    EXPECT_EQ(written(r, conn.c, HEADER_KIND_SERVER), request_all);
    EXPECT_EQ(written(s, conn.c, HEADER_KIND_CLIENT), response_all);
    EXPECT_EQ(filter.blocked(), 0);

    // Cookies sent: every line whose name starts with Cookie is judged.
    filter.configure("sent");
    EXPECT_EQ(written(r, conn.c, HEADER_KIND_SERVER),
              "GET / HTTP/1.1\r\nX-Cookie: c\r\nHost: h\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(filter.blocked("blocked: outgoing to h"), 3);
    EXPECT_EQ(written(s, conn.c, HEADER_KIND_CLIENT), response_all);
    EXPECT_EQ(filter.blocked("blocked: incoming"), 0);

    // Cookies received, by the domain they are set for; any spelling of the name.
    filter.configure("received", "bad");
    EXPECT_EQ(written(s, conn.c, HEADER_KIND_CLIENT),
              "HTTP/1.1 200 OK\r\nSet-Cookie: ok=1; domain=.ok.example\r\nConnection: close\r\n"
              "Proxy-Connection: close\r\n\r\n");
    EXPECT_EQ(filter.blocked("blocked: incoming from"), 1);
    EXPECT_EQ(written(r, conn.c, HEADER_KIND_SERVER), request_all);
    EXPECT_EQ(filter.blocked("blocked: outgoing"), 0);
    http_header_free(r);
    http_header_free(s);
}

TEST(HeaderWrite, SendToSocketAndDroppedClient) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    Connection conn;
    conn.c->client = new Socket(pair[0]);
    HEADER *h = header_new();
    h->type = HEADER_RESPONSE;
    h->code = 200;
    h->content_length = 0;
    h->flags |= HEADER_LENGTH;
    conn.c->flags |= CONN_CLIENT_DROPPED;
    header_send(h, conn.c, 0, HEADER_KIND_CLIENT);
    conn.c->flags &= ~CONN_CLIENT_DROPPED;
    header_send(h, conn.c, 0, HEADER_KIND_CLIENT);
    delete conn.c->client;
    conn.c->client = nullptr;
    std::string got = read_all(pair[1]);
    close(pair[1]);
    EXPECT_EQ(got, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\nProxy-Connection: close\r\n\r\n");
    http_header_free(h);
}

// What header_send puts on the socket is what the writer produces, for a
// short head and for one longer than the text's first allocation, to either
// side.
TEST(HeaderWrite, SendWritesTheWrittenHead) {
    std::string many;
    for (int i = 0; i < 60; i++) many += "X-Line-" + std::to_string(i) + ": " + std::string(40, 'a' + i % 26) + "\r\n";
    // To the client a response, to the server a request.
    const char *heads[] = {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n",
                           "GET http://origin/a HTTP/1.1\r\nHost: origin\r\n\r\n"};
    for (int direction = 0; direction < 2; direction++) {
        for (bool long_head : {false, true}) {
            std::string text = std::string(heads[direction]);
            if (long_head) text.insert(text.size() - 2, many);
            HEADER *h = direction == 1 ? http_header_parse_request(text.c_str()) : http_header_parse_response(text.c_str());
            ASSERT_NE(h, nullptr) << text;
            int pair[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
            Connection conn;
            Socket *sock = new Socket(pair[0]);
            (direction == 0 ? conn.c->client : conn.c->server) = sock;
            int kind = direction == 0 ? HEADER_KIND_CLIENT : HEADER_KIND_SERVER;
            std::string expected = written(h, conn.c, kind);
            header_send(h, conn.c, direction, kind);
            delete sock;
            conn.c->client = conn.c->server = nullptr;
            std::string got = read_all(pair[1]);
            close(pair[1]);
            EXPECT_GT(expected.size(), long_head ? 2500u : 20u);
            EXPECT_EQ(got, expected) << direction << " " << long_head;
            http_header_free(h);
        }
    }
}

// ---- variables and updaters --------------------------------------------

TEST(HeaderVariables, ExportedByLowerCaseName) {
    Connection conn;
    HEADER *h =
        http_header_parse_request("GET / HTTP/1.1\r\nUser-Agent: UA\r\nX-Two: 1\r\nx-two: 2\r\nHost: h\r\n\r\n");
    ASSERT_NE(h, nullptr);
    header_variables(conn.c, "CLIENT", h->headers);
    EXPECT_EQ(conn.c->variables["CLIENT[user-agent]"], "UA");
    EXPECT_EQ(conn.c->variables["CLIENT[x-two]"], "2");
    EXPECT_EQ(conn.c->variables["CLIENT[host]"], "h");
    EXPECT_EQ(conn.c->variables.size(), 3u);
    std::vector<HTTP_HEADER> long_name = {{1, std::string(2000, 'N'), "v"}};
    header_variables(conn.c, "SERVER", long_name);
    EXPECT_EQ(conn.c->variables["SERVER[" + std::string(1023, 'n') + "]"], "v");
    http_header_free(h);
}

TEST(HeaderUpdaters, ViaAndXCache) {
    Connection conn;
    conn.c->interface_ip = strdup("10.0.0.1");
    conn.c->port = 8080;
    conn.c->request = http_header_parse_request("GET http://h/ HTTP/1.1\r\n\r\n");
    via_header_update(conn.c);
    EXPECT_STREQ(conn.c->request->via, "10.0.0.1:8080 (Korvantel ntlm.RC2.0)");
    via_header_update(conn.c);
    EXPECT_STREQ(conn.c->request->via, "10.0.0.1:8080 (Korvantel ntlm.RC2.0), 10.0.0.1:8080 (Korvantel ntlm.RC2.0)");
    // Bounded, the oldest entries go and this proxy's own stays.
    const std::string own = "10.0.0.1:8080 (Korvantel ntlm.RC2.0)";
    std::string hops;
    for (int i = 0; i < 60; i++) hops += (i ? ", 1.1 hop" : "1.1 hop") + std::to_string(100 + i) + ".example";
    ASSERT_GT(hops.size(), 1100u);
    free(conn.c->request->via);
    conn.c->request->via = strdup(hops.c_str());
    via_header_update(conn.c);
    std::string via = conn.c->request->via;
    EXPECT_LE(via.size(), 1023u);
    EXPECT_EQ(via.substr(via.size() - own.size()), own);
    EXPECT_EQ(via.find("hop100"), std::string::npos);
    EXPECT_EQ(via.rfind("1.1 hop", 0), 0u);
    EXPECT_NE(via.find("1.1 hop159.example, " + own), std::string::npos);
    free(conn.c->request->via);
    conn.c->request->via = strdup(std::string(1100, 'v').c_str());
    via_header_update(conn.c);
    EXPECT_STREQ(conn.c->request->via, own.c_str());

    conn.c->response = http_header_parse_response("HTTP/1.1 200 OK\r\n\r\n");
    xcache_header_update(conn.c, 1);
    EXPECT_STREQ(conn.c->response->x_cache, "MISS from Korvantel ntlm.RC2.0");
    xcache_header_update(conn.c, 0);
    EXPECT_STREQ(conn.c->response->x_cache, "MISS from Korvantel ntlm.RC2.0, HIT from Korvantel ntlm.RC2.0");
}

TEST(HeaderUpdaters, ConditionalHeader) {
    HEADER *h = http_header_parse_request("GET http://h/ HTTP/1.1\r\nIf-Modified-Since: old\r\n\r\n");
    ASSERT_NE(h, nullptr);
    // Without a cache the stored time is unknown: the request keeps its own.
    ASSERT_EQ(cache_section, nullptr);
    CACHEMAP absent;  // never looked into without a cache
    conditional_header(h, &absent);
    EXPECT_STREQ(h->if_modified_since, "old");
    conditional_header(h, nullptr);
    EXPECT_STREQ(h->if_modified_since, "old");

    definition_use(file_read(cachetest::conf_dir + "section.xml"));
    nocache_init(0);
    CacheSection *cache = cachetest::cache_build(cachetest::cache_document({}, {}));
    CONNECTION_T *connection = connection_new();
    std::string head = cachetest::head_for(0);
    CACHEMAP *object = cache->cache_open(connection, "http://h/", head.c_str(), CACHE_CREATE);
    ASSERT_NE(object, nullptr);
    cache->lock_exclusive();
    object->stored = 1000000000;
    cache->unlock_exclusive();
    conditional_header(h, object);
    EXPECT_STREQ(h->if_modified_since, "Sun, 09 Sep 2001 01:46:40 GMT");
    // A stored time before the epoch is no time to ask about.
    cache->lock_exclusive();
    object->stored = -1;
    cache->unlock_exclusive();
    conditional_header(h, object);
    EXPECT_STREQ(h->if_modified_since, "Sun, 09 Sep 2001 01:46:40 GMT");
    cache->cache_close(object, true);
    delete cache;
    connection_free(connection);
    http_header_free(h);
}

// ---- header_get over socket pairs ----------------------------------------

// A peer that sends pieces with pauses between them, then closes or stays
// open until the test ends.
struct Script {
    std::vector<std::string> pieces;
    int pause_ms = 0;
    bool close_after = false;
};

class HeaderGet : public ::testing::Test {
protected:
    int pair[2] = {-1, -1};
    std::thread peer;
    Connection conn;

    void start(const Script &script) {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        conn.c->client = new Socket(pair[0]);
        int fd = pair[1];
        peer = std::thread([fd, script]() {
            for (const std::string &piece : script.pieces) {
                if (send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) return;
                if (script.pause_ms) std::this_thread::sleep_for(std::chrono::milliseconds(script.pause_ms));
            }
            if (script.close_after) shutdown(fd, SHUT_WR);
        });
    }
    void TearDown() override {
        if (peer.joinable()) peer.join();
        if (pair[1] >= 0) close(pair[1]);
    }
};

TEST_F(HeaderGet, Table) {
    std::string big_cookie = "Cookie: " + std::string(20000, 'c') + "\r\n";
    std::string too_big;
    for (int i = 0; i < 5; i++)
        too_big += "X-" + std::to_string(i) + ": " + std::string(HEADER_MAX_LENGTH / 4, 'x') + "\r\n";
    struct Case {
        const char *name;
        Script script;
        int status;
        std::string expect;
    } cases[] = {
        {"one write",
         {{"GET / HTTP/1.1\r\nHost: h\r\n\r\n"}, 0, false},
         HEADER_GET_OK,
         "GET / HTTP/1.1\r\nHost: h\r\n\r\n"},
        {"split inside lines",
         {{"GE", "T / HTTP/1.1\r", "\nHo", "st: h\r\n", "\r", "\n"}, 30, false},
         HEADER_GET_OK,
         "GET / HTTP/1.1\r\nHost: h\r\n\r\n"},
        {"empty lines first", {{"\r\n\n\r\n", "GET / HTTP/1.0\n\n"}, 20, false}, HEADER_GET_OK, "GET / HTTP/1.0\n\r\n"},
        {"large cookie",
         {{"GET / HTTP/1.1\r\n" + big_cookie + "\r\n"}, 0, false},
         HEADER_GET_OK,
         "GET / HTTP/1.1\r\n" + big_cookie + "\r\n"},
        {"half then close",
         {{"GET / HTTP/1.1\r\nHost: h\r\nX-Par"}, 0, true},
         HEADER_GET_PARTIAL,
         "GET / HTTP/1.1\r\nHost: h\r\n"},
        {"half then silence",
         {{"GET / HTTP/1.1\r\nHost: h\r\n"}, 0, false},
         HEADER_GET_PARTIAL,
         "GET / HTTP/1.1\r\nHost: h\r\n"},
        {"slow drip past the time-out",
         {{"GET / HTTP/1.1\r\n", "X", "-", "S", "l", "o", "w", ":", " ", "1", "2", "3", "4", "5", "6"}, 150, false},
         HEADER_GET_PARTIAL,
         "GET / HTTP/1.1\r\n"},
        {"silence", {{}, 0, false}, HEADER_GET_NONE, ""},
        {"close at once", {{}, 0, true}, HEADER_GET_NONE, ""},
        {"only empty lines then close", {{"\r\n\r\n"}, 0, true}, HEADER_GET_NONE, ""},
        {"too large", {{"GET / HTTP/1.1\r\n" + too_big + "\r\n"}, 0, false}, HEADER_GET_TOO_LARGE, ""},
        {"too large, never ending line",
         {{"GET / HTTP/1.1\r\nX: " + std::string(HEADER_MAX_LENGTH, 'y')}, 0, false},
         HEADER_GET_TOO_LARGE,
         ""},
        {"first line too long",
         {{"GET /" + std::string(HEADER_MAX_LENGTH, 'a') + " HTTP/1.1\r\n\r\n"}, 0, false},
         HEADER_GET_LINE_TOO_LONG,
         ""},
        {"NUL byte", {{std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 27)}, 0, false}, HEADER_GET_BAD, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start(c.script);
        int status = -1;
        char *head = header_get(conn.c, 0, 1, &status);
        EXPECT_EQ(status, c.status);
        if (c.expect.empty()) {
            EXPECT_EQ(head, nullptr);
        } else {
            ASSERT_NE(head, nullptr);
            EXPECT_EQ(std::string(head), c.expect);
        }
        free(head);
        TearDown();
        delete conn.c->client;
        conn.c->client = nullptr;
        pair[0] = pair[1] = -1;
    }
}

TEST_F(HeaderGet, PipelinedHeadsStayBuffered) {
    start({{"GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\nA: b\r\n\r\nPARTIAL"}, 0, false});
    peer.join();
    int status = -1;
    char *first = header_get(conn.c, 0, 1, &status);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first, "GET /1 HTTP/1.1\r\n\r\n");
    free(first);
    // Already buffered: no wait needed even with no time at all.
    char *second = header_get(conn.c, 0, 0, &status);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(status, HEADER_GET_OK);
    EXPECT_STREQ(second, "GET /2 HTTP/1.1\r\nA: b\r\n\r\n");
    free(second);
    EXPECT_EQ(std::string(conn.c->client->in, conn.c->client->in_length), "PARTIAL");
}

TEST_F(HeaderGet, ClosedServerDroppedWhileReadingClient) {
    int server_pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, server_pair), 0);
    conn.c->server = new Socket(server_pair[0]);
    close(server_pair[1]);
    start({{"GET / HTTP/1.1\r\n", "\r\n"}, 200, false});
    int status = -1;
    char *head = header_get(conn.c, 0, 1, &status);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(status, HEADER_GET_OK);
    EXPECT_EQ(conn.c->server, nullptr);
    free(head);
}

TEST_F(HeaderGet, ClientInputKeptWhileReadingServer) {
    int server_pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, server_pair), 0);
    conn.c->server = new Socket(server_pair[0]);
    start({{"GET /next HTTP/1.1\r\n\r\n"}, 0, false});
    peer.join();
    std::thread server([fd = server_pair[1]]() {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        send(fd, reply, sizeof reply - 1, MSG_NOSIGNAL);
    });
    int status = -1;
    char *head = header_get(conn.c, 1, 1, &status);
    server.join();
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(status, HEADER_GET_OK);
    EXPECT_STREQ(head, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(std::string(conn.c->client->in, conn.c->client->in_length), "GET /next HTTP/1.1\r\n\r\n");
    free(head);
    close(server_pair[1]);
}

TEST_F(HeaderGet, ClientGoneEndsServerWait) {
    int server_pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, server_pair), 0);
    conn.c->server = new Socket(server_pair[0]);
    start({{}, 0, true});
    int status = -1;
    char *head = header_get(conn.c, 1, 1, &status);
    EXPECT_EQ(head, nullptr);
    EXPECT_EQ(status, HEADER_GET_NONE);
    EXPECT_NE(conn.c->server, nullptr);
    close(server_pair[1]);
}

TEST(HeaderGetArguments, MissingSockets) {
    Connection conn;
    int status = -1;
    EXPECT_EQ(header_get(nullptr, 0, 1, &status), nullptr);
    EXPECT_EQ(header_get(conn.c, 0, 1, &status), nullptr);
    EXPECT_EQ(status, HEADER_GET_NONE);
    EXPECT_EQ(header_get(conn.c, 1, 1, nullptr), nullptr);
}

}  // namespace
