#include "sync.h"

#include <ctype.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <string>
#include <vector>

#include <tinyxml.h>

#include "fetch.h"
#include "filebuf.h"
#include "lockguard.h"
#include "log.h"
#include "misc.h"
#include "section.h"
#include "settings.h"
#include "templates.h"  // INTERFACE_HOST
#include "xml.h"

namespace {

// The comma list of an option; runs of commas count as one.
std::vector<std::string> names_of(const char *list) {
    std::vector<std::string> names;
    if (!list || !*list) return names;
    char **pieces = string_break(list, ',');
    for (int i = 0; pieces && pieces[i]; i++)
        if (*pieces[i]) names.push_back(pieces[i]);
    array_free(pieces);
    return names;
}

bool named(const std::vector<std::string> &names, const std::string &name) {
    for (const std::string &n : names)
        if (strcasecmp(n.c_str(), name.c_str()) == 0) return true;
    return false;
}

// The master's Last-Modified, read as the export writes it (its local time
// in the HTTP date format); -1 when it does not read so.
time_t last_modified(const char *text) {
    struct tm value;
    memset(&value, 0, sizeof value);
    if (!text || !strptime(text, "%a, %d %b %Y %T GMT", &value)) return -1;
    value.tm_isdst = -1;  // let mktime decide, or an unchanged master reloads every hour
    return mktime(&value);
}

time_t synctime_get() {
    MutexLock held(&documentlock);
    return documentsynctime;
}

const char *header_value(HEADER *head, const char *name) {
    for (const HTTP_HEADER &line : head->headers)
        if (strcasecmp(line.name.c_str(), name) == 0) return line.value.c_str();
    return nullptr;
}

// Whether -S and -E let the section be synchronised.
bool chosen(const std::string &name) {
    if (syncsections[0] && !named(names_of(syncsections), name)) return false;
    return !named(names_of(nosyncsections), name);
}

// Whether every chosen section would take doc; false with the complaint.
bool sections_check(TiXmlDocument *doc, std::string *why) {
    for (auto &entry : Section::map)
        if (chosen(entry.first) && !entry.second->load_check(doc, why)) return false;
    return true;
}

// Loads the chosen sections from doc (documentlock held); false when one
// of them failed.
bool sections_load(TiXmlDocument *doc) {
    bool failed = false;
    for (auto &entry : Section::map) {
        const std::string &name = entry.first;
        if (!chosen(name)) continue;
        try {
            entry.second->load(doc, 1);
            putlog(LOG_SYNC, "syncronized section: %s", name.c_str());
        } catch (const ConfigError &) {
            putlog(LOG_ERROR, "sync: failed to syncronize section: %s ", name.c_str());
            failed = true;
        }
    }
    return !failed;
}

// A request to the master's interface (path below it): a GET, or the POST
// of a form; null when no whole answer came.
HTTPRESPONSE *master_ask(const char *path, const std::vector<HTTP_HEADER> &headers, const std::string *form,
                         long long limit) {
    std::string text =
        "http://" + std::string(masterhost) + ":" + std::to_string(masterport) + "/" + INTERFACE_HOST + path;
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    URL *url = url_parse(buffer.data());
    if (!url) {
        putlog(LOG_ERROR, "sync: cannot make a URL of %s", text.c_str());
        return nullptr;
    }
    HTTPRESPONSE *reply = http_fetch(url, headers.empty() ? nullptr : &headers, limit, form);
    url_free(url);
    return reply;
}

// Every byte but letters and digits percent-encoded, for a form value.
std::string form_value(const char *text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char *p = text; *p; p++) {
        unsigned char c = (unsigned char)*p;
        if (isalnum(c)) out += (char)c;
        else out += std::string("%") + hex[c >> 4] + hex[c & 15];
    }
    return out;
}

HTTP_HEADER header_line(const char *name, const std::string &value) {
    HTTP_HEADER line;
    line.name = name;
    line.value = value;
    return line;
}

