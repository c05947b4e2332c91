// Processing stages, keep-alive decisions, the upstream connection start
// (direct, pooled, HTTP parent, SOCKS, CONNECT parent, TLS), parent-proxy
// authentication, CONNECT tunnels and the internal fetch. Upstream kinds are
// exercised against real peers on loopback: local origin servers, squid as
// parent (plain, Basic, NTLM), dante for SOCKS and openssl s_server for TLS;
// a test skips when its peer program is not installed.
#include "protocol.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base64.h"
#include "clock.h"
#include "config_fixture.h"
#include "connect.h"
#include "connection.h"
#include "fetch.h"
#include "filebuf.h"
#include "general.h"
#include "global.h"
#include "header.h"
#include "log.h"
#include "misc.h"
#include "origin_fixture.h"
#include "processors.h"
#include "proto_ftp.h"
#include "proto_http.h"
#include "serverpool.h"
#include "socket.h"
#include "ssl.h"
#include "urlcommand.h"

using namespace origintest;

namespace {

// ---- helpers ------------------------------------------------------------------

HEADER *request_of(const char *text) {
    HEADER *h = http_header_parse_request(text);
    EXPECT_NE(h, nullptr) << text;
    return h;
}

HEADER *response_of(const char *text) {
    HEADER *h = http_header_parse_response(text);
    EXPECT_NE(h, nullptr) << text;
    return h;
}

long long now_ms() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// Reads from fd until the text holds "\r\n\r\n" plus body bytes, the peer
// closes, or 5 seconds pass.
std::string read_head(int fd, size_t body = 0) {
    std::string text;
    long long deadline = now_ms() + 5000;
    for (int rounds = 0; rounds < 10000; rounds++) {
        size_t end = text.find("\r\n\r\n");
        if (end != std::string::npos && text.size() >= end + 4 + body) break;
        long long left = deadline - now_ms();
        if (left <= 0) break;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, (int)left) <= 0) break;
        char buffer[4096];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, (size_t)n);
    }
    return text;
}

// Everything fd delivers until it closes or 5 seconds pass.
std::string read_all(int fd) {
    std::string text;
    long long deadline = now_ms() + 5000;
    for (int rounds = 0; rounds < 10000; rounds++) {
        long long left = deadline - now_ms();
        if (left <= 0) break;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, (int)left) <= 0) break;
        char buffer[4096];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, (size_t)n);
    }
    return text;
}

int count_of(const std::string &text, const std::string &needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}

std::string base64_decode(const std::string &text) {
    std::vector<char> out(text.size() + 4);
    int n = from64tobits(out.data(), text.c_str(), out.size());
    return n < 0 ? std::string() : std::string(out.data(), (size_t)n);
}

std::string base64_encode(const std::string &bytes) {
    std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
    to64frombits(out.data(), (const unsigned char *)bytes.data(), bytes.size());
    return std::string((const char *)out.data());
}

int tcp_connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr *)&address, sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool wait_port(int port, int tenths = 100) {
    for (int i = 0; i < tenths; i++) {
        int fd = tcp_connect(port);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        usleep(100000);
    }
    return false;
}

// A program started for a test and stopped at the end of it.
class Daemon {
public:
    pid_t pid = -1;
    explicit Daemon(const std::vector<std::string> &argv) {
        pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            std::vector<char *> args;
            for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
    }
    ~Daemon() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        for (int i = 0; i < 100; i++) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) return;
            usleep(50000);
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

std::string temp_directory() {
    char directory[] = "/tmp/korvantel-upstreamXXXXXX";
    if (!mkdtemp(directory)) return "";
    chmod(directory, 0777);  // squid drops its privileges
    return directory;
}

void remove_directory(const std::string &directory) {
    if (directory.empty()) return;
    std::string command = "rm -rf '" + directory + "'";
    if (system(command.c_str()) != 0) ADD_FAILURE() << command;
}

void write_file(const std::string &path, const std::string &text) {
    FILE *file = fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr) << path;
    fputs(text.c_str(), file);
    fclose(file);
    chmod(path.c_str(), 0644);
}

// Squid as a parent proxy on loopback. auth: "" none, "basic" (user:pass)
// or "ntlm" (any credentials).
class Squid {
public:
    int port = 0;
    std::string directory;
    Daemon *daemon = nullptr;

    explicit Squid(const std::string &auth) {
        if (access("/usr/sbin/squid", X_OK) != 0) return;
        directory = temp_directory();
        port = free_port();
        std::string conf = "http_port 127.0.0.1:" + std::to_string(port) + "\n" + "pid_filename " + directory +
                           "/squid.pid\ncache_log " + directory + "/cache.log\naccess_log " + directory +
                           "/access.log\ncache deny all\ncache_mem 8 MB\nshutdown_lifetime 0 seconds\n";
        if (auth == "basic") {
            // "pass" under the Apache MD5 scheme, salt "salt".
            write_file(directory + "/passwd", "user:$apr1$salt$PpWzcWfv9ciAa7y7Qlj7F0\n");
            conf += "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + directory + "/passwd\n" +
                    "auth_param basic children 1\nacl authed proxy_auth REQUIRED\n" +
                    "http_access allow localhost authed\n";
        } else if (auth == "ntlm") {
            conf +=
                "auth_param ntlm program /usr/lib/squid/ntlm_fake_auth\nauth_param ntlm children 1\n"
                "acl authed proxy_auth REQUIRED\nhttp_access allow localhost authed\n";
        } else {
            conf += "http_access allow localhost\n";
        }
        conf += "http_access deny all\n";
        write_file(directory + "/squid.conf", conf);
        // A service name of its own keeps it apart from any other squid.
        daemon =
            new Daemon({"/usr/sbin/squid", "-N", "-n", "kv" + std::to_string(port), "-f", directory + "/squid.conf"});
        if (!wait_port(port)) port = 0;
    }
    ~Squid() {
        delete daemon;
        remove_directory(directory);
    }
    bool ready() const { return port > 0; }
};

// Dante as a SOCKS4/SOCKS5 server on loopback without authentication.
class Dante {
public:
    int port = 0;
    std::string directory;
    Daemon *daemon = nullptr;

    Dante() {
        if (access("/usr/sbin/danted", X_OK) != 0) return;
        directory = temp_directory();
        port = free_port();
        write_file(directory + "/danted.conf", "logoutput: " + directory +
                                                   "/danted.log\ninternal: 127.0.0.1 port = " + std::to_string(port) +
                                                   "\nexternal: 127.0.0.1\nsocksmethod: none\nclientmethod: none\n"
                                                   "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                                   "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n");
        daemon = new Daemon(
            {"/usr/sbin/danted", "-f", directory + "/danted.conf", "-N", "1", "-p", directory + "/danted.pid"});
        if (!wait_port(port)) port = 0;
    }
    ~Dante() {
        delete daemon;
        remove_directory(directory);
    }
    bool ready() const { return port > 0; }
};

// openssl s_server answering every request with its status page.
class TlsServer {
public:
    int port = 0;
    std::string directory;
    Daemon *daemon = nullptr;

    // The server's certificate is for localhost and 127.0.0.1, from a CA of
    // its own (ca_file()).
    TlsServer() {
        if (access("/usr/bin/openssl", X_OK) != 0) return;
        directory = temp_directory();
        std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -subj '/CN=Test CA' -days 1 -keyout '" +
                              directory + "/ca.key' -out '" + ca_file() +
                              "' >/dev/null 2>&1 && openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost "
                              "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -CA '" +
                              ca_file() + "' -CAkey '" + directory + "/ca.key' -days 1 -keyout '" + directory +
                              "/key.pem' -out '" + directory + "/cert.pem' >/dev/null 2>&1";
        if (system(command.c_str()) != 0) return;
        port = free_port();
        daemon = new Daemon({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                             directory + "/cert.pem", "-key", directory + "/key.pem", "-www", "-quiet"});
        if (!wait_port(port)) port = 0;
    }
    ~TlsServer() {
        delete daemon;
        remove_directory(directory);
    }
    bool ready() const { return port > 0; }
    std::string ca_file() const { return directory + "/ca.pem"; }
};

// A connection whose client is one end of a socketpair (the test holds the
// other end), with a program-wide record holding a server pool.
class ProtocolTest : public ::testing::Test {
protected:
    CONNECTION_T *c = nullptr;
    int client_peer = -1;
    GLOBAL_T *saved_global = nullptr;
    GLOBAL_T local_global;

