#include "proto_ftp.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cache.h"
#include "clock.h"
#include "compat.h"
#include "connection.h"
#include "dirlist.h"
#include "filebuf.h"
#include "general.h"
#include "header.h"
#include "hooks.h"
#include "interface.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "network.h"
#include "proto_http.h"
#include "protocol.h"
#include "refresh.h"
#include "request.h"
#include "socket.h"
#include "stats.h"
#include "templates.h"
#include "timerange.h"
#include "urlcommand.h"

namespace {

// Gives the configured time-out, or GENERAL_DEFAULT_TIMEOUT when there is no section or the value
// is zero or negative. It counts seconds: deadlines add it to clock_elapsed_s, and poll gets it
// multiplied by 1000.
int ftp_timeout() {
    int timeout = ftp_section ? ftp_section->timeout_get() : 0;
    return timeout > 0 ? timeout : GENERAL_DEFAULT_TIMEOUT;
}

// One line from the control connection by the deadline, line end removed.
// False on time-out, end of stream or a line past FTP_LINE_MAX.
bool line_read(Socket *control, std::string *line, long long deadline) {
    for (;;) {
        // A whole line may already sit in the input from an earlier read, so the buffer is
        // searched before any new read is started.
        const char *lf = control->in_length ? (const char *)memchr(control->in, '\n', control->in_length) : nullptr;
        if (lf) {
            // The length includes the LF. For example, "220 ready\r\n" gives 11, and the CR is
            // stripped after the copy.
            size_t length = (size_t)(lf - control->in) + 1;
            if (length > FTP_LINE_MAX) return false;
            line->assign(control->in, length);
            control->GetLine(nullptr, -1, 0);
            while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
            return true;
        }
        // The input is already FTP_LINE_MAX bytes long and holds no LF, so no acceptable line can
        // come from it.
        if (control->in_length >= FTP_LINE_MAX) return false;
        // The deadline belongs to the caller's whole reply, so every extra read of a multi-line
        // reply waits only for the seconds that are left.
        long long left = deadline - clock_elapsed_s();
        if (left <= 0) return false;
        // A read returning zero or less (end of stream or error) ends the attempt without a line.
        if (control->Read(nullptr, -1, (int)left) <= 0) return false;
    }
}

// Accepts three digits followed by the end of the line, a space or a hyphen. "226 Transfer
// complete" gives 226 and "230-Welcome" gives 230 (a multi-line reply). "22x", "2260" and "12" are
// rejected.
bool reply_code(const std::string &line, int *code) {
    if (line.size() < 3 || !isdigit((unsigned char)line[0]) || !isdigit((unsigned char)line[1]) ||
        !isdigit((unsigned char)line[2]))
        return false;
    if (line.size() > 3 && line[3] != ' ' && line[3] != '-') return false;
    *code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    return true;
}

// One whole reply (a multi-line one up to its closing "ddd " line) within
// the FTP time-out; its code, or -1.
int reply_read(Socket *control, std::string *last) {
    if (!control) return -1;
    // One deadline covers the whole reply, so a long multi-line reply sent slowly still ends
    // within ftp_timeout seconds.
    long long deadline = clock_elapsed_s() + ftp_timeout();
    std::string line;
    if (!line_read(control, &line, deadline)) return -1;
    int code;
    if (!reply_code(line, &code)) {
        putlog(LOG_ERROR, "ftp: malformed reply from server");
        return -1;
    }
    size_t total = line.size();
    // A hyphen after the code opens a multi-line reply. It ends at the line that starts with the
    // same code and a space, or that is the bare code. For example, "230-Welcome" is closed by
    // "230 Login ok" or by "230".
    if (line.size() > 3 && line[3] == '-') {
        const std::string close = line.substr(0, 3) + " ";
        for (;;) {
            if (!line_read(control, &line, deadline)) return -1;
            total += line.size();
            // total sums the lengths of the lines without their line ends. A reply past
            // FTP_REPLY_MAX is dropped as a failure.
            if (total > FTP_REPLY_MAX) return -1;
            // A line with another code, or with the same code and a hyphen, is taken as part of
            // the text, and the loop goes on.
            if (line.compare(0, 4, close) == 0 || line == close.substr(0, 3)) break;
        }
    }
    // For a single-line reply, last gets that line. For a multi-line one, it gets the closing
    // line.
    if (last) *last = line;
    return code;
}

// A CR, LF or NUL would end an FTP command line early or cut it. The decoded path, the query, the
// form fields and the login are refused when they carry one.
bool forbidden(char c) { return c == '\r' || c == '\n' || c == '\0'; }

// Writes the command with CRLF appended and flushes it. It is false with no server connection, a
// forbidden character, or a failed write.
bool command_send(CONNECTION_T *connection, const std::string &command) {
    if (!connection->server) return false;
    // One command is one line, whatever the text it was made from.
    for (char c : command)
        if (forbidden(c)) {
            putlog(LOG_WARNING, "ftp: refused to send a command with a line break or NUL");
            return false;
        }
    std::string line = command + "\r\n";
    if (connection->server->Write(line.data(), (int)line.size()) < 0) return false;
    connection->server->Flush();
    return true;
}

// A null text counts as clean, the same as an empty one.
bool clean(const char *text) {
    for (const char *p = text ? text : ""; *p; p++)
        if (forbidden(*p)) return false;
    return true;
}

// The control connection's peer: data connections go there and nowhere else.
bool control_peer(CONNECTION_T *connection, struct sockaddr_in *peer) {
    socklen_t length = sizeof *peer;
    return connection->server && getpeername(connection->server->fd, (struct sockaddr *)peer, &length) == 0 &&
           peer->sin_family == AF_INET;
}

// The server answered a transfer command at once with its final reply: it
// goes back for the read that ends the transfer.
void reply_keep(CONNECTION_T *connection, int code, const std::string &last) {
    // Rebuilds the final line as a single-line reply. For example, "226-Done" becomes "226
    // Done\r\n", and code 250 with a short last becomes "250 \r\n". Once it is pushed back to the
    // front of the control input, the ftp_code_wait after the transfer reads it instead of waiting
    // for a reply the server will not send.
    std::string line = last.size() >= 3 ? last : std::to_string(code);
    if (line.size() == 3) line += " ";
    if (line[3] == '-') line[3] = ' ';
    line += "\r\n";
    connection->server->PushFront(line.data(), (unsigned)line.size());
}

// Sends command once the data connection is in place and reads the
// server's first reply: a preliminary or final positive one lets the
// transfer go on.
bool transfer_command(CONNECTION_T *connection, const std::string &command) {
    // Only one reply is read here. A 1xx leaves the final reply to be read when the transfer ends.
    // A 2xx is put back by reply_keep. Any other code or a read failure gives false.
    if (!command_send(connection, command)) return false;
    std::string last;
    int code = reply_read(connection->server, &last);
    if (code >= 100 && code < 200) return true;
    if (code >= 200 && code < 300) {
        reply_keep(connection, code, last);
        return true;
    }
    return false;
}

// Passive mode: PASV gives a port, the proxy connects to the control peer's address on that port,
// and then the transfer command goes out. On any failure no socket is returned.
Socket *passive_setup(CONNECTION_T *connection, const std::string &command) {
    HEADER *request = connection->request;
    putlog(LOG_DEBUG, "ftp: setting up a PASV connection mode %s %s", request->method, request->url);
    if (!command_send(connection, "PASV")) return nullptr;
    std::string text;
    // ftp_code_wait returns 227 or the first other final reply. Anything but 227 ends the setup.
    int code = ftp_code_wait(connection, 227, -1, &text);
    if (code != 227) return nullptr;
    // The numbers follow a '(' or, from servers without one, the first digit
    // after the code.
    size_t start = text.find('(');
    // "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)" starts after the '('. A reply without a '('
    // starts at the first digit from position 4, which skips the code itself.
    if (start != std::string::npos) start++;
    else start = text.find_first_of("0123456789", 4);
    struct sockaddr_in *given = start == std::string::npos ? nullptr : ftpport_parse(text.c_str() + start);
    if (!given) {
        putlog(LOG_ERROR, "ftp: malformed PASV reply for %s %s", request->method, request->url);
        return nullptr;
    }
    int port = ntohs(given->sin_port);
    // The parsed address comes back on the heap. Only its port is kept, and the address is freed
    // at once.
    free(given);
    struct sockaddr_in peer;
    // A zero port is refused, and so is a control connection whose IPv4 peer cannot be read.
    if (port <= 0 || !control_peer(connection, &peer)) return nullptr;
    // Only the port is taken: the server cannot send us elsewhere. An FTP
    // server on this machine could still name the proxy's own port, and what
    // goes up the data connection would then reach the proxy from inside.
    if (net_own_address(peer.sin_addr.s_addr, port)) {
        putlog(LOG_SECURITY, "ftp: PASV reply names this proxy's listener %d, refused for %s", port, request->url);
        return nullptr;
    }
    char address[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address)) return nullptr;
    // The connect binds to INADDR_ANY and is bounded by the FTP time-out in seconds.
    int fd = net_connect(address, port, htonl(INADDR_ANY), ftp_timeout());
    if (fd < 0) return nullptr;
    Socket *data = new Socket(fd);
    // The data connection is already open when the command is sent. If the server refuses the
    // command, the socket is deleted again.
    if (!transfer_command(connection, command)) {
        delete data;
        return nullptr;
    }
    return data;
}