// The master's interface login: a session opened with its login form, as a
// browser opens one, so that the URL (and so every log line) never holds
// the password. Answers the cookie ("login=<token>"), or "" when the master
// opened none; the export then answers 401, which is logged.
std::string master_login() {
    const std::string form = "username=" + form_value(masteruser) + "&password=" + form_value(masterpassword);
    // The interface reads a form only from its own pages.
    std::vector<HTTP_HEADER> headers = {header_line("Referer", "http://" INTERFACE_HOST "/")};
    HTTPRESPONSE *reply = master_ask("/", headers, &form, SYNC_BODY_MAX);
    std::string cookie;
    if (reply) {
        for (const HTTP_HEADER &line : reply->header->headers) {
            if (strcasecmp(line.name.c_str(), "Set-Cookie") != 0 || line.value.compare(0, 6, "login=") != 0) continue;
            cookie = line.value.substr(0, line.value.find(';'));
        }
    }
    httpresponse_free(reply);
    return cookie;
}

// Ends the session, so that none stays open on the master until it expires.
void master_logout(const std::string &cookie) {
    if (cookie.empty()) return;
    std::vector<HTTP_HEADER> headers = {header_line("Cookie", cookie)};
    httpresponse_free(master_ask("/logout", headers, nullptr, SYNC_BODY_MAX));
}

// One attempt; false sends the caller to the failure line.
bool sync_once() {
    std::vector<HTTP_HEADER> headers;
    const std::string cookie = masteruser[0] ? master_login() : std::string();
    if (!cookie.empty()) headers.push_back(header_line("Cookie", cookie));
    HTTPRESPONSE *reply = master_ask("/xml", headers, nullptr, SYNC_BODY_MAX);
    master_logout(cookie);
    if (!reply) {
        putlog(LOG_ERROR, "sync: No Response from %s:%d", masterhost, masterport);
        return false;
    }
    bool ok = false;
    time_t modified = -1;
    if (reply->header->code != 200) {
        putlog(LOG_ERROR, "sync: %s:%d responded with %d", masterhost, masterport, reply->header->code);
    } else if (!header_value(reply->header, "Last-Modified")) {
        putlog(LOG_ERROR, "sync: Cannot estimate last configuration update of %s", masterhost);
    } else if ((modified = last_modified(header_value(reply->header, "Last-Modified"))) == synctime_get()) {
        putlog(LOG_DEBUG, "sync: already syncronized with %s:%d at %d", masterhost, masterport, (int)modified);
        httpresponse_free(reply);
        return true;
    } else {
        ok = true;
    }
    if (!ok) {
        httpresponse_free(reply);
        return false;
    }

    std::string body(reply->body->data ? reply->body->data : "", (size_t)reply->body->size);
    httpresponse_free(reply);
    TiXmlDocument *fresh = new TiXmlDocument();
    std::string why;
    if (!xml_document_parse(fresh, body, "korvantel", &why)) {
        // Only a whole configuration replaces the one running.
        delete fresh;
        putlog(LOG_ERROR, "sync: invalid data recieved from %s:%d", masterhost, masterport);
        putlog(LOG_DEBUG, "sync: %s", why.c_str());
        return false;
    }

    bool loaded;
    {
        MutexLock held(&documentlock);
        // A value the slave would refuse replaces nothing: it keeps running
        // with the configuration it has, and tries again at the next poll.
        if (!sections_check(fresh, &why)) {
            delete fresh;
            putlog(LOG_ERROR, "sync: invalid data recieved from %s:%d", masterhost, masterport);
            putlog(LOG_ERROR, "sync: %s", why.c_str());
            return false;
        }
        putlog(LOG_SYNC, "syncronizing with %s:%d", masterhost, masterport);
        delete document;
        document = fresh;
        loaded = sections_load(document);
    }
    if (!loaded || !config_save(configfile)) {
        putlog(LOG_ERROR, "sync: failed to synchronize local configuration file %s", configfile);
        return loaded;  // an unwritten file alone is no failed attempt
    }
    putlog(LOG_SYNC, "synchronized local configuration file %s", configfile);
    MutexLock held(&documentlock);
    documentsynctime = modified;
    return true;
}

}  // namespace

void config_sync(void *) {
    if (!slave) return;
    if (!sync_once()) putlog(LOG_ERROR, "sync: failed to syncronize with master");
}