    void SetUp() override {
        saved_global = global;
        memset((void *)&local_global, 0, sizeof local_global);
        local_global.serverpool = new ServerPool();
        global = &local_global;
        log_ring = logbuffer_new(1000);
        c = connection_new();
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        c->client = new Socket(fds[0]);
        client_peer = fds[1];
    }
    void TearDown() override {
        delete c->server;
        delete c->client;
        http_header_free(c->request);
        http_header_free(c->response);
        delete c->request_body;
        url_command_free(c->url_commands);
        connection_free(c);
        if (client_peer >= 0) close(client_peer);
        delete local_global.serverpool;
        global = saved_global;
        logbuffer_clear(log_ring);
        free(log_ring);
        log_ring = nullptr;
    }
    int log_count(const std::string &text) {
        int n = 0;
        for (LOGNODE *node = log_ring->newest; node; node = node->older)
            if (strstr(node->line, text.c_str())) n++;
        return n;
    }
    // A server side over a socketpair; returns the test's end.
    int server_pair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return -1;
        c->server = new Socket(fds[0]);
        return fds[1];
    }
    void request(const char *text) {
        http_header_free(c->request);
        c->request = request_of(text);
    }
    void response(const char *text) {
        http_header_free(c->response);
        c->response = response_of(text);
    }
    // Sends the request as the HTTP exchange does and reads the answer head.
    std::string exchange() { return exchange_within(10); }
    std::string exchange_within(int timeout) {
        int kind = c->forward_type == FORWARD_HTTP ? HEADER_KIND_PARENT : HEADER_KIND_SERVER;
        header_send(c->request, c, 1, kind);
        char *text = header_get_reconnect(c, timeout);
        std::string head = text ? text : "";
        free(text);
        return head;
    }
};

// ---- keep-alive decisions -----------------------------------------------------

TEST_F(ProtocolTest, ClientKeepAlive) {
    struct Case {
        const char *head;
        int keep;
    } cases[] = {
        {"GET http://o/ HTTP/1.1\r\n\r\n", 1},
        {"GET http://o/ HTTP/1.0\r\n\r\n", 0},
        {"GET http://o/ HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 1},
        {"GET http://o/ HTTP/1.0\r\nProxy-Connection: keep-alive\r\n\r\n", 1},
        {"GET http://o/ HTTP/1.1\r\nConnection: close\r\n\r\n", 0},
        {"GET http://o/ HTTP/1.1\r\nConnection: close\r\nProxy-Connection: keep-alive\r\n\r\n", 0},
        {"GET http://o/ HTTP/1.1\r\nConnection: keep-alive\r\nProxy-Connection: close\r\n\r\n", 0},
        {"CONNECT o:443 HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", 0},
    };
    for (const Case &k : cases) {
        request(k.head);
        c->keepalive_client = 7;
        keepalive_check_client(c);
        EXPECT_EQ(c->keepalive_client, k.keep) << k.head;
    }
}

TEST_F(ProtocolTest, ServerKeepAlive) {
    struct Case {
        const char *head;
        int server;
        int client;  // the client's keep-alive after the decision (was 1)
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n", 1, 1},
        {"HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n", 0, 1},
        {"HTTP/1.0 200 OK\r\nContent-Length: 1\r\nConnection: keep-alive\r\n\r\n", 1, 1},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: close\r\n\r\n", 0, 1},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: close\r\nProxy-Connection: keep-alive\r\n\r\n", 1, 1},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 1, 1},
        {"HTTP/1.1 200 OK\r\n\r\n", 0, 0},
        {"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n", 0, 0},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 1\r\n\r\n", 0, 0},
    };
    for (const Case &k : cases) {
        response(k.head);
        c->keepalive_client = 1;
        keepalive_check_server(c);
        EXPECT_EQ(c->keepalive_server, k.server) << k.head;
        EXPECT_EQ(c->keepalive_client, k.client) << k.head;
    }
}

TEST_F(ProtocolTest, AcceptsEncodedContent) {
    struct Case {
        const char *head;
        unsigned flags;
        int accepts;
    } cases[] = {
        {"GET http://o/ HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n", 0, 1},
        {"GET http://o/ HTTP/1.1\r\nAccept-Encoding: br, DEFLATE\r\n\r\n", 0, 1},
        {"GET http://o/ HTTP/1.1\r\nAccept-Encoding: br\r\n\r\n", 0, 0},
        {"GET http://o/ HTTP/1.1\r\n\r\n", 0, 0},
        {"GET http://o/ HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n", CONN_ENCODED, 0},
    };
    for (const Case &k : cases) {
        request(k.head);
        c->flags = k.flags;
        EXPECT_EQ(accepts_encoded_content(c), k.accepts) << k.head;
    }
}

// ---- buffering ----------------------------------------------------------------

struct BufferCase {
    const char *what;
    const char *request;
    const char *response;
    unsigned flags;
    const char *command;  // URL command label or null
    bool htmlstream;
    int buffered;
};

void run_buffer_cases(ProtocolTest *test, CONNECTION_T *c, const std::vector<BufferCase> &cases,
                      const std::function<void(const char *, const char *)> &set) {
    for (const BufferCase &k : cases) {
        set(k.request, k.response);
        c->flags = k.flags;
        url_command_free(c->url_commands);
        c->url_commands = nullptr;
        if (k.command) {
            char text[128];
            snprintf(text, sizeof text, "%s", k.command);
            c->url_commands = url_command_parse(text);
        }
        c->htmlstream = k.htmlstream ? reinterpret_cast<HTMLStream *>(test) : nullptr;
        EXPECT_EQ(buffer_check(c), k.buffered) << k.what;
        c->htmlstream = nullptr;
    }
}

