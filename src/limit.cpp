/*
 * Applies the per-rule transfer limits of the "limits" configuration section to proxied requests.
 * Each Limit rule is built from its configuration fields. When a request starts, check_and_block()
 * walks the enabled rules that match the client's profiles and the current time window under a
 * read lock. It either refuses the request or lowers the connection's download and upload
 * allowances and its rate. After the request, update() charges the matching rules' counters under
 * a write lock. reset() clears counters once their window has passed, and limits_show() renders
 * the connection's current allowances as an HTML page.
 */
#include "limit.h"

#include <stdio.h>
#include <string.h>

#include "clock.h"
#include "connection.h"
#include "filebuf.h"
#include "header.h"
#include "interface.h"
#include "lockguard.h"
#include "log.h"
#include "misc.h"
#include "profiles.h"
#include "socket.h"
#include "templates.h"

// The one live section, set by limit_construct() and cleared by the destructor when it is still
// this object; null before construction.
LimitSection *limit_section = nullptr;

/* ---- one rule ---- */

// The window's components, one converter per range field.
template <tm_component tm_partial::*component>
static void window_read(Limit &rule, const Field &field) {
    // Hands the range field to timewindow_part(), which fills the same component of the window's
    // start and end.
    timewindow_part(field, &(rule.start.*component), &(rule.end.*component));
}

// The field index, name and type of each rule field, in the order fields_declare() and
// fields_read() use; the time-window rows go through window_read rather than straight into a
// member.
static const FIELD_BIND<Limit> limit_fields[] = {
    FIELD_BIND_OF(Limit, 0, "enabled", FIELD_BOOL, enabled),
    FIELD_BIND_OF(Limit, 1, "comment", FIELD_STRING, comment),
    FIELD_BIND_OF(Limit, 2, "profiles", FIELD_STRING_LIST, profiles),
    FIELD_BIND_OF(Limit, 3, "type", FIELD_INT, type),
    FIELD_BIND_OF(Limit, 4, "template", FIELD_STRING, template_name),
    FIELD_BIND_BY(Limit, 5, "month", FIELD_STRING_RANGE, window_read<&tm_partial::month>),
    FIELD_BIND_BY(Limit, 6, "day", FIELD_INT_RANGE, window_read<&tm_partial::day>),
    FIELD_BIND_BY(Limit, 7, "weekday", FIELD_STRING_RANGE, window_read<&tm_partial::weekday>),
    FIELD_BIND_BY(Limit, 8, "hour", FIELD_INT_RANGE, window_read<&tm_partial::hour>),
    FIELD_BIND_BY(Limit, 9, "minute", FIELD_INT_RANGE, window_read<&tm_partial::minute>),
    FIELD_BIND_OF(Limit, 10, "download", FIELD_FILE_SIZE, download),
    FIELD_BIND_OF(Limit, 11, "upload", FIELD_FILE_SIZE, upload),
    FIELD_BIND_OF(Limit, 12, "maxrequests", FIELD_UINT, max_requests),
    FIELD_BIND_OF(Limit, 13, "rate", FIELD_UINT, rate),
    FIELD_BIND_OF(Limit, 14, "timemode", FIELD_BOOL, timemode),
    FIELD_BIND_OF(Limit, 15, "flags", FIELD_STRING_SELECT_MANY, flags),
};

Limit::Limit(const Item &item) {
    fields_read(limit_fields, item.fields, this);
    // A shared rule owns one LimitGroup for its rate, so every connection it matches draws from
    // the same group instead of getting one of its own.
    if (flags & LIMIT_SHARED) rate_group = new LimitGroup(rate);
}