// Active mode: the proxy listens on the local address of the control connection, sends PORT with
// that address, sends the transfer command, and then waits for the server to connect back.
Socket *active_setup(CONNECTION_T *connection, const std::string &command) {
    struct sockaddr_in local, peer;
    socklen_t length = sizeof local;
    if (!control_peer(connection, &peer) ||
        getsockname(connection->server->fd, (struct sockaddr *)&local, &length) != 0)
        return nullptr;
    int listener = s_socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) return nullptr;
    // Port 0 lets the system choose a free port. The later getsockname reads that port back, so
    // PORT names the port really bound. The backlog of 1 suits the single data connection
    // expected.
    local.sin_port = 0;
    length = sizeof local;
    if (bind(listener, (struct sockaddr *)&local, sizeof local) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, (struct sockaddr *)&local, &length) != 0) {
        close(listener);
        return nullptr;
    }
    char *port_text = ftpport_create(&local);
    bool sent = command_send(connection, std::string("PORT ") + port_text);
    free(port_text);
    if (!sent || ftp_code_wait(connection, 200, -1) == -1 || !transfer_command(connection, command)) {
        close(listener);
        return nullptr;
    }
    // A single deadline spans every accept. Connections refused for their source, or failed
    // accepts, do not restart the time.
    long long deadline = clock_elapsed_s() + ftp_timeout();
    int fd = -1;
    while (fd < 0) {
        long long left = deadline - clock_elapsed_s();
        struct pollfd ready = {listener, POLLIN, 0};
        // left is in seconds and poll takes milliseconds: 60 seconds left becomes 60000. A
        // time-out or poll error leaves fd at -1.
        if (left <= 0 || poll(&ready, 1, (int)(left * 1000)) <= 0) break;
        struct sockaddr_in from;
        socklen_t from_length = sizeof from;
        int accepted = s_accept(listener, (struct sockaddr *)&from, &from_length);
        // A failed accept is tried again while time is left.
        if (accepted < 0) continue;
        // Data from anyone but the server is not the file.
        if (from.sin_family != AF_INET || from.sin_addr.s_addr != peer.sin_addr.s_addr) {
            putlog(LOG_WARNING, "ftp: refused a data connection from a host other than the server");
            close(accepted);
            continue;
        }
        fd = accepted;
    }
    // The listener is closed after the wait whatever its outcome. At most one data connection is
    // taken from it.
    close(listener);
    return fd < 0 ? nullptr : new Socket(fd);
}