TEST_F(ProtocolTest, BufferDecisionsWithoutGeneralRules) {
    // Without a rule the download buffer is 0 bytes: any announced length
    // goes unbuffered unless the "process" command is given.
    std::vector<BufferCase> cases = {
        {"length over the buffer", "GET http://o/ HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n",
         CONN_PROCESSING, "xx--raw.", false, 0},
        {"length over the buffer, process", "GET http://o/ HTTP/1.1\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", CONN_PROCESSING, "xx--process.", false, 0},
        {"chunked to HTTP/1.0", "GET http://o/ HTTP/1.0\r\n\r\n",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", CONN_PROCESSING, nullptr, false, 1},
        {"chunked to HTTP/1.1", "GET http://o/ HTTP/1.1\r\n\r\n",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", CONN_PROCESSING, nullptr, false, 0},
        {"encoded, client cannot decode", "GET http://o/ HTTP/1.1\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", CONN_PROCESSING, nullptr,
         false, 1},
        {"encoded, client decodes", "GET http://o/ HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", CONN_PROCESSING, nullptr,
         false, 0},
        {"encoded, HTML stream attached", "GET http://o/ HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", CONN_PROCESSING, nullptr,
         true, 1},
        {"raw command", "GET http://o/ HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
         CONN_PROCESSING, "xx--raw.", false, 1},
        {"prefetch, plain", "GET http://o/ HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
         CONN_PREFETCH, nullptr, true, 0},
        {"prefetch, encoded with stream", "GET http://o/ HTTP/1.1\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", CONN_PREFETCH, nullptr,
         true, 1},
        {"prefetch, encoded without stream", "GET http://o/ HTTP/1.1\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", CONN_PREFETCH, nullptr,
         false, 0},
    };
    run_buffer_cases(this, c, cases, [this](const char *q, const char *r) {
        request(q);
        response(r);
    });
}

TEST_F(ProtocolTest, NoBufferingClearsTheProcessingFlag) {
    request("GET http://o/ HTTP/1.1\r\n\r\n");
    response("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    c->flags = CONN_PROCESSING;
    EXPECT_EQ(buffer_check(c), 0);
    EXPECT_FALSE(c->flags & CONN_PROCESSING);
}

int buffcheck_yes(CONNECTION_T *, Filebuf *) { return 1; }

TEST_F(ProtocolTest, BufferCheckProcessorAsksForBuffering) {
    request("GET http://o/ HTTP/1.1\r\n\r\n");
    response("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    ASSERT_EQ(processors.Add(buffcheck_yes, PROCESSOR_BUFFCHECK), 1);
    EXPECT_EQ(buffer_check(c), 1);
    processors.Remove(buffcheck_yes);
}

// Compression for the client follows the general rule.
TEST_F(ProtocolTest, CompressionForTheClient) {
    definition_use(file_read(std::string(KORVANTEL_SOURCE_DIR) + "/conf/section.xml"));
    GeneralSection *section = static_cast<GeneralSection *>(general_construct());
    TiXmlDocument doc;
    doc.Parse(
        "<?xml version=\"1.0\"?><korvantel><general><hostname>p</hostname><tempdir>/tmp</tempdir>"
        "<linelength>0</linelength><poolsize>4</poolsize><pooltimeout>30</pooltimeout><rule><enabled>true</enabled>"
        "<comment/><profiles/><ctimeout>5</ctimeout><timeout>5</timeout><keeptimeout>5</keeptimeout>"
        "<maxdbuffer>1M</maxdbuffer><maxubuffer>1K</maxubuffer><bufferwait>0</bufferwait><cportrange/>"
        "<encodemime>^text/</encodemime><compressout>true</compressout><compressin>false</compressin>"
        "<xforwardedfor>false</xforwardedfor><via>false</via><tlsverify>true</tlsverify></rule>"
        "</general></korvantel>");
    ASSERT_FALSE(doc.Error());
    section->load(&doc, 1);
    std::vector<BufferCase> cases = {
        {"text/html to a gzip client", "GET http://o/ HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 10\r\n\r\n", CONN_PROCESSING, nullptr, false,
         1},
        {"already encoded", "GET http://o/ HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: gzip\r\nContent-Length: 10\r\n\r\n",
         CONN_PROCESSING, nullptr, false, 0},
        {"image", "GET http://o/ HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 10\r\n\r\n", CONN_PROCESSING, nullptr, false,
         0},
        {"client without Accept-Encoding", "GET http://o/ HTTP/1.1\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 10\r\n\r\n", CONN_PROCESSING, nullptr, false,
         0},
        {"over the download buffer", "GET http://o/ HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 2000000\r\n\r\n", CONN_PROCESSING, nullptr,
         false, 0},
    };
    run_buffer_cases(this, c, cases, [this](const char *q, const char *r) {
        request(q);
        response(r);
    });
    delete section;
}

// ---- transfer allowance ----------------------------------------------------------

TEST_F(ProtocolTest, TransferLimitCheck) {
    struct Case {
        const char *response;
        unsigned limit;
        int passes;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 101\r\n\r\n", CONNECTION_NO_LIMIT, 1},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n", CONNECTION_NO_LIMIT, 1},
        {"HTTP/1.1 200 OK\r\nContent-Length: 101\r\n\r\n", 100, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", 100, 1},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 0, 1},
    };
    for (const Case &k : cases) {
        response(k.response);
        c->transfer_limit = k.limit;
        EXPECT_EQ(transfer_limit_check(c), k.passes) << k.response << " limit " << k.limit;
    }
    EXPECT_EQ(log_count("limits: transfer would exceed transfer limit"), 1);
}

TEST_F(ProtocolTest, TransferLimitCharge) {
    c->transfer_limit = CONNECTION_NO_LIMIT;
    for (int i = 0; i < 3; i++) EXPECT_EQ(transfer_limit_charge(c, 0x7FFFFFFF), 0);
    EXPECT_EQ(c->transfer_limit, CONNECTION_NO_LIMIT);
    EXPECT_FALSE(c->flags & CONN_FAILED);

    c->transfer_limit = 100;
    EXPECT_EQ(transfer_limit_charge(c, 60), 0);
    EXPECT_EQ(c->transfer_limit, 40u);
    EXPECT_EQ(transfer_limit_charge(c, 40), 0);  // exactly what remains passes
    EXPECT_EQ(c->transfer_limit, 0u);
    EXPECT_FALSE(c->flags & CONN_FAILED);
    EXPECT_EQ(transfer_limit_charge(c, 0), 0);
    EXPECT_EQ(transfer_limit_charge(c, 1), -1);
    EXPECT_TRUE(c->flags & CONN_FAILED);

    c->flags = 0;
    c->transfer_limit = 10;
    EXPECT_EQ(transfer_limit_charge(c, 11), -1);
    EXPECT_EQ(c->transfer_limit, 0u);
    EXPECT_TRUE(c->flags & CONN_FAILED);
}

// ---- protocol registry -----------------------------------------------------------

int handler_a(CONNECTION_T *) { return 11; }
int handler_b(CONNECTION_T *) { return 22; }

TEST(Protocols, AddRemoveExecute) {
    Protocols registry;
    EXPECT_EQ(registry.Execute("http", nullptr), -1);
    EXPECT_EQ(registry.Add(handler_a, "http"), 1);
    EXPECT_EQ(registry.Add(handler_a, "gopher"), 0);  // same handler, other name
    EXPECT_EQ(registry.Add(handler_b, "gopher"), 1);
    EXPECT_EQ(registry.Execute("http", nullptr), 11);
    EXPECT_EQ(registry.Execute("HTTP", nullptr), -1);
    EXPECT_EQ(registry.Execute("htt", nullptr), -1);
    EXPECT_EQ(registry.Execute("https", nullptr), -1);
    EXPECT_EQ(registry.Execute("gopher", nullptr), 22);
    EXPECT_EQ(registry.Remove(handler_a), 1);
    EXPECT_EQ(registry.Remove(handler_a), 0);
    EXPECT_EQ(registry.Execute("http", nullptr), -1);
    EXPECT_EQ(registry.Add(handler_a, "http"), 1);
}

// ---- processing stages -------------------------------------------------------------

int auth_answers(CONNECTION_T *connection, Filebuf *body) {
    connection->response = http_header_parse_response("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n");
    body->Resize(0);
    body->Add("denied", 6);
    return 1;
}

int auth_names_user(CONNECTION_T *connection, Filebuf *) {
    connection->user_name = strdup("alice");
    return 0;
}

TEST_F(ProtocolTest, ProcessorAnswerIsSentWithItsLength) {
    request("GET http://o/ HTTP/1.1\r\n\r\n");
    ASSERT_EQ(processors.Add(auth_answers, PROCESSOR_AUTH), 1);
    Filebuf body;
    c->keepalive_client = 1;
    EXPECT_FALSE(process_request(c, &body));
    processors.Remove(auth_answers);
    EXPECT_EQ(c->response, nullptr);
    delete c->client;
    c->client = nullptr;
    std::string sent = read_all(client_peer);
    EXPECT_EQ(sent.compare(0, 13, "HTTP/1.1 407 "), 0) << sent;
    EXPECT_EQ(header_value(sent, "Content-Length"), "6");
    EXPECT_EQ(sent.substr(sent.size() - 6), "denied");
    EXPECT_EQ(c->keepalive_client, 1);
}

TEST_F(ProtocolTest, AnswerBeforeAStreamedBodyEndsKeepAlive) {
    request("POST http://o/ HTTP/1.1\r\nContent-Length: 100000\r\n\r\n");
    c->flags |= CONN_STREAM_BODY;
    c->body_unread = true;
    ASSERT_EQ(processors.Add(auth_answers, PROCESSOR_AUTH), 1);
    Filebuf body;
    c->keepalive_client = 1;
    EXPECT_FALSE(process_request(c, &body));
    processors.Remove(auth_answers);
    c->body_unread = false;
    EXPECT_EQ(c->keepalive_client, 0);
    delete c->client;
    c->client = nullptr;
    EXPECT_EQ(header_value(read_all(client_peer), "Connection"), "close");
}

TEST_F(ProtocolTest, HeadAnswerCarriesNoPage) {
    request("HEAD http://o/ HTTP/1.1\r\n\r\n");
    c->flags |= CONN_HEAD;
    ASSERT_EQ(processors.Add(auth_answers, PROCESSOR_AUTH), 1);
    Filebuf body;
    EXPECT_FALSE(process_request(c, &body));
    processors.Remove(auth_answers);
    delete c->client;
    c->client = nullptr;
    std::string sent = read_all(client_peer);
    EXPECT_EQ(header_value(sent, "Content-Length"), "6");
    EXPECT_EQ(sent.find("denied"), std::string::npos);
}

TEST_F(ProtocolTest, RequestGoesOnWithBodyLengthAndUser) {
    request("POST http://o/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
    ASSERT_EQ(processors.Add(auth_names_user, PROCESSOR_AUTH), 1);
    Filebuf body;
    body.Add("hello", 5);
    EXPECT_TRUE(process_request(c, &body));
    processors.Remove(auth_names_user);
    EXPECT_EQ(c->request->chunked, 0);
    EXPECT_TRUE(c->request->flags & HEADER_LENGTH);
    EXPECT_EQ(c->request->content_length, 5u);
    EXPECT_EQ(c->log.username, "alice");
    EXPECT_EQ(c->variables["USERNAME"], "alice");
    free(c->user_name);
    c->user_name = nullptr;
}

int respcheck_blocks(CONNECTION_T *, Filebuf *) { return 1; }

TEST_F(ProtocolTest, ResponseCheckBlocks) {
    Filebuf body;
    EXPECT_EQ(process_response(c, &body), 1);
    ASSERT_EQ(processors.Add(respcheck_blocks, PROCESSOR_RESPCHECK), 1);
    EXPECT_EQ(process_response(c, &body), 0);
    processors.Remove(respcheck_blocks);
    EXPECT_STREQ(c->log.cachecode(), "TCP_DENIED");
}

// ---- NTLM messages -------------------------------------------------------------------

std::string le16(unsigned v) { return std::string{(char)(v & 0xff), (char)(v >> 8)}; }
std::string le32(unsigned v) { return le16(v & 0xffff) + le16(v >> 16); }

// A type-2 challenge: fixed part of 48 bytes, then the domain in UTF-16.
std::string challenge_bytes(const std::string &domain, unsigned offset = 48, int extra_length = 0, unsigned type = 2) {
    std::string unicode;
    for (char ch : domain) unicode += std::string{ch, '\0'};
    std::string m = std::string("NTLMSSP\0", 8) + le32(type);
    unsigned length = (unsigned)unicode.size() + (unsigned)extra_length;
    m += le16(length) + le16(length) + le32(offset);
    m += le32(0x00008201);
    m += "\x01\x23\x45\x67\x89\xab\xcd\xef";
    m += std::string(8, '\0');
    m += std::string(8, '\0');
    return m + unicode;
}

TEST(NtlmMessages, NegotiateMessage) {
    char *message = ntlm_negotiate_message("alice", "EXAMPLE");
    ASSERT_NE(message, nullptr);
    std::string raw = base64_decode(message);
    free(message);
    ASSERT_GE(raw.size(), 32u);
    EXPECT_EQ(raw.compare(0, 8, std::string("NTLMSSP\0", 8)), 0);
    EXPECT_EQ(raw[8], 1);
    EXPECT_NE(raw.find("EXAMPLE"), std::string::npos);
}

TEST(NtlmMessages, AuthenticateMessageAnswersAChallenge) {
    std::string challenge = base64_encode(challenge_bytes("EXAMPLE"));
    char *message = ntlm_authenticate_message(challenge.c_str(), "alice", "secret");
    ASSERT_NE(message, nullptr);
    std::string raw = base64_decode(message);
    free(message);
    ASSERT_GE(raw.size(), 64u);
    EXPECT_EQ(raw.compare(0, 8, std::string("NTLMSSP\0", 8)), 0);
    EXPECT_EQ(raw[8], 3);
    std::string user_utf16 = std::string("a\0l\0i\0c\0e\0", 10);
    EXPECT_TRUE(raw.find("alice") != std::string::npos || raw.find(user_utf16) != std::string::npos);
}

TEST(NtlmMessages, MalformedChallengesAreRefused) {
    std::string good = challenge_bytes("EXAMPLE");
    struct Case {
        const char *what;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"not base64", "!!!!"},
        {"shorter than its structure", base64_encode(good.substr(0, 40))},
        {"signature", base64_encode("NTLMSSQ" + good.substr(7))},
        {"type 3", base64_encode(challenge_bytes("EXAMPLE", 48, 0, 3))},
        {"longer than the message buffer", base64_encode(good + std::string(2000, 'x'))},
    };
    for (const Case &k : cases)
        EXPECT_EQ(ntlm_authenticate_message(k.text.c_str(), "alice", "secret"), nullptr) << k.what;
    EXPECT_EQ(ntlm_authenticate_message(nullptr, "alice", "secret"), nullptr);
}

// A domain field pointing outside the challenge is never read: the answer
// names no domain instead of bytes from beyond the message.
TEST(NtlmMessages, DomainOutsideTheChallengeIsIgnored) {
    struct Case {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"length past the end", challenge_bytes("EXAMPLE", 48, 2)},
        {"offset past the end", challenge_bytes("EXAMPLE", 4000)},
        {"offset wraps", challenge_bytes("EXAMPLE", 0xFFFFFFF0u)},
        {"offset as squid's fake helper sends it", challenge_bytes("EXAMPLE", 0xAAAAAAAEu)},
    };
    for (const Case &k : cases) {
        std::string text = base64_encode(k.bytes);
        char *message = ntlm_authenticate_message(text.c_str(), "alice", "secret");
        ASSERT_NE(message, nullptr) << k.what;
        std::string raw = base64_decode(message);
        free(message);
        ASSERT_GE(raw.size(), 36u) << k.what;
        EXPECT_EQ(raw[8], 3) << k.what;
        // uDomain header of the answer: length 0.
        EXPECT_EQ(raw[28], 0) << k.what;
        EXPECT_EQ(raw[29], 0) << k.what;
    }
}

// ---- parent-proxy authentication over a scripted parent --------------------------------

TEST_F(ProtocolTest, BasicAnswerCarriesTheRuleCredentials) {
    request("GET http://origin/x HTTP/1.1\r\n\r\n");
    response(
        "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
        "Content-Length: 3\r\n\r\n");
    upstream_set(c, FORWARD_HTTP, "127.0.0.1", 3128, "user", "pass", nullptr);
    int parent = server_pair();
    write_all(parent, "abc");  // the 407's body, to be dropped
    EXPECT_TRUE(proxy_authenticate(c));
    std::string head = read_head(parent);
    EXPECT_EQ(header_value(head, "Proxy-Authorization"), "Basic dXNlcjpwYXNz");
    EXPECT_EQ(head.compare(0, 17, "GET http://origin"), 0) << head;
    EXPECT_EQ(c->proxy_authorization, nullptr);
    EXPECT_EQ(c->server->in_length, 0u);
    close(parent);
}

TEST_F(ProtocolTest, OtherSchemesAreNotAnswered) {
    request("GET http://origin/x HTTP/1.1\r\n\r\n");
    upstream_set(c, FORWARD_HTTP, "127.0.0.1", 3128, "user", "pass", nullptr);
    const char *heads[] = {
        "HTTP/1.1 407 X\r\nProxy-Authenticate: Digest realm=\"p\"\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 407 X\r\nProxy-Authenticate: Negotiate\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 407 X\r\nProxy-Authenticate: NTLM abc\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 407 X\r\nContent-Length: 0\r\n\r\n",
    };
    int parent = server_pair();
    for (const char *h : heads) {
        response(h);
        EXPECT_FALSE(proxy_authenticate(c)) << h;
    }
    delete c->server;
    c->server = nullptr;
    EXPECT_EQ(read_all(parent), "");
    close(parent);
}

// The parent side of an NTLM exchange on one connection: type 1, challenge,
// type 3.
TEST_F(ProtocolTest, NtlmExchangeOnOneConnection) {
    request("POST http://origin/x HTTP/1.1\r\nContent-Length: 5\r\n\r\n");
    response("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n");
    upstream_set(c, FORWARD_HTTP, "127.0.0.1", 3128, "alice", "secret", "EXAMPLE");
    int parent = server_pair();
    std::string first, second;
    std::thread peer([&] {
        first = read_head(parent);
        write_all(parent, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM " +
                              base64_encode(challenge_bytes("EXAMPLE")) + "\r\nContent-Length: 4\r\n\r\nnope");
        second = read_head(parent);
    });
    bool answered = proxy_authenticate(c);
    peer.join();
    EXPECT_TRUE(answered);

    EXPECT_EQ(first.compare(0, 4, "GET "), 0) << first;
    EXPECT_EQ(header_value(first, "Content-Length"), "");
    std::string type1 = header_value(first, "Proxy-Authorization");
    ASSERT_EQ(type1.compare(0, 5, "NTLM "), 0) << first;
    EXPECT_EQ(base64_decode(type1.substr(5))[8], 1);

    EXPECT_EQ(second.compare(0, 5, "POST "), 0) << second;
    EXPECT_EQ(header_value(second, "Content-Length"), "5");
    std::string type3 = header_value(second, "Proxy-Authorization");
    ASSERT_EQ(type3.compare(0, 5, "NTLM "), 0) << second;
    EXPECT_EQ(base64_decode(type3.substr(5))[8], 3);

    // Everything put back: method, length, keep-alive, no credentials left.
    EXPECT_STREQ(c->request->method, "POST");
    EXPECT_TRUE(c->request->flags & HEADER_LENGTH);
    EXPECT_EQ(c->request->content_length, 5u);
    EXPECT_EQ(c->proxy_authorization, nullptr);
    EXPECT_EQ(c->keepalive_server, 0);
    EXPECT_EQ(c->server->in_length, 0u);  // the challenge's body was dropped
    close(parent);
}

TEST_F(ProtocolTest, NtlmWithAShortChallengeFails) {
    request("GET http://origin/x HTTP/1.1\r\n\r\n");
    response("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n");
    upstream_set(c, FORWARD_HTTP, "127.0.0.1", 3128, "alice", "secret", "EXAMPLE");
    int parent = server_pair();
    std::string first, rest;
    std::thread peer([&] {
        first = read_head(parent);
        write_all(parent, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM " +
                              base64_encode(challenge_bytes("EXAMPLE").substr(0, 30)) +
                              "\r\nContent-Length: 0\r\n\r\n");
    });
    EXPECT_FALSE(proxy_authenticate(c));
    peer.join();
    EXPECT_NE(header_value(first, "Proxy-Authorization"), "");
    EXPECT_EQ(c->proxy_authorization, nullptr);
    // The parent's reply is now the response the exchange goes on with.
    ASSERT_NE(c->response, nullptr);
    EXPECT_EQ(c->response->code, 407);
    delete c->server;
    c->server = nullptr;
    EXPECT_EQ(read_all(parent), "");  // no type 3 was sent
    close(parent);
}

// ---- connection start, pool and reconnect ----------------------------------------------------

std::string origin_url(const Origin &o, const char *path = "/x") {
    return "GET http://127.0.0.1:" + std::to_string(o.port) + path + " HTTP/1.1\r\n\r\n";
}

TEST_F(ProtocolTest, DirectStartAndPeer) {
    Origin origin;
    origin.start();
    request(origin_url(origin).c_str());
    EXPECT_GE(protocol_start(c), 0);
    ASSERT_NE(c->server, nullptr);
    EXPECT_EQ(c->keepalive_server, 0);
    EXPECT_STREQ(c->log.peercode(), "DIRECT");
    EXPECT_EQ(c->log.peer, "127.0.0.1");
    std::string head = exchange();
    EXPECT_EQ(head.compare(0, 15, "HTTP/1.1 200 OK"), 0) << head;
    ASSERT_EQ(origin.heads().size(), 1u);
    EXPECT_EQ(origin.heads()[0].compare(0, 14, "GET /x HTTP/1."), 0) << origin.heads()[0];
}

TEST_F(ProtocolTest, StartFailures) {
    request(("GET http://127.0.0.1:" + std::to_string(free_port()) + "/ HTTP/1.1\r\n\r\n").c_str());
    EXPECT_EQ(protocol_start(c), -2);
    EXPECT_EQ(c->server, nullptr);
    upstream_set(c, FORWARD_HTTP, "127.0.0.1", free_port(), nullptr, nullptr, nullptr);
    EXPECT_EQ(protocol_start(c), -2);
    EXPECT_EQ(log_count("network: connection to proxy server failed"), 1);
    upstream_set(c, FORWARD_HTTP, nullptr, 0, nullptr, nullptr, nullptr);
    EXPECT_EQ(protocol_start(c), -1);
}

TEST_F(ProtocolTest, PooledConnectionIsReusedOnlyForItsKey) {
    Origin origin;
    origin.start();
    std::string url = "http://127.0.0.1:" + std::to_string(origin.port);
    struct Case {
        const char *what;
        std::string second;
        bool pooled;
    } cases[] = {
        {"same request", "GET " + url + "/y HTTP/1.1\r\n\r\n", true},
        {"request with a body", "POST " + url + "/y HTTP/1.1\r\nContent-Length: 2\r\n\r\n", false},
        {"other URL user", "GET http://bob:pw@127.0.0.1:" + std::to_string(origin.port) + "/y HTTP/1.1\r\n\r\n", false},
        {"CONNECT", "CONNECT 127.0.0.1:" + std::to_string(origin.port) + " HTTP/1.1\r\n\r\n", false},
    };
    for (const Case &k : cases) {
        request(("GET http://alice:pw@127.0.0.1:" + std::to_string(origin.port) + "/x HTTP/1.1\r\n\r\n").c_str());
        if (k.what == std::string("same request")) request(("GET " + url + "/x HTTP/1.1\r\n\r\n").c_str());
        ASSERT_GE(protocol_start(c), 0);
        std::string head = exchange();
        ASSERT_EQ(head.compare(0, 15, "HTTP/1.1 200 OK"), 0) << head;
        response(head.c_str());
        keepalive_check_server(c);
        ASSERT_EQ(c->keepalive_server, 1);
        ASSERT_EQ(c->server->in_length > 0 || c->server->Read(nullptr, -1, 5) > 0, true);
        c->server->Clear(0);  // the 2-byte body
        Socket *first = c->server;
        server_connection_release(c);
        EXPECT_EQ(global->serverpool->Count(), 1) << k.what;

        request(k.second.c_str());
        c->flags = 0;
        ASSERT_GE(protocol_start(c), 0) << k.what;
        EXPECT_EQ(c->server == first, k.pooled) << k.what;
        EXPECT_EQ((c->flags & CONN_POOLED_SERVER) != 0, k.pooled) << k.what;
        EXPECT_EQ(c->keepalive_server, k.pooled ? 1 : 0) << k.what;
        delete c->server;
        c->server = nullptr;
        global->serverpool->Clean(1);
    }
}

TEST_F(ProtocolTest, ConnectionWithoutKeepAliveIsNotPooled) {
    Origin origin;
    origin.start();
    request(origin_url(origin).c_str());
    ASSERT_GE(protocol_start(c), 0);
    c->keepalive_server = 0;
    server_connection_release(c);
    EXPECT_EQ(c->server, nullptr);
    EXPECT_EQ(global->serverpool->Count(), 0);
}

// A pooled connection whose server goes away as the request arrives: the
// head read fails, the request goes out again on a fresh connection.
TEST_F(ProtocolTest, DeadPooledConnectionIsReplaced) {
    Origin origin;
    origin.start();
    request(origin_url(origin).c_str());
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    global->serverpool->Add(new Socket(fds[0]), "http", "127.0.0.1", origin.port, nullptr, nullptr);
    ASSERT_EQ(global->serverpool->Count(), 1);
    ASSERT_GE(protocol_start(c), 0);
    EXPECT_TRUE(c->flags & CONN_POOLED_SERVER);
    std::thread server([&] {
        char block[4096];
        (void)!read(fds[1], block, sizeof block);
        close(fds[1]);
    });
    std::string head = exchange();
    server.join();
    EXPECT_EQ(head.compare(0, 15, "HTTP/1.1 200 OK"), 0) << head;
    EXPECT_EQ(origin.accepted.load(), 1);
    EXPECT_EQ(origin.heads().size(), 1u);
}

// Idle connections that spoke or closed while pooled are out of step with
// their server: never pooled, and never handed out.
TEST_F(ProtocolTest, PoolKeepsOnlyQuietConnections) {
    struct Case {
        const char *what;
        bool before_add;  // the server acts before the connection is pooled
        bool close_it;    // closes; otherwise it sends bytes nobody asked for
    } cases[] = {
        {"closed before pooling", true, true},
        {"spoke before pooling", true, false},
        {"closed while pooled", false, true},
        {"spoke while pooled", false, false},
    };
    for (const Case &k : cases) {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        auto act = [&] {
            if (k.close_it) close(fds[1]);
            else ASSERT_EQ(write(fds[1], "HTTP/1.1 200 OK\r\n", 17), 17);
        };
        if (k.before_add) act();
        global->serverpool->Add(new Socket(fds[0]), "http", "127.0.0.1", 80, nullptr, nullptr);
        if (!k.before_add) act();
        EXPECT_EQ(global->serverpool->Find("http", "127.0.0.1", 80, nullptr, nullptr), nullptr) << k.what;
        EXPECT_EQ(global->serverpool->Count(), 0) << k.what;
        if (!k.close_it) close(fds[1]);
    }
    // a quiet one is pooled and handed out
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    global->serverpool->Add(new Socket(fds[0]), "http", "127.0.0.1", 80, nullptr, nullptr);
    Socket *found = global->serverpool->Find("http", "127.0.0.1", 80, nullptr, nullptr);
    EXPECT_NE(found, nullptr);
    delete found;
    close(fds[1]);
}

TEST_F(ProtocolTest, DeadPooledConnectionResendsABufferedBody) {
    Origin origin;
    origin.start();
    request(
        ("POST http://127.0.0.1:" + std::to_string(origin.port) + "/x HTTP/1.1\r\nContent-Length: 4\r\n\r\n").c_str());
    c->request_body = new Filebuf();
    c->request_body->Add("data", 4);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    close(fds[1]);
    c->server = new Socket(fds[0]);
    c->keepalive_server = 1;  // as if it came from the pool
    std::string head = exchange();
    EXPECT_EQ(head.compare(0, 15, "HTTP/1.1 200 OK"), 0) << head;
    ASSERT_EQ(origin.heads().size(), 1u);
    std::string sent = origin.heads()[0];
    EXPECT_EQ(sent.substr(sent.size() - 4), "data");
}

TEST_F(ProtocolTest, DeadPooledConnectionDuringAStreamedPost) {
    request("POST http://127.0.0.1:9/x HTTP/1.1\r\nContent-Length: 4\r\n\r\n");
    c->flags |= CONN_STREAM_BODY;
    c->keepalive_client = 1;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    close(fds[1]);
    c->server = new Socket(fds[0]);
    c->keepalive_server = 1;
    EXPECT_EQ(header_get_reconnect(c, 2), nullptr);
    EXPECT_EQ(c->keepalive_client, 0);
    EXPECT_EQ(log_count("request: server dropped connection during direct POST"), 1);
}

TEST_F(ProtocolTest, SilentPooledConnectionIsNotAskedAgain) {
    // The head is awaited once: a pooled connection that stays silent for
    // the whole time-out is not replaced by a new one with a wait of its own.
    Origin origin;
    origin.start();
    request(origin_url(origin).c_str());
    int far = server_pair();
    ASSERT_GE(far, 0);
    c->keepalive_server = 1;  // as if it came from the pool
    long long started = clock_elapsed_ms();
    EXPECT_EQ(exchange_within(1), "");
    long long spent = clock_elapsed_ms() - started;
    EXPECT_GE(spent, 900);
    EXPECT_LT(spent, 1900);
    EXPECT_EQ(origin.accepted.load(), 0);
    close(far);
}

TEST_F(ProtocolTest, FreshConnectionIsNotRetried) {
    Origin origin;
    origin.answer = [](const std::string &, int) { return std::string(); };  // closes at once
    origin.start();
    request(origin_url(origin).c_str());
    ASSERT_GE(protocol_start(c), 0);
    EXPECT_EQ(exchange(), "");
    EXPECT_EQ(origin.accepted.load(), 1);
}

// ---- real parents ---------------------------------------------------------------------------

TEST_F(ProtocolTest, HttpParent) {
    Squid squid("");
    if (!squid.ready()) GTEST_SKIP() << "squid not available";
    Origin origin;
    origin.start();
    request(origin_url(origin).c_str());
    upstream_set(c, FORWARD_HTTP, "127.0.0.1", squid.port, nullptr, nullptr, nullptr);
    ASSERT_GE(protocol_start(c), 0);
    EXPECT_EQ(c->log.peer, "127.0.0.1");
    std::string head = exchange();
    EXPECT_EQ(head.compare(0, 12, "HTTP/1.1 200"), 0) << head;
    ASSERT_EQ(origin.heads().size(), 1u);
}

// The HTTP exchange's 407 handling against squid: answer once, then the
// origin's reply arrives.
std::string through_authenticating_parent(CONNECTION_T *c) {
    header_send(c->request, c, 1, HEADER_KIND_PARENT);
    char *text = header_get_reconnect(c, 10);
    if (!text) return "no answer";
    http_header_free(c->response);
    c->response = http_header_parse_response(text);
    free(text);
    if (!c->response || c->response->code != 407) return "no 407";
    keepalive_check_server(c);
    if (!proxy_authenticate(c)) return "not answered";
    c->flags |= CONN_PROXY_AUTH;
    text = header_get_reconnect(c, 10);
    std::string head = text ? text : "";
    free(text);
    return head;
}

TEST_F(ProtocolTest, BasicParentThroughSquid) {
    Squid squid("basic");
    if (!squid.ready()) GTEST_SKIP() << "squid not available";
    Origin origin;
    origin.start();
    request(origin_url(origin).c_str());
    upstream_set(c, FORWARD_HTTP, "127.0.0.1", squid.port, "user", "pass", nullptr);
    ASSERT_GE(protocol_start(c), 0);
    std::string head = through_authenticating_parent(c);
    EXPECT_EQ(head.compare(0, 12, "HTTP/1.1 200"), 0) << head;
    EXPECT_EQ(origin.heads().size(), 1u);
}

TEST_F(ProtocolTest, BasicParentRefusesWrongCredentials) {
    Squid squid("basic");
    if (!squid.ready()) GTEST_SKIP() << "squid not available";
    Origin origin;
    origin.start();
    request(origin_url(origin).c_str());
    upstream_set(c, FORWARD_HTTP, "127.0.0.1", squid.port, "user", "wrong", nullptr);
    ASSERT_GE(protocol_start(c), 0);
    std::string head = through_authenticating_parent(c);
    EXPECT_EQ(head.compare(0, 12, "HTTP/1.1 407"), 0) << head;
    EXPECT_EQ(origin.heads().size(), 0u);
}

TEST_F(ProtocolTest, NtlmParentThroughSquid) {
    Squid squid("ntlm");
    if (!squid.ready()) GTEST_SKIP() << "squid not available";
    Origin origin;
    origin.start();
    request(origin_url(origin).c_str());
    upstream_set(c, FORWARD_HTTP, "127.0.0.1", squid.port, "alice", "secret", "EXAMPLE");
    ASSERT_GE(protocol_start(c), 0);
    std::string head = through_authenticating_parent(c);
    EXPECT_EQ(head.compare(0, 12, "HTTP/1.1 200"), 0) << head;
    EXPECT_EQ(origin.heads().size(), 1u);
}

TEST_F(ProtocolTest, ConnectParentThroughSquid) {
    Squid squid("");
    if (!squid.ready()) GTEST_SKIP() << "squid not available";
    Origin origin;
    origin.start();
    request(origin_url(origin).c_str());
    upstream_set(c, FORWARD_CONNECT, "127.0.0.1", squid.port, nullptr, nullptr, nullptr);
    ASSERT_GE(protocol_start(c), 0);
    EXPECT_STREQ(c->request->method, "GET");  // the caller's request is back
    std::string head = exchange();
    EXPECT_EQ(head.compare(0, 15, "HTTP/1.1 200 OK"), 0) << head;
    ASSERT_EQ(origin.heads().size(), 1u);
    EXPECT_EQ(origin.heads()[0].compare(0, 7, "GET /x "), 0);  // origin form through the tunnel
}

TEST_F(ProtocolTest, ConnectParentWithBasicAuthentication) {
    Squid squid("basic");
    if (!squid.ready()) GTEST_SKIP() << "squid not available";
    Origin origin;
    origin.start();
    request(origin_url(origin).c_str());
    upstream_set(c, FORWARD_CONNECT, "127.0.0.1", squid.port, "user", "pass", nullptr);
    ASSERT_GE(protocol_start(c), 0);
    std::string head = exchange();
    EXPECT_EQ(head.compare(0, 15, "HTTP/1.1 200 OK"), 0) << head;
}

TEST_F(ProtocolTest, ConnectParentRefusalFailsTheStart) {
    Squid squid("basic");
    if (!squid.ready()) GTEST_SKIP() << "squid not available";
    request("GET http://127.0.0.1:9/x HTTP/1.1\r\n\r\n");
    upstream_set(c, FORWARD_CONNECT, "127.0.0.1", squid.port, "user", "wrong", nullptr);
    EXPECT_EQ(protocol_start(c), -1);
    EXPECT_EQ(c->server, nullptr);
    EXPECT_EQ(log_count("network: connection to proxy failed"), 1);
}

TEST_F(ProtocolTest, SocksParents) {
    Dante dante;
    if (!dante.ready()) GTEST_SKIP() << "danted not available";
    Origin origin;
    origin.start();
    for (int type : {FORWARD_SOCKS4, FORWARD_SOCKS5}) {
        request(origin_url(origin).c_str());
        upstream_set(c, type, "127.0.0.1", dante.port, nullptr, nullptr, nullptr);
        ASSERT_GE(protocol_start(c), 0) << type;
        std::string head = exchange();
        EXPECT_EQ(head.compare(0, 15, "HTTP/1.1 200 OK"), 0) << type << head;
        delete c->server;
        c->server = nullptr;
    }
    EXPECT_EQ(origin.heads().size(), 2u);
}

TEST_F(ProtocolTest, SocksHandshakeFailure) {
    Origin not_socks;  // echoes the greeting, which is no valid SOCKS reply
    not_socks.echo = true;
    not_socks.start();
    request("GET http://127.0.0.1:9/x HTTP/1.1\r\n\r\n");
    upstream_set(c, FORWARD_SOCKS5, "127.0.0.1", not_socks.port, nullptr, nullptr, nullptr);
    EXPECT_EQ(protocol_start(c), -1);
    EXPECT_EQ(c->server, nullptr);
    EXPECT_EQ(log_count("network: connection to socks5 server failed"), 1);
}

TEST_F(ProtocolTest, TlsTowardsTheOrigin) {
    TlsServer tls;
    if (!tls.ready()) GTEST_SKIP() << "openssl not available";
    std::string where = "127.0.0.1:" + std::to_string(tls.port);
    tls_trust_set(tls.ca_file());
    request(("GET http://" + where + "/ HTTP/1.1\r\n\r\n").c_str());
    c->flags |= CONN_HTTPS | CONN_TLS_ACTIVE;
    ASSERT_GE(protocol_start(c), 0);
    EXPECT_EQ(c->server->ssl, 1);
    EXPECT_TRUE(c->server->tls_verified);
    std::string head = exchange();
    EXPECT_EQ(head.compare(0, 12, "HTTP/1.0 200"), 0) << head;

    // A certificate from a CA nobody trusts is refused, logged, and the
    // reason left for the page.
    tls_trust_set("");
    delete c->server;
    c->server = nullptr;
    request(("GET http://" + where + "/ HTTP/1.1\r\n\r\n").c_str());
    EXPECT_EQ(protocol_start(c), PROTOCOL_TLS_REFUSED);
    EXPECT_EQ(c->server, nullptr);
    EXPECT_EQ(log_count("tls: certificate of " + where + " refused: unable to get local issuer certificate"), 1);
    EXPECT_EQ(c->variables["TLS_ERROR"], "unable to get local issuer certificate");

    // A server that does not speak TLS fails the start.
    Origin plain;
    plain.echo = true;
    plain.start();
    request(origin_url(plain).c_str());
    EXPECT_EQ(protocol_start(c), PROTOCOL_TLS_REFUSED);
    EXPECT_EQ(c->server, nullptr);
    EXPECT_EQ(log_count("tls: handshake with 127.0.0.1:" + std::to_string(plain.port) + " failed"), 1);
}

// ---- CONNECT tunnels ----------------------------------------------------------------------------

struct TunnelRun {
    std::thread thread;
    void start(CONNECTION_T *c) {
        thread = std::thread([c] { protocol_connect(c); });
    }
};

TEST_F(ProtocolTest, DirectTunnel) {
    Origin echo;
    echo.echo = true;
    echo.start();
    request(("CONNECT 127.0.0.1:" + std::to_string(echo.port) + " HTTP/1.1\r\n\r\n").c_str());
    ASSERT_GE(protocol_start(c), 0);
    TunnelRun run;
    run.start(c);
    EXPECT_EQ(read_head(client_peer), "HTTP/1.1 200 Connection Established\r\n\r\n");
    write_all(client_peer, "ping");
    char buffer[8] = {0};
    struct pollfd p = {client_peer, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_EQ(read(client_peer, buffer, sizeof buffer), 4);
    EXPECT_STREQ(buffer, "ping");
    shutdown(client_peer, SHUT_RDWR);
    run.thread.join();
    EXPECT_GE(c->log.size, 8);
}

TEST_F(ProtocolTest, TunnelThroughSquidGetsOurOwnAnswer) {
    Squid squid("basic");
    if (!squid.ready()) GTEST_SKIP() << "squid not available";
    Origin echo;
    echo.echo = true;
    echo.start();
    request(("CONNECT 127.0.0.1:" + std::to_string(echo.port) + " HTTP/1.1\r\n\r\n").c_str());
    upstream_set(c, FORWARD_HTTP, "127.0.0.1", squid.port, "user", "pass", nullptr);
    ASSERT_GE(protocol_start(c), 0);
    TunnelRun run;
    run.start(c);
    EXPECT_EQ(read_head(client_peer), "HTTP/1.1 200 Connection Established\r\n\r\n");
    write_all(client_peer, "ping");
    char buffer[8] = {0};
    struct pollfd p = {client_peer, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_EQ(read(client_peer, buffer, sizeof buffer), 4);
    shutdown(client_peer, SHUT_RDWR);
    run.thread.join();
    EXPECT_EQ(log_count("request: authentication required by server for CONNECT"), 0);  // debug: not kept
}

TEST_F(ProtocolTest, TunnelRefusedByTheParent) {
    struct Case {
        const char *what;
        std::vector<std::string> answers;
    } cases[] = {
        {"403", {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"}},
        {"407 twice",
         {"HTTP/1.1 407 A\r\nProxy-Authenticate: Basic realm=\"x\"\r\nContent-Length: 0\r\n\r\n",
          "HTTP/1.1 407 A\r\nProxy-Authenticate: Basic realm=\"x\"\r\nContent-Length: 0\r\n\r\n"}},
        {"no answer", {""}},
    };
    for (const Case &k : cases) {
        Origin parent;
        std::vector<std::string> answers = k.answers;
        parent.answer = [answers](const std::string &, int index) {
            return index < (int)answers.size() ? answers[(size_t)index] : std::string();
        };
        parent.start();
        request("CONNECT 127.0.0.1:9 HTTP/1.1\r\n\r\n");
        c->flags = 0;
        upstream_set(c, FORWARD_HTTP, "127.0.0.1", parent.port, "user", "pass", nullptr);
        ASSERT_GE(protocol_start(c), 0);
        int before = log_count("failed CONNECT to 127.0.0.1:9");
        protocol_connect(c);
        EXPECT_EQ(log_count("failed CONNECT to 127.0.0.1:9"), before + 1) << k.what;
        EXPECT_EQ(c->response, nullptr);
        delete c->server;
        c->server = nullptr;
    }
    // Nothing of a tunnel reached the client.
    delete c->client;
    c->client = nullptr;
    EXPECT_EQ(read_all(client_peer).find("Connection Established"), std::string::npos);
}

// ---- internal fetch ---------------------------------------------------------------------------------

URL *url_of(const std::string &text) {
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    return url_parse(buffer.data());
}

TEST_F(ProtocolTest, FetchWithUrlCredentialsSendsBasicOnce) {
    Origin origin;
    origin.start();
    URL *url = url_of("http://user:pass@127.0.0.1:" + std::to_string(origin.port) + "/conf.xml");
    ASSERT_NE(url, nullptr);
    HTTPRESPONSE *r = http_fetch(url, nullptr);
    url_free(url);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->header->code, 200);
    EXPECT_EQ(std::string(r->body->data, (size_t)r->body->size), "ok");
    httpresponse_free(r);
    ASSERT_EQ(origin.heads().size(), 1u);
    std::string head = origin.heads()[0];
    EXPECT_EQ(head.compare(0, 21, "GET /conf.xml HTTP/1."), 0) << head;
    EXPECT_EQ(count_of(head, "Authorization: Basic dXNlcjpwYXNz\r\n"), 1) << head;
    EXPECT_EQ(header_value(head, "User-Agent"), "Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; Win 9x 4.90)");
}

TEST_F(ProtocolTest, FetchWithCallerHeaders) {
    Origin origin;
    origin.start();
    URL *url = url_of("http://127.0.0.1:" + std::to_string(origin.port) + "/");
    std::vector<HTTP_HEADER> lines(2);
    lines[0].name = "X-Sync";
    lines[0].value = "1";
    lines[1].name = "Cookie";
    lines[1].value = "a=b";
    HTTPRESPONSE *r = http_fetch(url, &lines);
    url_free(url);
    ASSERT_NE(r, nullptr);
    httpresponse_free(r);
    ASSERT_EQ(origin.heads().size(), 1u);
    std::string head = origin.heads()[0];
    EXPECT_EQ(header_value(head, "X-Sync"), "1");
    EXPECT_EQ(header_value(head, "Cookie"), "a=b");
    EXPECT_EQ(head.find("User-Agent"), std::string::npos) << head;
}

TEST_F(ProtocolTest, FetchDechunksAndReusesTheConnection) {
    Origin origin;
    origin.answer = [](const std::string &, int) {
        return std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n");
    };
    origin.start();
    std::string text = "http://127.0.0.1:" + std::to_string(origin.port) + "/a";
    for (int i = 0; i < 2; i++) {
        URL *url = url_of(text);
        HTTPRESPONSE *r = http_fetch(url, nullptr);
        url_free(url);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(std::string(r->body->data, (size_t)r->body->size), "abcde");
        httpresponse_free(r);
    }
    EXPECT_EQ(origin.heads().size(), 2u);
    EXPECT_EQ(origin.accepted.load(), 1);
    EXPECT_EQ(global->serverpool->Count(), 1);
}

TEST_F(ProtocolTest, FetchFailures) {
    URL *url = url_of("http://127.0.0.1:" + std::to_string(free_port()) + "/");
    EXPECT_EQ(http_fetch(url, nullptr), nullptr);
    std::string body = "unchanged";
    EXPECT_EQ(config_fetch(url, &body), 0);
    url_free(url);

    Origin silent;  // closes without an answer
    silent.answer = [](const std::string &, int) { return std::string(); };
    silent.start();
    url = url_of("http://127.0.0.1:" + std::to_string(silent.port) + "/");
    EXPECT_EQ(http_fetch(url, nullptr), nullptr);
    url_free(url);
    EXPECT_EQ(http_fetch(nullptr, nullptr), nullptr);
}

TEST_F(ProtocolTest, ConfigFetchReturnsStatusAndBody) {
    Origin origin;
    origin.answer = [](const std::string &, int) {
        return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\nConnection: close\r\n\r\ngone");
    };
    origin.start();
    URL *url = url_of("http://127.0.0.1:" + std::to_string(origin.port) + "/");
    std::string body;
    EXPECT_EQ(config_fetch(url, &body), 404);
    EXPECT_EQ(body, "gone");
    url_free(url);
    EXPECT_EQ(global->serverpool->Count(), 0);  // the server said close
}

}  // namespace

// An FTP control connection stays logged in: its pool key always names the
// login, the default one included; other upstreams are keyed by the URL's
// credentials alone.
TEST(UpstreamKey, FtpControlConnectionsAreKeyedByTheirLogin) {
    struct Case {
        const char *head;
        int forward_type;
        bool ftp_login_key;
    };
    const std::vector<Case> cases = {
        {"GET ftp://h/x HTTP/1.1\r\n\r\n", FORWARD_DIRECT, true},
        {"GET ftp://alice:pw@h/x HTTP/1.1\r\n\r\n", FORWARD_DIRECT, true},
        {"GET ftp://h/x HTTP/1.1\r\n\r\n", FORWARD_HTTP, false},
        {"GET http://h/x HTTP/1.1\r\n\r\n", FORWARD_DIRECT, false},
        {"GET http://alice:pw@h/x HTTP/1.1\r\n\r\n", FORWARD_DIRECT, false},
    };
    for (const Case &c : cases) {
        CONNECTION_T *connection = connection_new();
        connection->request = request_of(c.head);
        ASSERT_NE(connection->request, nullptr);
        connection->forward_type = c.forward_type;
        UPSTREAM_KEY key;
        ASSERT_EQ(upstream_key(connection, &key), 1) << c.head;
        std::string user, password;
        if (c.ftp_login_key) {
            ftp_login(connection->request, &user, &password);
            ASSERT_NE(key.user, nullptr) << c.head;
            ASSERT_NE(key.password, nullptr) << c.head;
            EXPECT_FALSE(user.empty()) << c.head;
            EXPECT_EQ(user, key.user) << c.head;
            EXPECT_EQ(password, key.password) << c.head;
        } else {
            EXPECT_EQ(key.user, connection->request->user) << c.head;
            EXPECT_EQ(key.password, connection->request->password) << c.head;
        }
        http_header_free(connection->request);
        connection->request = nullptr;
        connection_free(connection);
    }
}
