/*
 * Formats and appends the access-log and extended-log records of a request. A LogEntry gathers the
 * request's fields; Reset stamps the start time and clears the per-request fields, while client,
 * method, username, useragent, referer, interface and client_id keep their values. Build and
 * apache_Build stamp the end time and format one record, passing each free-text field through
 * log_field. Write and apache_Write hand the record to log_append, which appends under
 * logfile_lock held shared and takes the lock exclusively only to rotate or open the file. Each
 * record begins with its newline instead of ending with one.
 */
#include "logentry.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "clock.h"
#include "compat.h"
#include "lockguard.h"
#include "log.h"
#include "settings.h"
#include "timerange.h"

// Descriptors and rotation flags of the access log (slog) and the extended log (elog); a flag of
// -1 makes log_append rotate the open file before the next record.
int slogfd = -1;
int elogfd = -1;
volatile int slogflg = 0;
volatile int elogflg = 0;

// Written only when log_append opens a file that is still empty.
const char access_legend[] =
    "#start_time_in_seconds.milliseconds elapsed_time client cachecode/status size method url "
    "username peercode/peer mime\n";
const char apache_legend[] =
    "#\"record_id\" elapsed_time client \"username\" \"client_id\" [date] \"HTTP_method "
    "proto://url\" status size \"http_referer\" \"useragent\" mime \"filter_name "
    "filtering_reason\" \"comma_separated_list_of_applied_profiles\" "
    "\"interface_ip:interface_port\n";

// Indexed by cache code; the static_assert below keeps its length equal to CACHECODE_COUNT, as the
// one after it does for peer_names.
static const char *const cache_names[] = {
    "UNSPECIFIED",        "TCP_HIT",     "TCP_MISS",     "TCP_REFRESH_HIT", "TCP_REF_FAIL_HIT", "TCP_REFRESH_MISS",
    "TCP_CLIENT_REFRESH", "TCP_IMS_HIT", "TCP_IMS_MISS", "TCP_DENIED",      "UDP_HIT",          "UDP_MISS",
    "UDP_HIT_OBJ",        "UDP_DENIED",  "UDP_INVALID",
};

static const char *const peer_names[] = {
    "NONE",
    "DIRECT",
    "FIREWALL_IP_DIRECT",
    "FIRST_PARENT_MISS",
    "FIRST_UP_PARENT",
    "LOCAL_IP_DIRECT",
    "SIBLING_HIT",
    "NO_DIRECT_FAIL",
    "NO_PARENT_DIRECT",
    "PARENT_HIT",
    "SINGLE_PARENT",
    "SOURCE_FASTEST",
    "PARENT_UDP_HIT_OBJ",
    "SIBLING_UDP_HIT_OBJ",
    "PASSTHROUGH_PARENT",
    "SSL_PARENT_MISS",
    "DEFAULT_PARENT",
    "ROUNDROBIN_PARENT",
    "CLOSEST_PARENT_MISS",
    "CLOEST_DIRECT",
};

static_assert(sizeof cache_names / sizeof *cache_names == CACHECODE_COUNT, "a name for every cache code");
static_assert(sizeof peer_names / sizeof *peer_names == PEERCODE_COUNT, "a name for every peer code");

LogEntry::LogEntry()
    : cachecode_(0),
      peercode_(0),
      client("-"),
      start_time{0, 0},
      end_time{0, 0},
      status(0),
      size(0),
      method(""),
      url("-"),
      username("-"),
      peer("-"),
      mime("-"),
      useragent("-"),
      http_referer("-"),
      filter_name("-"),
      filtering_reason("-"),
      profiles("-"),
      interface_ip(""),
      interface_port(""),
      client_id(0) {
    // Stamps start_time, so a new entry times from its construction.
    Reset();
}

void LogEntry::Reset() {
    clock_now(&start_time);
    cachecode_ = 0;
    peercode_ = 0;
    status = 0;
    size = 0;
    url = "-";
    peer = "-";
    mime = "-";
    filter_name = "-";
    filtering_reason = "-";
    profiles = "-";
}

void LogEntry::set_cachecode(int code) { cachecode_ = code; }

void LogEntry::set_peercode(int code) { peercode_ = code; }

const char *LogEntry::cachecode() const {
    // A code outside the table reads as its first name ("UNSPECIFIED", and "NONE" for peers)
    // instead of indexing past the array.
    if (cachecode_ < 0 || cachecode_ >= (int)(sizeof cache_names / sizeof *cache_names)) return cache_names[0];
    return cache_names[cachecode_];
}

const char *LogEntry::peercode() const {
    if (peercode_ < 0 || peercode_ >= (int)(sizeof peer_names / sizeof *peer_names)) return peer_names[0];
    return peer_names[peercode_];
}