// ---- the request ---------------------------------------------------------------

struct FtpRequest {
    CONNECTION_T *connection;
    // protocol_ftp puts a '/' in front when there is none.
    std::string raw_path;  // as in the URL, without the query
    // Percent-decoded from raw_path and free of CR, LF and NUL. It is sent as is in CWD and RETR.
    std::string path;      // decoded
    std::string query;
    // Parsed from the raw query. Each key and value is checked for forbidden characters before
    // use.
    CGIMap form;
    // From ftp_login. The user is never empty.
    std::string user, password;
};

// The URL for log messages, or "-" when the request has none.
const char *request_url(CONNECTION_T *connection) { return connection->request->url ? connection->request->url : "-"; }

// Error end: the page (if any), the control connection not reused.
int fail(CONNECTION_T *connection, const char *page, int status) {
    if (connection->cache && (connection->flags & CONN_CACHE_WRITE) && cache_section) {
        cache_section->invalidate(connection->cache);
        connection->cache = nullptr;
        connection->flags &= ~CONN_CACHE_WRITE;
    }
    if (page) request_page(connection, page, status);
    http_header_free(connection->response);
    connection->response = nullptr;
    keepalive_server_end(connection);
    request_log(connection);
    return page ? 1 : -1;
}

// Normal end: the log record of the response, which is freed.
int finish(CONNECTION_T *connection) {
    LogEntry &log = connection->log;
    if (connection->response) {
        log.status = 200;
        log.size = connection->transferred;
        log.mime = "text/plain";
        http_header_free(connection->response);
        connection->response = nullptr;
    }
    request_log(connection);
    return 1;
}

// LOGIN_OK: logged in. LOGIN_ANSWERED: fail has already sent a page. LOGIN_DEAD: the control
// connection failed and nothing has been sent; session_start then answers "noconnect".
enum { LOGIN_OK, LOGIN_ANSWERED, LOGIN_DEAD };

// Follows greeting, USER and PASS. ftp_code_wait returns the asked codes or any other final reply,
// so each step tests the exact code it got.
int login(FtpRequest &r) {
    CONNECTION_T *connection = r.connection;
    // A new control connection starts with the server's greeting.
    int code = ftp_code_wait(connection, 220, -1);
    if (code == -1) return LOGIN_DEAD;
    if (code != 220) {
        putlog(LOG_ERROR, "ftp: connection failed to %s %s", connection->request->method, request_url(connection));
        fail(connection, "noconnect", 404);
        return LOGIN_ANSWERED;
    }
    if (!command_send(connection, "USER " + r.user)) return LOGIN_DEAD;
    code = ftp_code_wait(connection, 331, 530);
    if (code == -1) return LOGIN_DEAD;
    // 230 straight after USER means no password is needed, so PASS is not sent.
    if (code == 230) return LOGIN_OK;
    if (code != 331 && code != 332) {
        putlog(LOG_ERROR, "ftp: authentication failed for user: %s", r.user.c_str());
        fail(connection, "badauth", 404);
        return LOGIN_ANSWERED;
    }
    code = -1;
    // 202 (command superfluous) after PASS is taken as logged in, the same as 230. A failed send
    // leaves code at -1 and gives "badauth".
    if (command_send(connection, "PASS " + r.password)) code = ftp_code_wait(connection, 230, 530);
    if (code != 230 && code != 202) {
        putlog(LOG_ERROR, "ftp: authentication failed for user: %s, reason: invalid password", r.user.c_str());
        fail(connection, "badauth", 404);
        return LOGIN_ANSWERED;
    }
    return LOGIN_OK;
}

// Logs in (unless the pooled connection already is) and sets binary mode.
// False when the request has ended.
bool session_start(FtpRequest &r) {
    CONNECTION_T *connection = r.connection;
    const char *method = connection->request->method;
    for (int attempt = 0;; attempt++) {
        bool pooled = (connection->flags & CONN_POOLED_SERVER) != 0;
        int state = pooled ? LOGIN_OK : login(r);
        if (state == LOGIN_ANSWERED) return false;
        int code = -1;
        if (state == LOGIN_OK && command_send(connection, "TYPE I")) code = ftp_code_wait(connection, 200, -1);
        if (code == 200) break;
        if (pooled && attempt < 3) {
            // A pooled connection the server has meanwhile closed: a new one.
            connection->flags &= ~CONN_POOLED_SERVER;
            if (protocol_reconnect(connection) < 0) {
                putlog(LOG_ERROR, "ftp: connection failed again to %s %s", method, request_url(connection));
                fail(connection, "noconnect", 404);
                return false;
            }
            continue;
        }
        putlog(LOG_ERROR, "ftp: connection failed to %s %s", method, request_url(connection));
        fail(connection, "noconnect", 404);
        return false;
    }
    // The server connection is kept for reuse and marked pooled, so a later pass through
    // session_start on it skips the login.
    keepalive_server_keep(connection);
    connection->flags |= CONN_POOLED_SERVER;
    return true;
}

