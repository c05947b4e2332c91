// Fuzz target: URL commands, checked against a model of their meaning
// written here: the labels "xx--name." and "xx--name[options]." in front of
// a host and what is left after them; the labels written back; a redirect
// location with the commands in front of its host; the checks the "bypass"
// options skip; and what a request carries: commands from its host, its
// Host header or its first path segment, else adopted from its Referer or
// answered with a redirect that puts them in front of the URL.
//
// The first byte: bits 0-1 the request's form, bit 2 whether it has a
// Referer. Then lines: the host text, a redirect location, the request's
// path, the Referer.
#include <ctype.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "connection.h"
#include "fuzz_support.h"
#include "header.h"
#include "settings.h"
#include "socket.h"
#include "urlcommand.h"

namespace {

// The model's form of one command label. has_options records whether a closing ']' was found, so
// "xx--a[]." (options present but empty) and "xx--a." compare unequal even though both carry empty
// options text.
struct Command {
    std::string name;
    bool has_options;
    std::string options;
    bool operator==(const Command &o) const {
        return name == o.name && has_options == o.has_options && options == o.options;
    }
};

// The commands in the order their labels appear, and rest: the text after the last accepted
// label's '.', or the whole input when no label was taken.
struct Parsed {
    std::vector<Command> commands;
    std::string rest;
};

// Only the text is lowered and the word is already lower case, so "XX--" and "xX--" open a label
// as well. The size test keeps the four reads inside the string.
bool starts_label(const std::string &text, size_t at) {
    static const char word[] = "xx--";
    if (text.size() < at + 4) return false;
    for (size_t i = 0; i < 4; i++)
        if (tolower((unsigned char)text[at + i]) != word[i]) return false;
    return true;
}

// Labels one after the other, each up to its first '.'; one without a '.'
// or with a control character ends them.
Parsed parse_model(const std::string &text) {
    Parsed p;
    size_t at = 0;
    // Each pass takes one label up to the first '.' after at, so options never hold a '.':
    // "xx--a[1.2].h" gives the label "a[1", name "a" without options, and parsing stops at "2].h",
    // which becomes the rest.
    while (starts_label(text, at)) {
        size_t dot = text.find('.', at);
        if (dot == std::string::npos) break;
        std::string label = text.substr(at + 4, dot - at - 4);
        bool control = false;
        // The scan covers the "xx--" prefix as well as the label, and a label holding a control
        // character ends parsing without being taken.
        for (size_t i = at; i < dot; i++)
            if ((unsigned char)text[i] < 0x20 || text[i] == 0x7f) control = true;
        if (control) break;
        Command c{label, false, ""};
        // A '[' without a later ']' still cuts the name there: "xx--a[b.h" yields name "a",
        // has_options false, rest "h".
        size_t open = label.find('[');
        if (open != std::string::npos) {
            c.name = label.substr(0, open);
            size_t close = label.find(']', open + 1);
            if (close != std::string::npos) {
                c.has_options = true;
                c.options = label.substr(open + 1, close - open - 1);
            }
        }
        p.commands.push_back(c);
        at = dot + 1;
    }
    p.rest = p.commands.empty() ? text : text.substr(at);
    return p;
}

// Brackets appear exactly when has_options is set, so parsing this output gives back any list
// parse_model produced.
std::string labels_model(const std::vector<Command> &commands) {
    std::string out;
    for (const Command &c : commands) out += "xx--" + c.name + (c.has_options ? "[" + c.options + "]" : "") + ".";
    return out;
}

// The array ends at a null entry, and a null array gives an empty list. A null options pointer
// maps to has_options false with empty text.
std::vector<Command> commands_of(url_command_t **array) {
    std::vector<Command> out;
    for (url_command_t **c = array; c && *c; c++)
        out.push_back({(*c)->name, (*c)->options != nullptr, (*c)->options ? (*c)->options : ""});
    return out;
}

// The checks the first "bypass" command (any case) skips: all without
// options; with options each letter sets its check, or clears it after a
// '-' until a '+'.
unsigned int bypass_model(const std::vector<Command> &commands) {
    // The return sits inside the loop, so only the first command named "bypass" (any case)
    // decides; later ones are ignored, and with none the result is 0.
    for (const Command &c : commands) {
        if (strcasecmp(c.name.c_str(), "bypass") != 0) continue;
        // Fourteen bits, 0x1 through 0x2000. The table below has no letter for 0x400 or 0x2000, so
        // only this option-less form sets them.
        if (!c.has_options) return 0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x20 | 0x40 | 0x80 | 0x100 | 0x200 | 0x400 |
                                   0x800 | 0x1000 | 0x2000;
        static const struct {
            char letter;
            unsigned int bit;
        } letters[] = {{'f', 0x1},  {'h', 0x2},   {'m', 0x4},   {'r', 0x8},   {'c', 0x10},  {'w', 0x20},
                       {'e', 0x40}, {'p', 0x80},  {'k', 0x100}, {'d', 0x200}, {'a', 0x800}, {'i', 0x1000}};
        unsigned int bits = 0;
        bool set = true;
        // set starts true. For "fm-f+r": f sets 0x1, m sets 0x4, '-' turns to clearing and f
        // clears 0x1, '+' turns back and r sets 0x8, giving 0xc. Characters outside the table, '+'
        // and '-' among them, change no bit.
        for (char ch : c.options) {
            if (ch == '+' || ch == '-') set = ch == '+';
            for (const auto &l : letters)
                if (l.letter == ch) bits = set ? bits | l.bit : bits & ~l.bit;
        }
        return bits;
    }
    return 0;
}

// '%' and two hex digits is a byte, '+' a blank; the rest as it is.
std::string decode_model(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        // An escape needs both digits inside the text, so a trailing "%4" or "%zz" stays as
        // written; "%41+b" decodes to "A b".
        if (text[i] == '%' && i + 2 < text.size() && isxdigit((unsigned char)text[i + 1]) &&
            isxdigit((unsigned char)text[i + 2])) {
            out += (char)strtol(text.substr(i + 1, 2).c_str(), nullptr, 16);
            i += 2;
        } else {
            out += text[i] == '+' ? ' ' : text[i];
        }
    }
    return out;
}