// printf into a string of whatever length the fields need.
static std::string format_record(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Measures with a null buffer first, then formats into n+1 bytes and drops the terminator; the
// va_copy is needed because the first vsnprintf uses up ap. A format error or empty output gives
// an empty string.
static std::string format_record(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    std::string text;
    if (n > 0) {
        text.resize((size_t)n + 1);
        vsnprintf(&text[0], (size_t)n + 1, format, again);
        text.resize((size_t)n);
    }
    va_end(again);
    return text;
}

static bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Empty text becomes "-". Control bytes, bytes from 0x7f up, quotes, spaces (unless blanks) and a
// '%' not followed by two hex digits become %HH in uppercase; "a b%zz" gives "a%20b%25zz", while
// "%41" stays. Text that needs no escape is returned as is, without building a copy.
std::string log_field(const std::string &text, bool blanks) {
    if (text.empty()) return "-";
    static const char hex[] = "0123456789ABCDEF";
    size_t n = text.size();
    std::string out;
    bool copying = false;  // most fields need nothing: the copy starts at the first escape
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)text[i];
        bool escape = c < 0x20 || c >= 0x7f || c == '"' || (c == ' ' && !blanks) ||
                      (c == '%' && !(i + 2 < n && hex_digit(text[i + 1]) && hex_digit(text[i + 2])));
        if (!escape) {
            if (copying) out += (char)c;
            continue;
        }
        if (!copying) out.assign(text, 0, i);
        copying = true;
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return copying ? out : text;
}

std::string LogEntry::Build() {
    clock_now(&end_time);
    // Start time as seconds.milliseconds, then the elapsed milliseconds up to the end time just
    // stamped.
    return format_record("\n%u.%.3d %lld %s %s/%d %lld %s %s %s %s/%s %s", (unsigned)start_time.tv_sec,
                         (int)(start_time.tv_usec / 1000), timeval_diff_ms(&start_time, &end_time),
                         log_field(client).c_str(), cachecode(), status, size, log_field(method).c_str(),
                         log_field(url).c_str(), log_field(username).c_str(), peercode(), log_field(peer).c_str(),
                         log_field(mime).c_str());
}

std::string LogEntry::apache_Build() {
    clock_now(&end_time);
    time_t now = end_time.tv_sec;
    struct tm tmv;
    clock_localtime(now, &tmv);
    char date[64];
    // A failed strftime leaves the date empty rather than undefined.
    if (strftime(date, sizeof date, "[%d/%b/%Y:%H:%M:%S]", &tmv) == 0) date[0] = '\0';
    return format_record(
        "\n\"%u.%.3d-%u-%s-%s\" %lld %s \"%s\" \"%u\" %s \"%s %s\" %d %lld \"%s\" \"%s\" %s \"%s %s\" \"%s\" "
        "\"%s:%s\"",
        (unsigned)start_time.tv_sec, (int)(start_time.tv_usec / 1000), client_id, log_field(interface_ip).c_str(),
        log_field(interface_port).c_str(), timeval_diff_ms(&start_time, &end_time), log_field(client).c_str(),
        log_field(username).c_str(), client_id, date, log_field(method).c_str(), log_field(url).c_str(), status, size,
        log_field(http_referer, true).c_str(), log_field(useragent, true).c_str(), log_field(mime).c_str(),
        log_field(filter_name).c_str(), log_field(filtering_reason, true).c_str(), log_field(profiles).c_str(),
        log_field(interface_ip).c_str(), log_field(interface_port).c_str());
}

static void log_append(const char *path, int *fd, volatile int *flag, const char *legend, const std::string &record,
                       time_t now) {
    // An empty path means the log is off: nothing is opened or written.
    if (!path[0]) return;
    {
        RwReadLock shared(&logfile_lock);
        // Common case: the file is open and no rotation is pending, so the shared lock suffices
        // and concurrent records are appended with one write each.
        if (*fd != -1 && *flag != -1) {
            ssize_t written = write(*fd, record.data(), record.size());
            (void)written;
            return;
        }
    }
    // Opening (with the legend) and rotating are done alone.
    RwWriteLock held(&logfile_lock);
    // A rotation asked for while the file is closed waits for the next
    // record, so the file is opened first.
    if (*flag == -1 && *fd != -1) {
        *flag = 0;
        // Clears the flag before rotating so the waiting writers do not rotate again; fd is -1
        // afterwards only when the file was closed, and is then reopened below.
        log_rotate_file(fd, path, now);
    }
    if (*fd == -1) {
        *fd = log_open_file(path);
        if (*fd == -1) return;
        // An offset of 0 at the end means a new or empty file, so the legend heads each file
        // exactly once.
        if (lseek(*fd, 0, SEEK_END) == 0) {
            ssize_t written = write(*fd, legend, strlen(legend));
            (void)written;
        }
    }
    ssize_t written = write(*fd, record.data(), record.size());
    (void)written;
}

// A log that is off costs no record: only the end time is stamped, which
// marks the request as logged.
void LogEntry::Write() {
    if (!slogfile[0]) {
        clock_now(&end_time);
        return;
    }
    std::string record = Build();
    // The record's end time also names a rotated file.
    log_append(slogfile, &slogfd, &slogflg, access_legend, record, end_time.tv_sec);
}

void LogEntry::apache_Write() {
    if (!elogfile[0]) {
        clock_now(&end_time);
        return;
    }
    std::string record = apache_Build();
    log_append(elogfile, &elogfd, &elogflg, apache_legend, record, end_time.tv_sec);
}