// Reads a listing over a data connection and the reply that ends it.
Filebuf *listing_get(CONNECTION_T *connection) {
    // LIST with no argument lists the current directory, which the caller has just set with CWD.
    Socket *data = ftp_transfer_setup(connection, "LIST");
    if (!data) return nullptr;
    // A listing that never ends, or trickles, cannot hold the worker.
    Filebuf *listing = ftp_transfer_filebuf(connection, data, FTP_LISTING_MAX, ftp_timeout() * 5);
    delete data;
    if (!listing) return nullptr;
    // Any 2xx ends the listing well, not only 226 or 250.
    int code = ftp_code_wait(connection, 226, 250);
    if (code < 200 || code >= 300) {
        delete listing;
        return nullptr;
    }
    return listing;
}

// A host name as compared: without IPv6 brackets or a final dot.
std::string host_compared(std::string host) {
    // "[::1]" becomes "::1". "host.example." and "host.example.." both become "host.example".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    while (!host.empty() && host.back() == '.') host.pop_back();
    return host;
}

// Whether the request's Referer is a directory listing (a path ending in
// '/') of the FTP server the request goes to: scheme ftp, the same host and
// port (21 when it names none). Browsers drop the user from a Referer, so
// any user in it is ignored. A page on any other site can make a browser
// ask for a listing URL with an action in its query; only the listing's own
// form may act with the user's login.
bool referer_same_listing(const HEADER *request) {
    const char *referer = request->referer;
    static const char scheme[] = "ftp://";
    // The scheme is compared without regard to case, and a request without a host never matches.
    if (!referer || strncasecmp(referer, scheme, sizeof scheme - 1) != 0 || !request->host) return false;
    std::string rest(referer + sizeof scheme - 1);
    size_t slash = rest.find_first_of("/?#");
    if (slash == std::string::npos || rest[slash] != '/') return false;
    // Without a '?' or '#' after the slash, find gives npos, and substr takes everything to the
    // end.
    std::string path = rest.substr(slash, rest.find_first_of("?#", slash) - slash);
    if (path.back() != '/') return false;
    std::string authority = rest.substr(0, slash);
    size_t at = authority.rfind('@');
    if (at != std::string::npos) authority.erase(0, at + 1);
    // A bracketed IPv6 host ends after its ']', and an unclosed bracket fails. Otherwise the host
    // runs to the first ':' or to the end.
    size_t host_end = authority[0] == '[' ? authority.find(']') : authority.find(':');
    if (authority[0] == '[') {
        if (host_end == std::string::npos) return false;
        host_end++;
    }
    std::string host = authority.substr(0, host_end), port_text;
    if (host_end < authority.size()) {
        if (authority[host_end] != ':') return false;
        port_text = authority.substr(host_end + 1);
    }
    long port = 21;
    if (!port_text.empty()) {
        // The port may hold only digits, at most five, so signs, blanks and oversized numbers
        // cannot pass strtol.
        if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos) return false;
        port = strtol(port_text.c_str(), nullptr, 10);
    }
    return port == request->port && !host.empty() &&
           strcasecmp(host_compared(host).c_str(), host_compared(request->host).c_str()) == 0;
}

// Whether a raw command would set up a data connection: PORT and EPRT
// point the server at any address (a bounce), PASV and EPSV open one.
// Anything before the verb that is no letter (blanks, Telnet bytes) is
// passed over, as a server may.
bool data_connection_command(const std::string &command) {
    size_t verb = 0;
    while (verb < command.size() && !isalpha((unsigned char)command[verb])) verb++;
    for (const char *refused : {"PORT", "EPRT", "PASV", "EPSV"})
        if (strncasecmp(command.c_str() + verb, refused, 4) == 0) return true;
    return false;
}

// Whether the listing's form actions of this request may run; logs why
// not.
bool form_actions_allowed(FtpRequest &r, const std::string &action) {
    HEADER *request = r.connection->request;
    if (!referer_same_listing(request)) {
        putlog(LOG_SECURITY, "ftp: ignored the action %s for %s: not asked from a listing of this server (Referer: %s)",
               action.c_str(), request_url(r.connection), request->referer ? request->referer : "none");
        return false;
    }
    // A raw command is checked for data-connection verbs only after the Referer test.
    if (action == "raw" && data_connection_command(r.form.get("argument"))) {
        putlog(LOG_SECURITY, "ftp: ignored the raw command for %s: it would set up a data connection",
               request_url(r.connection));
        return false;
    }
    return true;
}

// The form actions of a listing page; their replies are read and dropped.
void form_actions(FtpRequest &r) {
    CONNECTION_T *connection = r.connection;
    std::string action = r.form.get("action"), argument = r.form.get("argument"), filename = r.form.get("filename");
    static const char *const acting[] = {"mkdir", "raw", "delete", "rmdir", "rename"};
    bool acts = false;
    for (const char *name : acting) acts = acts || action == name;
    if (!acts || !form_actions_allowed(r, action)) return;
    std::vector<std::string> commands;
    if (!action.empty() && !argument.empty()) {
        if (action == "mkdir") commands.push_back("MKD " + argument);
        if (action == "raw") commands.push_back(argument);
    }
    if (!action.empty() && !filename.empty()) {
        if (action == "delete") commands.push_back("DELE " + filename);
        if (action == "rmdir") commands.push_back("RMD " + filename);
    }
    if (action == "rename" && !argument.empty() && !filename.empty()) {
        commands.push_back("RNFR " + filename);
        commands.push_back("RNTO " + argument);
    }
    for (const std::string &command : commands) {
        putlog(LOG_DEBUG, "ftp: form action: %s", command.c_str());
        // Each reply is read up to its first final code and ignored, so a refused command shows
        // nothing to the user. A failed send or read stops the commands that remain.
        if (!command_send(connection, command) || ftp_code_wait(connection, -1, -1) == -1) break;
    }
    // After a command of the user's own the session's state is unknown.
    if (action == "raw" && !commands.empty()) keepalive_server_end(connection);
}