Limit::Limit(const Limit &other)
    : enabled(other.enabled),
      comment(other.comment),
      profiles(other.profiles),
      type(other.type),
      template_name(other.template_name),
      start(other.start),
      end(other.end),
      download(other.download),
      upload(other.upload),
      max_requests(other.max_requests),
      rate(other.rate),
      timemode(other.timemode),
      flags(other.flags),
      downloaded(other.downloaded),
      uploaded(other.uploaded),
      request_count(other.request_count),
      rate_group(other.rate_group) {
    // The copy shares the original's rate group, so it takes its own reference; each copy's
    // destructor releases one.
    limitgroup_hold(rate_group);
}

Limit::~Limit() { limitgroup_release(rate_group); }

bool Limit::in_window(const struct tm *now) const {
    // timemode picks which range test compares now against the start and end window.
    return timemode ? in_alltimerange(now, &start, &end) != 0 : in_absolutetimerange(now, &start, &end) != 0;
}

/* ---- the section ---- */

static const FIELD_BIND<LimitSection::Options> limit_options[] = {
    FIELD_BIND_OF(LimitSection::Options, 0, "enabled", FIELD_BOOL, enabled),
};

Section *limit_construct() {
    limit_section = new LimitSection();
    return limit_section;
}

// Takes a pointer it ignores, so it can serve as a callback; does nothing before the section
// exists.
void limits_reset(void *) {
    if (limit_section) limit_section->reset();
}

LimitSection::LimitSection() : Section("limits", SECTION_RWLOCK) {
    options_bind(limit_options, &opts);
    fields_declare(0, limit_fields);
}

LimitSection::~LimitSection() {
    // Clears the global only when it still points here, so a newer section is not lost.
    if (limit_section == this) limit_section = nullptr;
}

// Rebuilds the rule list from the section's entries of field set 0.
void LimitSection::update() { entries_build(0, &limits); }

namespace {

bool local_now(struct tm *now) { return clock_localtime(time(nullptr), now); }

bool applies(const Limit &rule, const CONNECTION_T *connection, const struct tm *now) {
    // A rule counts only when enabled, when one of its profiles matches the connection's, and when
    // now lies in its window.
    return rule.enabled && profile_find(connection->profiles, rule.profiles) && rule.in_window(now);
}

// What is left of a quota, or 0 once it is used up.
uint32_t allowance(uint32_t quota, uint32_t used) { return used >= quota ? 0 : quota - used; }

// A rule that blocks every request now: by its type, or a request count
// used up.
bool blocks(const Limit &rule) {
    // Same two blocking tests as check_and_block(), without the logging or the page.
    return rule.type == 1 || (rule.max_requests && rule.request_count >= rule.max_requests);
}

// Lowers the connection's upload allowance to what the rule leaves.
void upload_lower(CONNECTION_T *connection, const Limit &rule) {
    // A zero upload quota means no upload limit from this rule.
    if (!rule.upload) return;
    uint32_t left = allowance(rule.upload, rule.uploaded);
    // Only a tighter allowance replaces the current one; for example, a quota of 100 with 30 used
    // leaves 70, which applies only if the connection's limit is above 70.
    if (left >= connection->upload_limit) return;
    char number[32];
    // The variable shows the rule's whole quota, not what is left.
    snprintf(number, sizeof number, "%u", rule.upload);
    connection->variables["UPLOADLIMIT"] = number;
    connection->upload_limit = left;
}

void rate_set(CONNECTION_T *connection, const Limit &rule) {
    if (!connection->client) return;
    // A shared rule hands its common group to the socket; otherwise the connection gets a fresh
    // group at the rule's rate.
    if ((rule.flags & LIMIT_SHARED) && rule.rate_group) {
        connection->client->SetRate(nullptr, rule.rate_group);
        return;
    }
    LimitGroup *group = new LimitGroup(rule.rate);
    connection->client->SetRate(nullptr, group);
    limitgroup_release(group);  // the socket holds its own reference
}

}  // namespace

int LimitSection::check_and_block(CONNECTION_T *connection) {
    struct tm now;
    local_now(&now);
    return check_and_block(connection, &now);
}

