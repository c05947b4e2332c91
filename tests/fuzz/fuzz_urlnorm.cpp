// Fuzz target: the URL normal form the filters judge, checked against a
// model of its rules written here. The path: escapes of unreserved
// characters decoded (unless the character would complete another escape),
// then dot segments removed on a stack of segments, the query untouched;
// for rules, runs of '/' before the query read as one. The host: a numeric
// IPv4 address in any form the resolver reads (one to four parts, each
// decimal, octal with a leading 0, or hexadecimal with 0x) as its dotted
// quad. A request normalised by the code has the model's path, host and
// URL, and normalising is idempotent.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "header.h"
#include "settings.h"
#include "urlnorm.h"

namespace {

bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hex_value(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

bool unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Whether the text ends inside an escape opened by a '%' with only hex
// digits after it ("%" or "%4"): one more hex digit would complete it.
bool open_escape_at_end(const std::string &text) {
    for (size_t back = 1; back <= 2 && back <= text.size(); back++) {
        if (text[text.size() - back] == '%') return true;
        if (!hex(text[text.size() - back])) return false;
    }
    return false;
}

std::string decode_model(const std::string &path) {
    std::string out;
    size_t i = 0;
    while (i < path.size()) {
        if (path[i] == '%' && i + 2 < path.size() && hex(path[i + 1]) && hex(path[i + 2])) {
            unsigned char c = (unsigned char)(hex_value(path[i + 1]) * 16 + hex_value(path[i + 2]));
            if (unreserved(c) && !(hex((char)c) && open_escape_at_end(out))) {
                out += (char)c;
                i += 3;
                continue;
            }
        }
        out += path[i++];
    }
    return out;
}

// Dot segments on a stack: "." stays where it is, ".." takes the segment
// before it away; either one last leaves the path ending in '/'.
std::string dots_model(const std::string &path) {
    std::vector<std::string> segments;
    size_t start = 1;
    bool directory = false;
    for (;;) {
        size_t slash = path.find('/', start);
        std::string segment = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        bool last = slash == std::string::npos;
        directory = false;
        if (segment == ".") {
            directory = last;
        } else if (segment == "..") {
            if (!segments.empty()) segments.pop_back();
            directory = last;
        } else {
            segments.push_back(segment);
        }
        if (last) break;
        start = slash + 1;
    }
    std::string out;
    for (const std::string &segment : segments) out += "/" + segment;
    if (out.empty() || directory) out += "/";
    return out;
}

std::string path_model(const std::string &target) {
    if (target.empty() || target[0] != '/') return target;
    size_t query = target.find('?');
    std::string path = target.substr(0, query);
    std::string normal = dots_model(decode_model(path));
    return query == std::string::npos ? normal : normal + target.substr(query);
}

std::string rules_model(const std::string &target) {
    size_t query = target.find('?');
    std::string path = target.substr(0, query), out;
    for (char c : path)
        if (!(c == '/' && !out.empty() && out.back() == '/')) out += c;
    return query == std::string::npos ? out : out + target.substr(query);
}

// One part of a numeric host, from *at: 0x hex, 0 octal or decimal; false
// when it is none or passes 32 bits. It ends where its digits end.
bool number_part(const std::string &host, size_t *at, uint64_t *value) {
    size_t i = *at;
    if (i >= host.size() || host[i] < '0' || host[i] > '9') return false;
    unsigned base = 10;
    if (host[i] == '0' && i + 2 < host.size() && (host[i + 1] == 'x' || host[i + 1] == 'X') && hex(host[i + 2])) {
        base = 16;
        i += 2;
    } else if (host[i] == '0') {
        base = 8;
    }
    uint64_t v = 0;
    for (; i < host.size(); i++) {
        char c = host[i];
        unsigned digit;
        if (c >= '0' && c <= '9') digit = (unsigned)(c - '0');
        else if (base == 16 && hex(c)) digit = (unsigned)hex_value(c);
        else break;
        if (digit >= base) break;
        v = v * base + digit;
        if (v > 0xFFFFFFFFull) return false;
    }
    *at = i;
    *value = v;
    return true;
}

std::string host_model(const std::string &host) {
    std::vector<uint64_t> parts;
    size_t at = 0;
    for (;;) {
        uint64_t value;
        if (!number_part(host, &at, &value)) return host;
        parts.push_back(value);
        if (at == host.size()) break;
        if (host[at] != '.' || parts.size() == 4) return host;
        at++;
    }
    // Every part but the last is one byte; the last fills the rest.
    uint64_t address = 0;
    for (size_t i = 0; i + 1 < parts.size(); i++) {
        if (parts[i] > 255) return host;
        address |= parts[i] << (24 - 8 * i);
    }
    unsigned rest_bits = 32 - 8 * (unsigned)(parts.size() - 1);
    if (parts.back() >> rest_bits) return host;
    address |= parts.back();
    char text[16];
    snprintf(text, sizeof text, "%u.%u.%u.%u", (unsigned)(address >> 24), (unsigned)(address >> 16) & 255,
             (unsigned)(address >> 8) & 255, (unsigned)address & 255);
    return text;
}

void path_checks(const std::string &target) {
    std::string normal = url_path_normalise(target);
    check(normal == path_model(target));
    check(url_path_normalise(normal) == normal);
    check(url_path_for_rules(target) == rules_model(target));
}

void host_checks(const std::string &host) {
    std::string normal = url_host_normalise(host);
    check(normal == host_model(host));
    check(url_host_normalise(normal) == normal);
}

std::string text_of(const char *text) { return text ? text : ""; }

void request_checks(const std::string &text) {
    HEADER *request = http_header_parse_request(text.c_str());
    if (!request) return;
    std::string file = text_of(request->file), host = text_of(request->host), url = text_of(request->url);
    std::string file_expected = request->file && request->type != HEADER_CONNECT ? path_model(file) : file;
    std::string host_expected = request->host && *request->host ? host_model(host) : host;
    bool changed = file_expected != file || host_expected != host;
    check(url_request_normalise(request) == changed);
    check(text_of(request->file) == file_expected);
    check(text_of(request->host) == host_expected);
    if (changed && request->url && !host.empty())
        url = text_of(request->protocol) + "://" + host_expected + ":" + std::to_string(request->port) + file_expected;
    check(text_of(request->url) == url);
    check(!url_request_normalise(request));
    http_header_free(request);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    loglevel = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 8192) return 0;
    std::string text(reinterpret_cast<const char *>(data), size);
    path_checks(text);
    size_t newline = text.find('\n');
    host_checks(text.substr(0, newline));
    // The input as the target of a request line, and as a whole head.
    std::string target = text.substr(0, text.find_first_of(" \r\n"));
    if (!target.empty()) request_checks("GET " + target + " HTTP/1.1\r\nHost: example.com\r\n\r\n");
    request_checks(text);
    return 0;
}