// Answers a directory path. Any cache object for the URL is invalidated, because listings are not
// stored. A path without a final '/' is redirected, and otherwise the listing is fetched and shown
// raw or parsed.
int directory(FtpRequest &r) {
    CONNECTION_T *connection = r.connection;
    HEADER *request = connection->request;
    if (connection->cache && cache_section) {
        cache_section->invalidate(connection->cache);
        connection->cache = nullptr;
        connection->flags &= ~(CONN_REVALIDATE | CONN_CACHE_WRITE);
    }
    // Example: raw path "/pub" gives a 302 with Location "/pub/".
    if (r.raw_path.empty() || r.raw_path.back() != '/') {
        HEADER *head = header_new();
        head->type = HEADER_RESPONSE;
        head->version = 2;
        head->code = 302;
        head->location = xstrdup((r.raw_path + "/").c_str());
        // An empty body with an explicit length lets the client connection stay usable after the
        // redirect.
        head->content_length = 0;
        head->flags |= HEADER_LENGTH;
        connection->response = head;
        header_send(head, connection, 0, HEADER_KIND_CLIENT);
        connection->log.status = 302;
        connection->log.size = 0;
        http_header_free(head);
        connection->response = nullptr;
        request_log(connection);
        return 1;
    }
    // Form actions run before LIST, so the listing shown already reflects a directory made,
    // renamed or deleted.
    form_actions(r);

    Filebuf *listing = listing_get(connection);
    if (!listing) {
        putlog(LOG_ERROR, "ftp: failed to LIST %s %s", request->method, request_url(connection));
        return fail(connection, "noconnect", 404);
    }
    // With the "raw" URL command, the server's listing text is shown as received, without parsing
    // or sorting.
    if (url_command_find(connection->url_commands, "raw")) {
        show_rawlist(connection, listing);
        delete listing;
        request_log(connection);
        return 1;
    }
    dir_t *list = dir_list_parse(listing);
    delete listing;
    // The "rematch" action with an argument filters the parsed entries through dir_list_filter.
    if (r.form.get("action") == "rematch" && !r.form.get("argument").empty())
        list = dir_list_filter(list, r.form.get("argument").c_str());

    std::string order = r.form.get("order"), field = r.form.get("field");
    int order_value = order == "ascending" ? DIRLIST_ASCENDING : order == "descending" ? DIRLIST_DESCENDING : -1;
    int field_value = field == "name"   ? DIRLIST_NAME
                      : field == "size" ? DIRLIST_SIZE
                      : field == "date" ? DIRLIST_DATE
                                        : -1;
    // Both values must be known. If either is missing or unknown, both take the section's
    // defaults, or ascending with no field when there is no section. For example,
    // "order=descending" alone falls back fully.
    if (order_value < 0 || field_value < 0) {
        order_value = ftp_section ? ftp_section->sortorder_get() : DIRLIST_ASCENDING;
        field_value = ftp_section ? ftp_section->sortfield_get() : DIRLIST_NONE;
    }
    list = dir_list_sort(list, order_value, field_value);
    show_dirlist(connection, list);
    dir_list_free(list);
    request_log(connection);
    return 1;
}

// Sends a buffered body through the response stages; false when one of
// them answered instead.
bool body_send(CONNECTION_T *connection, Filebuf *body) {
    // A client that has gone away gets nothing, and the call still counts as sent.
    if (connection->flags & CONN_CLIENT_DROPPED) return true;
    // The pre-stage answering with 1, process_response failing, or a nonzero post-stage result
    // means a stage has answered.
    if (hooks.Execute(HOOK_PRERESPMOD, connection, body) == 1) return false;
    if (!process_response(connection, body)) return false;
    if (hooks.Execute(HOOK_POSTRESPMOD, connection, body) != 0) return false;
    HEADER *response = connection->response;
    // The length is set from the buffer as it stands after the stages, not from the listed size.
    response->content_length = (uint64_t)body->size;
    response->flags |= HEADER_LENGTH;
    header_send(response, connection, 0, HEADER_KIND_CLIENT);
    http_send_body(connection, body);
    return true;
}

std::string last_modified_text(const dir_t *entry) {
    char text[64];
    // The listing's date is formatted as an HTTP date in GMT. When strftime fails, the text is
    // empty.
    if (!strftime(text, sizeof text, "%a, %d %b %Y %T GMT", &entry->date)) text[0] = '\0';
    return text;
}