int LimitSection::check_and_block(CONNECTION_T *connection, const struct tm *now) {
    if (!connection) return 0;
    bool applied = false;
    uint32_t chosen_rate = 0;
    std::string page;  // empty: not blocked
    const char *reason = nullptr;
    {
        SectionReadLock lock(this);
        // The counters and allowances are cleared before the bypass and enabled tests, so a
        // bypassed connection or a disabled section leaves the connection unlimited; returning
        // inside the block still releases the lock.
        connection->transferred = 0;
        connection->transfer_limit = CONNECTION_NO_LIMIT;
        connection->upload_limit = CONNECTION_NO_LIMIT;
        if ((connection->bypass & BYPASS_LIMITS) || !*opts.enabled) return 0;
        char number[32];
        for (const Limit &rule : limits) {
            if (!applies(rule, connection, now)) continue;
            applied = true;
            // Rules are weighed in list order, and a blocking rule stops the walk. Allowances
            // lowered by earlier rules stay set.
            if (rule.type == 1) {
                putlog(LOG_LIMITS, "blocked: time limit restrictions");
                connection->variables["FILTER"] = "User Limits";
                connection->variables["LIMIT_TYPE"] = "Time Limits";
                page = rule.template_name.empty() ? "blocked" : rule.template_name;
                reason = "time limit restrictions";
                break;
            }
            if (rule.max_requests && rule.request_count >= rule.max_requests) {
                connection->variables["FILTER"] = "User Limits";
                connection->variables["LIMIT_TYPE"] = "Max Requests";
                page = rule.template_name.empty() ? "maxrequests" : rule.template_name;
                reason = "max-requests restrictions";
                break;
            }
            // Like upload_lower(): the smallest remaining download allowance among the matching
            // rules wins, and used-up quotas give 0.
            if (rule.download) {
                uint32_t left = allowance(rule.download, rule.downloaded);
                if (left < connection->transfer_limit) {
                    snprintf(number, sizeof number, "%u", rule.download);
                    connection->variables["DOWNLOADLIMIT"] = number;
                    connection->transfer_limit = left;
                }
            }
            upload_lower(connection, rule);
            // A rule that also counts cached responses marks the connection with
            // CONN_TRANSFER_LIMIT.
            if (rule.flags & LIMIT_CACHED) connection->flags |= CONN_TRANSFER_LIMIT;
            // The lowest nonzero rate wins: with rules at 500, 200 and 300, the socket ends with
            // 200, and the 300 rule is skipped.
            if (rule.rate && (!chosen_rate || rule.rate < chosen_rate)) {
                chosen_rate = rule.rate;
                rate_set(connection, rule);
            }
        }
    }
    // The page goes out without the lock; a slow client must not hold up
    // the counters.
    if (reason) {
        // A template name that exists nowhere still answers the client.
        refusal_page(connection, page.c_str(), 404);
        // These are set only on refusal; the value 1 tells the caller the response has already
        // been sent.
        connection->log.filter_name = "limit-section";
        connection->log.filtering_reason = reason;
        return 1;
    }
    // The logs report the resulting allowances only when some rule matched.
    if (applied) {
        putlog(LOG_LIMITS, "transfer download limit: %u", connection->transfer_limit);
        putlog(LOG_LIMITS, "transfer upload limit: %u", connection->upload_limit);
        if (chosen_rate) putlog(LOG_LIMITS, "transfer download rate: %u", chosen_rate);
    }
    return 0;
}

void LimitSection::upload_allowance(CONNECTION_T *connection) {
    struct tm now;
    local_now(&now);
    upload_allowance(connection, &now);
}

void LimitSection::upload_allowance(CONNECTION_T *connection, const struct tm *now) {
    if (!connection) return;
    SectionReadLock lock(this);
    // Recomputes the upload allowance alone, with the same rule order and matching as
    // check_and_block().
    connection->upload_limit = CONNECTION_NO_LIMIT;
    if ((connection->bypass & BYPASS_LIMITS) || !*opts.enabled) return;
    for (const Limit &rule : limits) {
        if (!applies(rule, connection, now)) continue;
        // The check after the body blocks the request; rules past it are
        // never weighed.
        if (blocks(rule)) break;
        upload_lower(connection, rule);
    }
}