// Used to rewrite the Referer: a blank becomes '+', letters, digits, bytes from 128 up and "+,-./"
// pass unchanged, and any other byte becomes '%' plus two lower-case hex digits, so ':' becomes
// "%3a".
std::string encode_model(const std::string &text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == ' ') out += '+';
        else if (isalnum(c) || c >= 128 || strchr("+,-./", c)) out += (char)c;
        else {
            char escape[4];
            snprintf(escape, sizeof escape, "%%%02x", c);
            out += escape;
        }
    }
    return out;
}

// A redirect location with the labels in front of its host.
std::string add_model(const std::string &labels, const std::string &location, const HEADER *request) {
    // With a scheme and "://", or a leading "//", the labels replace that prefix. A path from '/'
    // gets the request's host and port, and anything else is taken relative to the request file's
    // directory. The result is cut to 4095 characters.
    const std::string base = "http://" + labels;
    const std::string authority = std::string(request->host) + ":" + std::to_string(request->port);
    const std::string file = request->file ? request->file : "/";
    size_t scheme = 0;
    while (scheme < location.size() && (isalnum((unsigned char)location[scheme]) || strchr("+-.", location[scheme])))
        scheme++;
    std::string url;
    if (scheme > 0 && location.compare(scheme, 3, "://") == 0) url = base + location.substr(scheme + 3);
    else if (location.compare(0, 2, "//") == 0) url = base + location.substr(2);
    else if (!location.empty() && location[0] == '/') url = base + authority + location;
    else {
        // The directory is the file up to its last '/' before any '?': file "/dir/page?q=a/b" with
        // location "x" gives a URL ending in ":8080/dir/x". With no '/' the root "/" is used.
        size_t slash = file.rfind('/', file.find('?'));
        url = base + authority + (slash == std::string::npos ? "/" : file.substr(0, slash + 1)) + location;
    }
    return url.substr(0, 4095);
}

// The copy must afterwards equal the model's rest, so the parser takes the labels off the front of
// the buffer itself. The labels created from the array must match the model's text, and each model
// name must be found in it.
void parse_checks(const std::string &host, std::vector<Command> *commands) {
    char *copy = strdup(host.c_str());
    url_command_t **array = url_command_parse(copy);
    Parsed expected = parse_model(host);
    check(commands_of(array) == expected.commands);
    check(copy == expected.rest);
    char *labels = url_command_create(array);
    check(labels == labels_model(expected.commands));
    free(labels);
    for (const Command &c : expected.commands) check(url_command_find(array, c.name.c_str()) != nullptr);
    url_command_free(array);
    free(copy);
    *commands = expected.commands;
}