// Revalidation of the held object by the listed date. True when the stored
// copy was served.
bool revalidate(FtpRequest &r, dir_t *entry, bool buffered) {
    CONNECTION_T *connection = r.connection;
    const char *url = request_url(connection);
    char *stored = cache_object_head(connection->cache);
    HEADER *old = stored ? http_header_parse_response(stored) : nullptr;
    free(stored);
    bool same = false;
    if (old && old->last_modified) {
        time_t listed = http_date_parse(last_modified_text(entry).c_str());
        same = listed > 0 && listed == http_date_parse(old->last_modified);
    }
    if (!same) {
        http_header_free(old);
        statdecr_cachehit(connection);
        statincr_cachemiss(connection);
        statincr_cacherefreshmiss(connection);
        connection->log.set_cachecode(CACHECODE_TCP_REFRESH_MISS);
        putlog(LOG_CACHE, "ftp: validation failed: %s", url);
        cache_section->invalidate(connection->cache);
        connection->cache = nullptr;
        connection->flags &= ~CONN_REVALIDATE;
        return false;
    }
    putlog(LOG_CACHE, "ftp: validated: %s", url);
    statincr_cacherefreshhit(connection);
    connection->log.set_cachecode(CACHECODE_TCP_REFRESH_HIT);
    connection->flags &= ~CONN_REVALIDATE;
    connection->flags |= CONN_VALIDATED;
    cache_section->validated(connection->cache);
    http_header_free(connection->response);
    // The stored head becomes the response, and finish frees it later.
    connection->response = old;
    time_t stored_at = cache_object_stored(connection->cache);
    time_t now = utc_time(nullptr);
    char age[32];
    // Age is the number of seconds since the object was stored: stored 100 seconds ago gives
    // "100". A stored time ahead of now gives 0.
    snprintf(age, sizeof age, "%lu", (unsigned long)(now > stored_at ? now - stored_at : 0));
    free(old->age);
    old->age = xstrdup(age);
    // When the transfer limit is reached, nothing is sent, but the request still counts as served.
    if (!transfer_limit_check(connection)) return true;
    xcache_header_update(connection, 0);
    // HEAD gets the stored header only. A buffered request gets the stored body through the
    // response stages. Otherwise the header is sent and the object streamed from the cache, with
    // the byte count kept in transferred.
    if (connection->flags & CONN_HEAD) {
        header_send(old, connection, 0, HEADER_KIND_CLIENT);
    } else if (buffered) {
        Filebuf *body = cache_section->read_filebuf(connection->cache);
        if (body) body_send(connection, body);
        delete body;
    } else {
        header_send(old, connection, 0, HEADER_KIND_CLIENT);
        connection->transferred = (unsigned)cache_section->send(connection->cache, connection, 0);
    }
    return true;
}

// Answers a file path. It changes to the parent directory and lists it to learn the file's size
// and date. It then revalidates or opens a cache object as the flags say, and sends RETR for the
// whole path, relaying or buffering the data.
int file(FtpRequest &r) {
    CONNECTION_T *connection = r.connection;
    HEADER *request = connection->request;
    const char *method = request->method;
    const char *url = request_url(connection);
    size_t slash = r.path.rfind('/');
    // r.path starts with '/', so slash is found. "/pub/a.txt" gives the parent "/pub/" and the
    // name "a.txt".
    std::string parent = r.path.substr(0, slash + 1), name = r.path.substr(slash + 1);

    int code = -1;
    if (command_send(connection, "CWD " + parent)) code = ftp_code_wait(connection, 250, 550);
    if (code == -1) return fail(connection, "noconnect", 404);
    if (code == 550) {
        putlog(LOG_ERROR, "ftp: file not found %s %s", method, url);
        return fail(connection, "nofile", 404);
    }
    if (code != 250) {
        putlog(LOG_ERROR, "ftp: Bad response from FTP server for %s %s", method, url);
        return fail(connection, "badresponse", 404);
    }
    Filebuf *listing = listing_get(connection);
    if (!listing) {
        putlog(LOG_ERROR, "ftp: failed to LIST %s %s", method, url);
        return fail(connection, "noconnect", 404);
    }
    dir_t *list = dir_list_parse(listing);
    delete listing;
    dir_t *entry = dir_list_find(list, name.c_str());

    HEADER *response = header_new();
    response->type = HEADER_RESPONSE;
    response->version = 2;
    response->code = 200;
    connection->response = response;
    // Without a listed entry, there is no length or date. Client keep-alive ends, and any cache
    // object is closed, with the write flag passed, and revalidation is dropped.
    if (entry) {
        response->last_modified = xstrdup(last_modified_text(entry).c_str());
        response->content_length = entry->size;
        response->flags |= HEADER_LENGTH;
    } else {
        keepalive_client_end(connection);
        if (connection->cache) {
            cache_section->cache_close(connection->cache, (connection->flags & CONN_CACHE_WRITE) != 0);
            connection->cache = nullptr;
            connection->flags &= ~(CONN_REVALIDATE | CONN_CACHE_WRITE);
        }
        putlog(LOG_WARNING, "ftp: failed to retrieve FTP file information %s %s", method, url);
    }

    // Buffering needs both the processing flag and buffer_check's consent.
    bool buffered = (connection->flags & CONN_PROCESSING) && buffer_check(connection);
    putlog(LOG_DEBUG, "buffering: %d processing: %d", buffered ? 1 : 0, (connection->flags & CONN_PROCESSING) ? 1 : 0);

    // A failed revalidation has already dropped the cache object, so the code goes on to fetch the
    // file.
    if (entry && connection->cache && (connection->flags & CONN_REVALIDATE) && revalidate(r, entry, buffered)) {
        dir_list_free(list);
        return finish(connection);
    }
    // Only anonymous logins are stored, so a file behind a user's login is never stored under its
    // URL. The head stored is the response header rendered as for the client.
    bool anonymous = strcasecmp(r.user.c_str(), "anonymous") == 0;
    if (entry && anonymous && !(connection->flags & CONN_HEAD) && cache_section && cacheable(request)) {
        Filebuf head;
        header_send_filebuf(&head, response, connection, HEADER_KIND_CLIENT);
        std::string text(head.data ? head.data : "", (size_t)head.size);
        unsigned flags = CACHE_CREATE | ((connection->flags & CONN_PREFETCH) ? CACHE_PREFETCHED : 0);
        connection->cache = cache_section->cache_open(connection, url, text.c_str(), flags);
        if (connection->cache) {
            putlog(LOG_CACHE, "ftp: create: %s", url);
            connection->flags |= CONN_CACHE_WRITE;
        }
    }
    dir_list_free(list);
    // entry points into the list freed just above.
    entry = nullptr;
    // Past the transfer limit the request ends without a page, but 1 is returned.
    if (!transfer_limit_check(connection)) {
        fail(connection, nullptr, 0);
        return 1;
    }
    xcache_header_update(connection, 1);
    if (connection->flags & CONN_HEAD) {
        header_send(response, connection, 0, HEADER_KIND_CLIENT);
        return finish(connection);
    }

    // RETR names the full path, not the name alone.
    Socket *data = ftp_transfer_setup(connection, "RETR " + r.path);
    if (!data) {
        putlog(LOG_ERROR, "ftp: failed to retrieve FTP file %s %s", method, url);
        return fail(connection, "nofile", 404);
    }
    // protocol_ftp_read_callback is registered for the data socket's read events, with the
    // connection as its data.
    data->CallBackAdd(protocol_ftp_read_callback, connection, SOCKET_EVENT_READ);
    Filebuf *body = nullptr;
    long long received = 0;
    // Unbuffered, the header goes out first and the data is relayed. Buffered, the whole body is
    // read up to HTTP_BODY_MAX with no overall deadline, each read waiting one time-out.
    if (!buffered) {
        header_send(response, connection, 0, HEADER_KIND_CLIENT);
        received = ftp_transfer(connection, data);
    } else {
        buffertimeout_set(connection);
        body = ftp_transfer_filebuf(connection, data, HTTP_BODY_MAX, 0);
        if (body) received = body->size;
    }
    delete data;
    // The final reply comes after the data connection closes. A 2xx put back by reply_keep is read
    // here.
    code = ftp_code_wait(connection, 226, 250);
    // Whole means confirmed by the server and, when the listing gave a
    // size, every byte of it.
    bool complete = code >= 200 && code < 300 && !(connection->flags & CONN_FAILED) &&
                    (!(response->flags & HEADER_LENGTH) || (uint64_t)received == response->content_length);
    if (!complete) {
        // A cut file is never passed on, nor kept, as whole.
        putlog(LOG_ERROR, "ftp: failed to retrieve FTP file %s %s", method, url);
        connection->flags |= CONN_FAILED;
        keepalive_end(connection);
        if (buffered) {
            delete body;
            return fail(connection, "nofile", 404);
        }
        // Unbuffered, the header has already gone out, so only the log is written, with status
        // 200.
        return finish(connection);
    }
    if (buffered) {
        // Reached only when the listing gave no size or a size of zero. Otherwise a missing body
        // failed the length check above.
        if (!body) return fail(connection, "nofile", 404);
        bool sent = body_send(connection, body);
        delete body;
        // A response stage answered the client itself, so the log record is written without
        // finish's status 200.
        if (!sent) {
            http_header_free(connection->response);
            connection->response = nullptr;
            request_log(connection);
            return 1;
        }
    }
    return finish(connection);
}