void LimitSection::update(CONNECTION_T *connection) {
    struct tm now;
    local_now(&now);
    update(connection, &now);
}

void LimitSection::update(CONNECTION_T *connection, const struct tm *now) {
    // A connection that ended without a request has nothing to charge.
    if (!connection || !connection->request) return;
    SectionWriteLock lock(this);
    // Needs the write lock because the rules' counters change, unlike the checks, which only read.
    if (!(connection->bypass & BYPASS_LIMITS) && *opts.enabled) {
        for (Limit &rule : limits) {
            if (rule.flags & LIMIT_NOCHARGE) continue;
            if (!applies(rule, connection, now)) continue;
            // A response served from an object already in the cache is free
            // unless the rule counts those too.
            bool charged = !connection->cache || (connection->flags & CONN_CACHE_WRITE) || (rule.flags & LIMIT_CACHED);
            // With a rule lacking LIMIT_CACHED, a cache hit is free, but a response being written
            // into the cache is charged. The transferred byte count goes on the rule.
            if (rule.download && charged) rule.downloaded += connection->transferred;
            // Uploads are charged whether or not the cache answered.
            if (rule.upload) rule.uploaded += connection->upload_size;
            // The request count grows only on rules that cap it.
            if (rule.max_requests) rule.request_count++;
        }
    }
}

void LimitSection::reset() {
    struct tm now;
    local_now(&now);
    reset(&now);
}

void LimitSection::reset(const struct tm *now) {
    SectionWriteLock lock(this);
    if (*opts.enabled) {
        for (Limit &rule : limits) {
            if (!rule.enabled) continue;
            // Rules with nothing counted are skipped, and so are those whose window still holds
            // now. Counters therefore survive while the window lasts and are zeroed the first time
            // a reset finds it over.
            if (!rule.downloaded && !rule.uploaded && !rule.request_count) continue;
            if (rule.in_window(now)) continue;
            rule.downloaded = rule.uploaded = rule.request_count = 0;
        }
    }
}

/* ---- the "limits" page ---- */

void limits_show(CONNECTION_T *connection) {
    // Needs the request for its host and file; without it no page is sent.
    if (!connection || !connection->request) return;
    const HEADER *request = connection->request;
    // Host and file come from the client's request, so both are escaped before they reach the
    // page; missing parts become empty.
    const std::string where =
        html_escape(request->host ? request->host : "") + html_escape(request->file ? request->file : "");
    // The allowances formatted by filesize() are released with free() after the page text is
    // built; a null result prints as empty.
    char *download = filesize(connection->transfer_limit);
    char *upload = filesize(connection->upload_limit);
    Filebuf page;
    page.Addf("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n");
    page.Addf("<html><head><title>Transfer limits for %s</title></head>", where.c_str());
    page.Addf("<body>\n");
    interface_stylesheet(connection, &page);
    page.Addf("<table cellpadding=\"0\" cellspacing=\"0\" border=\"0\" width=\"100%%\"><tr><td align=\"center\">\n");
    page.Addf("<table class=\"bigdialog\">\n");
    page.Addf("<tr class=\"listhead\"><td colspan=\"2\" align=\"center\">Transfer limits for %s</td></tr>\n",
              where.c_str());
    page.Addf("<tr class=\"listeven\"><td>Download limit</td><td>%s</td></tr>\n", download ? download : "");
    page.Addf("<tr class=\"listodd\"><td>Upload limit</td><td>%s</td></tr>\n", upload ? upload : "");
    page.Addf("</table></td></tr></table></body></html>\n");
    free(download);
    free(upload);
    // The Filebuf stays this function's local and is destroyed on return.
    interface_send_response(connection, &page);
}