std::string text_of(const char *text) { return text ? text : ""; }

// A connection holding the request, its client the near end of a pair.
CONNECTION_T *connection_with(const std::string &head, int *far) {
    // On a head that does not parse, null is returned and *far is left unset. Whatever the code
    // sends to the client can then be read from the pair's other end.
    HEADER *request = http_header_parse_request(head.c_str());
    if (!request) return nullptr;
    CONNECTION_T *connection = connection_new();
    connection->request = request;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) abort();
    connection->client = new Socket(pair[0]);
    *far = pair[1];
    return connection;
}

void connection_done(CONNECTION_T *connection, int far) {
    delete connection->client;
    connection->client = nullptr;
    close(far);
    url_command_free(connection->url_commands);
    connection->url_commands = nullptr;
    http_header_free(connection->request);
    connection->request = nullptr;
    connection_free(connection);
}

// The fuzzed path becomes the target only when it starts with '/'. If that head fails to parse, a
// fixed path is used so the checks still run.
void add_checks(const std::vector<Command> &commands, const std::string &host, const std::string &location,
                const std::string &path) {
    int far;
    std::string target = !path.empty() && path[0] == '/' ? path : "/dir/page";
    CONNECTION_T *connection = connection_with("GET http://origin.example:8080" + target + " HTTP/1.1\r\n\r\n", &far);
    if (!connection) connection = connection_with("GET http://origin.example:8080/dir/page HTTP/1.1\r\n\r\n", &far);
    check(connection != nullptr && connection->request->host && connection->request->protocol);
    check(strcmp(connection->request->protocol, "http") == 0);
    char *copy = strdup(host.c_str());
    connection->url_commands = url_command_parse(copy);
    free(copy);
    char *url = url_command_add(connection, location.c_str());
    check(url == add_model(labels_model(commands), location, connection->request));
    free(url);
    // With the bypass permission granted, the bits bypass_check leaves on the connection must
    // equal those the model derives from the host's commands.
    connection->permissions = PERMISSION_BYPASS;
    bypass_check(connection);
    check(connection->bypass == bypass_model(commands));
    connection_done(connection, far);
}