// Relays a file that is being stored: a client that goes away ends only
// the relay, not the read, so a file that came whole is kept whole.
// Marks the connection failed when the data connection did not end cleanly.
long long transfer_keeping(CONNECTION_T *connection, Socket *data) {
    // 64 KiB blocks. Each read waits at most one FTP time-out, so a stalled server ends the loop
    // as a failure.
    std::vector<char> block(65536);
    long long moved = 0;
    for (;;) {
        int got = data->Read(block.data(), (int)block.size(), ftp_timeout());
        if (got == 0) break;
        if (got < 0) {
            connection->flags |= CONN_FAILED;
            break;
        }
        moved += got;
        // Once the client has gone, bytes are still read, so the cache object can receive the file
        // whole.
        Socket *client = (connection->flags & CONN_CLIENT_DROPPED) ? nullptr : connection->client;
        if (client && client->Write(block.data(), got) < 0) {
            putlog(LOG_DEBUG, "ftp: client gone, the file is read on for the cache: %s", request_url(connection));
            keepalive_client_end(connection);
            delete connection->client;
            connection->client = nullptr;
            connection->flags |= CONN_CLIENT_DROPPED;
        }
    }
    if (connection->client && !(connection->flags & CONN_CLIENT_DROPPED)) connection->client->Flush();
    return moved;
}

}  // namespace

// Decodes "%XX" only when two digits follow that hex_digit accepts. "%4" and "%zz" stay as they
// are, and "a%2Fb" becomes "a/b". Any forbidden character, decoded or literal, such as "%0A",
// makes the whole text refused.
bool ftp_text_decode(const std::string &text, std::string *out) {
    out->clear();
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        int high = c == '%' && i + 2 < text.size() ? hex_digit(text[i + 1]) : -1;
        int low = high >= 0 ? hex_digit(text[i + 2]) : -1;
        if (low >= 0) {
            c = (char)(high * 16 + low);
            i += 2;
        }
        if (forbidden(c)) return false;
        *out += c;
    }
    return true;
}

// Returns code1 or code2 when they come, or the first final (2xx or higher) reply of any code. So
// a caller must still test the exact code. Up to 16 replies are read. Read failures and 16
// preliminaries in a row give -1.
int ftp_code_wait(CONNECTION_T *connection, int code1, int code2, std::string *text) {
    // Preliminary replies are few; a server sending nothing else is not
    // waited on for ever.
    for (int i = 0; i < 16; i++) {
        int code = reply_read(connection->server, text);
        if (code < 0) return -1;
        if (code == code1 || code == code2 || code >= 200) return code;
    }
    return -1;
}

Socket *ftp_transfer_setup(CONNECTION_T *connection, const std::string &command) {
    if (!connection->server) return nullptr;
    // Without a section, passive mode is used.
    int passive = ftp_section ? ftp_section->passive_get() : 1;
    return passive ? passive_setup(connection, command) : active_setup(connection, command);
}

// Collects the data connection until it ends. Read errors, a total deadline that has passed, or a
// body past limit give null, and any partial data is discarded. With limit 1000 and 900 bytes
// held, a 200 byte read fails, while exactly 1000 bytes pass. A total_timeout of zero or less sets
// no overall deadline, so each read waits at most one FTP time-out.
Filebuf *ftp_transfer_filebuf(CONNECTION_T *connection, Socket *data, long long limit, int total_timeout) {
    (void)connection;
    long long deadline = total_timeout > 0 ? clock_elapsed_s() + total_timeout : 0;
    Filebuf *buffer = new Filebuf();
    std::vector<char> block(65536);
    for (;;) {
        int wait = ftp_timeout();
        if (deadline) {
            long long left = deadline - clock_elapsed_s();
            if (left <= 0) break;
            if (left < wait) wait = (int)left;
        }
        int got = data->Read(block.data(), (int)block.size(), wait);
        if (got == 0) return buffer;
        if (got < 0 || buffer->size + got > limit) break;
        buffer->Add(block.data(), got);
    }
    delete buffer;
    return nullptr;
}

long long ftp_transfer(CONNECTION_T *connection, Socket *data) {
    // While a cache object is being written, the file is relayed by transfer_keeping, so a
    // vanished client does not cut the file short.
    if (connection->cache && (connection->flags & CONN_CACHE_WRITE)) return transfer_keeping(connection, data);
    // The relay reads the server side: the data connection stands in for
    // the control connection meanwhile.
    Socket *control = connection->server;
    connection->server = data;
    long long moved = net_transfer(connection, 1, -1);
    // The control connection is put back, so the final reply can be read on it.
    connection->server = control;
    return moved;
}

// Counts bytes read from the data connection against the transfer limit, and stores them when a
// cache object is being written. A null connection or an empty read does nothing. A failing cache
// write aborts the read with -1 only for prefetches. Otherwise only the limit can abort it.
int protocol_ftp_read_callback(void *data, int length, char *bytes) {
    CONNECTION_T *connection = (CONNECTION_T *)data;
    if (!connection || length <= 0) return 0;
    if (connection->cache && (connection->flags & CONN_CACHE_WRITE) && cache_section) {
        if (cache_section->add(connection->cache, bytes, length) == -1 && (connection->flags & CONN_PREFETCH))
            return -1;
    }
    connection->transferred += (unsigned)length;
    if (transfer_limit_charge(connection, (unsigned)length) == -1) return -1;
    return 0;
}

void ftp_login(const HEADER *request, std::string *user, std::string *password) {
    user->clear();
    password->clear();
    // A user in the request wins, with its password, or an empty one when it has none. Otherwise
    // the section's login is taken. If both leave the user empty, it becomes "anonymous", with the
    // section's password or an empty one.
    if (request && request->user && *request->user) {
        *user = request->user;
        *password = request->password ? request->password : "";
    } else if (ftp_section) {
        ftp_section->login_get(user, password);
    }
    if (user->empty()) *user = "anonymous";
}

int protocol_ftp(CONNECTION_T *connection) {
    HEADER *request = connection->request;
    putlog((connection->flags & CONN_PREFETCH) ? LOG_PREFETCH : LOG_REQUEST, "%s %s", request->method,
           request_url(connection));
    statincr_ftprequests(connection);

    FtpRequest r;
    r.connection = connection;
    // Example: "/pub/a%20b.txt?x=1" gives the raw path "/pub/a%20b.txt", the query "x=1" and the
    // path "/pub/a b.txt". The path is split at the first '?'.
    std::string target = request->file ? request->file : "/";
    size_t question = target.find('?');
    r.raw_path = target.substr(0, question);
    if (question != std::string::npos) r.query = target.substr(question + 1);
    std::string decoded_query;
    if (r.raw_path.empty() || r.raw_path[0] != '/') r.raw_path.insert(0, "/");
    // The query is decoded only for this check. The form is parsed from the raw query, and its
    // fields are checked once more after parsing.
    if (!ftp_text_decode(r.raw_path, &r.path) || !ftp_text_decode(r.query, &decoded_query) || !clean(request->user) ||
        !clean(request->password)) {
        putlog(LOG_WARNING, "ftp: refused a path or argument with a line break or NUL: %s", request_url(connection));
        return fail(connection, "badrequest", 400);
    }
    r.form.parse(r.query.c_str());
    for (const auto &field : r.form)
        if (!clean(field.first.c_str()) || !clean(field.second.c_str())) {
            putlog(LOG_WARNING, "ftp: refused a path or argument with a line break or NUL: %s", request_url(connection));
            return fail(connection, "badrequest", 400);
        }

    ftp_login(request, &r.user, &r.password);
    // The section's login has not been checked yet, so both parts are checked here before USER or
    // PASS can send them.
    if (!clean(r.user.c_str()) || !clean(r.password.c_str())) return fail(connection, "badauth", 404);

    // On false a page and the log record have already gone out.
    if (!session_start(r)) return 1;

    int code = -1;
    // A CWD to the whole path tells the two cases apart without a separate command. The server
    // answers 250 for a directory, and 550 is taken to mean a file, which file then looks up in
    // its parent.
    if (command_send(connection, "CWD " + r.path)) code = ftp_code_wait(connection, 250, 550);
    if (code == -1) {
        putlog(LOG_ERROR, "ftp: failed to change directory to %s", r.path.c_str());
        return fail(connection, "noconnect", 404);
    }
    if (code == 250) return directory(r);
    if (code == 550) return file(r);
    putlog(LOG_ERROR, "ftp: Bad response from FTP server for %s %s", request->method, request_url(connection));
    return fail(connection, "badresponse", 404);
}