// The commands a request carries, and what becomes of it.
void extract_checks(unsigned form, bool with_referer, const std::string &host, const std::string &path,
                    const std::string &referer) {
    // Form 0: absolute target on port 8080. Form 1: origin-form path with a Host header. Form 2:
    // the host as first path segment of an HTTP/1.0 request without Host. Form 3: as form 1 but
    // POST.
    std::string target = form == 0 ? "http://" + host + ":8080" + path : form == 2 ? "/" + host + path : path;
    std::string head = std::string(form == 3 ? "POST " : "GET ") + target + (form == 2 ? " HTTP/1.0" : " HTTP/1.1");
    head += "\r\n";
    if (form == 1 || form == 3) head += "Host: " + host + "\r\n";
    if (with_referer) head += "Referer: " + referer + "\r\n";
    int far;
    CONNECTION_T *connection = connection_with(head + "\r\n", &far);
    if (!connection) return;
    HEADER *request = connection->request;
    std::string host_before = text_of(request->host), header_before = text_of(request->host_header);
    std::string file_before = text_of(request->file), url_before = text_of(request->url);
    std::string referer_before = text_of(request->referer);
    // Origin-form without a host in the target. Commands come from the Host header if there is
    // one, else from the first path segment.
    bool origin = request->type == HEADER_ORIGIN && host_before.empty();

    // Its own commands.
    Parsed own;
    std::string host_after = host_before, header_after = header_before, file_after = file_before;
    std::string url_after = url_before;
    if (origin && request->host_header) {
        own = parse_model(header_before);
        header_after = own.rest;
    } else if (origin) {
        // Only a segment closed by a second '/' is read, decoded and cut at a NUL. "/xx--a.h/p"
        // yields command a and file "/p"; the file keeps its segment when no command is found.
        size_t end = file_before.find('/', 1);
        if (!file_before.empty() && file_before[0] == '/' && end != std::string::npos) {
            std::string segment = decode_model(file_before.substr(1, end - 1));
            own = parse_model(segment.substr(0, segment.find('\0')));
            if (!own.commands.empty()) file_after = file_before.substr(end);
        }
    } else if (request->host) {
        own = parse_model(host_before);
        host_after = own.rest;
        // Commands taken from the host leave a URL rebuilt from protocol, remaining host, port and
        // file.
        if (!own.commands.empty())
            url_after = text_of(request->protocol) + "://" + host_after + ":" + std::to_string(request->port) +
                        file_before;
    }

    // The Referer's.
    std::vector<Command> expected = own.commands;
    std::string referer_after = referer_before, location;
    if (request->referer) {
        // The text after "://" (all of it without one) is decoded and parsed. When it carries
        // commands, the Referer is written back as the scheme plus the encoded rest, whether or
        // not the request's own commands are kept.
        size_t scheme = referer_before.find("://");
        std::string decoded = decode_model(referer_before.substr(scheme == std::string::npos ? 0 : scheme + 3));
        Parsed inherited = parse_model(decoded.substr(0, decoded.find('\0')));
        if (!inherited.commands.empty()) {
            std::string scheme = request->protocol && *request->protocol ? request->protocol : "http";
            referer_after = scheme + "://" + encode_model(inherited.rest);
            bool has_host = !host_before.empty() || request->host_header;
            // With no commands of its own, a request adopts the Referer's when it is not a GET or
            // has no host. A GET with a host gets a redirect whose host carries the Referer's
            // labels, and keeps no commands.
            if (own.commands.empty() && (strcasecmp(request->method, "GET") != 0 || !has_host)) {
                expected = inherited.commands;
            } else if (own.commands.empty()) {
                std::string name = host_after, port = std::to_string(request->port);
                if (name.empty()) {
                    // A bracketed IPv6 literal's port follows its ']'.
                    size_t close = header_after[0] == '[' ? header_after.find(']') : 0;
                    // close is npos when '[' has no ']', and colon then stays npos, so the whole
                    // header is the name with port 80. "[::1]:81" gives "[::1]" and "81"; "h"
                    // gives "h" and "80".
                    size_t colon = close == std::string::npos ? close : header_after.find(':', close);
                    name = header_after.substr(0, colon);
                    port = colon == std::string::npos ? "80" : std::to_string(atoi(header_after.c_str() + colon + 1));
                }
                location = scheme + "://" + labels_model(inherited.commands) + name + ":" + port +
                           (file_after.empty() ? "/" : file_after);
            }
        }
    }

    int result = url_command_extract(connection);
    // A return of 0 means exactly that a redirect was expected.
    check(result == (location.empty() ? 1 : 0));
    check(commands_of(connection->url_commands) == expected);
    check(text_of(request->host) == host_after && text_of(request->host_header) == header_after);
    check(text_of(request->file) == file_after && text_of(request->url) == url_after);
    check(text_of(request->referer) == referer_after);
    // Nulled so the delete in connection_done is a no-op.
    delete connection->client;
    connection->client = nullptr;
    std::string sent = unread_bytes(far);
    // Without a redirect nothing may reach the client; with one, the reply is a 302 carrying the
    // model's Location line.
    if (location.empty()) check(sent.empty());
    else check(sent.compare(0, 13, "HTTP/1.1 302 ") == 0 && sent.find("\r\nLocation: " + location + "\r\n") != std::string::npos);
    connection_done(connection, far);
}

// Returns the text up to the next line feed and steps past it. Once past the end, each call
// returns "", so missing lines read as empty.
std::string line_of(const std::string &text, size_t *at) {
    if (*at > text.size()) return "";
    size_t end = text.find('\n', *at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(*at, end - *at);
    *at = end + 1;
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    loglevel = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > 16384) return 0;
    // The first byte is the control byte and is left out. The rest is cut at its first NUL, since
    // the code under test takes C strings.
    std::string input(reinterpret_cast<const char *>(data) + 1, size - 1);
    input = input.substr(0, input.find('\0'));
    size_t at = 0;
    std::string host = line_of(input, &at);
    std::string location = line_of(input, &at);
    std::string path = line_of(input, &at);
    std::string referer = line_of(input, &at);

    std::vector<Command> commands;
    parse_checks(host, &commands);
    add_checks(commands, host, location, path);
    extract_checks(data[0] & 3, data[0] & 4, host, path, referer);
    return 0;
}
