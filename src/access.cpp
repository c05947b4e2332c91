/*
 * Decides, for each request, which access rule applies to the client and whether the client must
 * still authenticate. access_auth runs as the authentication processor and reads Authorization or
 * Proxy-Authorization. It calls one check_and_setup overload: the one without credentials picks a
 * rule by listener and address, and the one with a user and password also authenticates
 * system-mode rules through the password cache, PAM or LDAP. Both overloads choose through check,
 * scan and match under the section's read lock, then apply the chosen rule with setup. When the
 * request may not go on, challenge_set leaves a 401/407 challenge or refusal_set leaves the
 * refusal page. client_settle separately picks the attributed address from X-Forwarded-For.
 */
#include "access.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <utility>
#include <vector>

#include "atom.h"
#include "base64.h"
#include "connection.h"
#include "filebuf.h"
#include "general.h"
#include "header.h"
#include "ldap_profile.h"
#include "lockguard.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "ntlm_talk.h"
#include "password_cache.h"
#include "processors.h"
#include "profiles.h"
#include "protocol.h"
#include "regexp.h"
#include "request.h"
#include "security.h"
#include "session.h"
#include "settings.h"
#include "stats.h"
#include "templates.h"
#include "urlcommand.h"

// Set by access_construct; while it is null, access_auth lets every request through untouched.
AccessSection *access_section = nullptr;

// ---- helpers ----------------------------------------------------------------

static const char *text_or_empty(const char *text) { return text ? text : ""; }

// "name@address", cut to the user-name bound.
static void user_name_set(CONNECTION_T *connection, const char *name) {
    char text[ACCESS_USERNAME_MAX];
    // snprintf cuts at ACCESS_USERNAME_MAX - 1 bytes and always terminates, so an overlong name
    // loses the address at the tail first.
    snprintf(text, sizeof text, "%s@%s", name, connection_client(connection));
    // The connection owns user_name as a malloc'd string; the old one is freed before the new copy
    // replaces it.
    free(connection->user_name);
    connection->user_name = xstrdup(text);
    if (!connection->user_name) fatal_alloc("src/access", __LINE__, __func__, strlen(text) + 1);
}

// The copy constructor uses this so each copy of a rule holds its own reference; the count changes
// only under atomlock, the lock setup also takes when it swaps statistics.
static Stats *stats_share(Stats *stats) {
    if (!stats) return nullptr;
    MutexLock held(&atomlock);
    stats->New();
    return stats;
}

// Counterpart of stats_share for the destructor; a rule without statistics has nothing to drop.
static void stats_drop(Stats *stats) {
    if (!stats) return;
    MutexLock held(&atomlock);
    stats_release(stats);
}

// ---- Access -----------------------------------------------------------------

Access::Access()
    : enabled(true),
      log_profiles(1),
      mode(ACCESS_MODE_RULE),
      permissions(~0u),
      bypass(0),
      reach_local(1),
      pattern(nullptr),
      stats(userstats_init()) {}

// The same table is declared for both subsections (allow and deny). The indices are positions that
// other code reads directly: entry_pattern_kind looks at 6 (mode) and 7 (user), so they must not
// move.
static const FIELD_BIND<Access> access_fields[] = {
    FIELD_BIND_OF(Access, 0, "enabled", FIELD_BOOL, enabled),
    FIELD_BIND_OF(Access, 1, "comment", FIELD_STRING, comment),
    FIELD_BIND_OF(Access, 2, "logprofiles", FIELD_BOOL, log_profiles),
    FIELD_BIND_OF(Access, 3, "groups", FIELD_STRING_LIST, group_condition),
    FIELD_BIND_OF(Access, 4, "listeners", FIELD_STRING_LIST, listeners),
    FIELD_BIND_OF(Access, 5, "clients", FIELD_IP_RANGE_LIST, addresses),
    FIELD_BIND_OF(Access, 6, "mode", FIELD_STRING_SELECT_ONE, mode),
    FIELD_BIND_OF(Access, 7, "user", FIELD_STRING, user),  // compiled after the read
    FIELD_BIND_OF(Access, 8, "password", FIELD_STRING, password),
    FIELD_BIND_OF(Access, 9, "permissions", FIELD_STRING_SELECT_MANY, permissions),
    FIELD_BIND_OF(Access, 10, "bypass", FIELD_STRING_SELECT_MANY, bypass),
    FIELD_BIND_OF(Access, 11, "interfaceuser", FIELD_STRING, interface_user),
    FIELD_BIND_OF(Access, 12, "interfacepassword", FIELD_STRING, interface_password),
    FIELD_BIND_OF(Access, 13, "profiles", FIELD_STRING_LIST, profiles),
    FIELD_BIND_OF(Access, 14, "reachlocal", FIELD_INT, reach_local),
};

Access::Access(const Item &item) : Access() {
    // Delegating to Access() first gives every absent field the default rule's value, and the rule
    // gets statistics from userstats_init, before fields_read overwrites the fields present.
    fields_read(access_fields, item.fields, this);
    // The pattern is kept whatever the mode, so a mode change by a web edit
    // needs no rebuild of its own; only system authentication uses it.
    if (!user.empty()) pattern = reg_compile(user.c_str(), 1);
}

// Each copy compiles its own pattern because the destructor frees the pointer it holds; sharing
// one compiled pattern would free it twice.
Access::Access(const Access &other)
    : enabled(other.enabled),
      comment(other.comment),
      log_profiles(other.log_profiles),
      group_condition(other.group_condition),
      listeners(other.listeners),
      addresses(other.addresses),
      mode(other.mode),
      user(other.user),
      password(other.password),
      permissions(other.permissions),
      bypass(other.bypass),
      interface_user(other.interface_user),
      interface_password(other.interface_password),
      profiles(other.profiles),
      reach_local(other.reach_local),
      pattern(other.user.empty() ? nullptr : reg_compile(other.user.c_str(), 1)),
      stats(stats_share(other.stats)) {}

Access::~Access() {
    if (pattern) reg_free(pattern);
    stats_drop(stats);
}

bool Access::listener_match(const std::string &entry, const CONNECTION_T *connection) {
    if (entry.size() >= ACCESS_LISTENER_MAX) return false;
    size_t colon = entry.find(':');
    if (colon == std::string::npos || colon >= ACCESS_LISTENER_IP_MAX) return false;
    std::string address = entry.substr(0, colon);
    std::string port = entry.substr(colon + 1);
    // The port must be one to five digits. "", "80a" or "123456" match nothing, so atoi never sees
    // anything but digits.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    if (atoi(port.c_str()) != connection->port) return false;
    // A connection without interface_ip can only match the "*" address.
    return address == "*" || (connection->interface_ip && address == connection->interface_ip);
}

// The tests run in a fixed order: enabled, then listeners, then client address, then the user. A
// null given_user is the credential-free probe made by check_and_setup(connection), and some rules
// match it without naming anyone.
bool Access::match(const CONNECTION_T *connection, const char *given_user, const char *given_password) const {
    if (!enabled) return false;

    // One matching entry is enough; an empty list admits every listener.
    if (!listeners.empty()) {
        bool any = false;
        for (const std::string &entry : listeners) {
            if (listener_match(entry, connection)) {
                any = true;
                break;
            }
        }
        if (!any) return false;
    }

    // One address only: what a trusted forwarder named, or the peer. A peer
    // that is a forwarder never lends its own rule to the clients behind it.
    if (!addresses.empty() && !addresses.has(connection_client(connection))) return false;

    // A system-mode rule matches the credential-free probe on listener and address alone. setup
    // then marks the connection AUTH_REQUIRED, and the real check comes with the credentials.
    if (mode == ACCESS_MODE_SYSTEM) {
        if (!given_user) return true;
        // A user pattern that did not compile admits nobody, never everybody.
        if (!user.empty() && !pattern) return false;
        // reg_exec returning non-zero means the name does not fit the pattern. An empty user field
        // leaves pattern null, so any name passes on to the group test.
        if (pattern && reg_exec(pattern, given_user) != 0) return false;
        return profile_find(connection->groups, group_condition);
    }

    // Example for a rule with user "bob": no user given matches; "bob" goes on to the password
    // test; "alice" fails. A rule with an empty user field matches only when no user is given,
    // even "".
    if (user.empty()) {
        if (given_user) return false;
    } else if (given_user && user != given_user) {
        return false;
    }
    // Only mode RULE compares passwords, and only when both sides have one. The probe's null
    // password therefore passes, and other mode values never compare.
    if (mode == ACCESS_MODE_RULE && !password.empty() && given_password && password != given_password) return false;
    return true;
}

// ---- AccessSection ----------------------------------------------------------

Section *access_construct() {
    // The registry expects exactly one section object, and access_auth reaches it through
    // access_section.
    access_section = new AccessSection();
    return access_section;
}

// Each option is bound in place, so opts points at live values that a reload can change; readers
// take the read lock.
static const FIELD_BIND<AccessSection::Options> access_options[] = {
    FIELD_BIND_OF(AccessSection::Options, 0, "order", FIELD_STRING_SELECT_ONE, order),
    FIELD_BIND_OF(AccessSection::Options, 1, "ntlm", FIELD_BOOL, ntlm),
    FIELD_BIND_OF(AccessSection::Options, 2, "forwarders", FIELD_IP_RANGE_LIST, forwarders),
};

// Subsection 0 builds the allow list and subsection 1 the deny list in update.
AccessSection::AccessSection() : Section("access", SECTION_RWLOCK) {
    options_bind(access_options, &opts);
    fields_declare(0, access_fields);  // allow
    fields_declare(1, access_fields);  // deny
    processors.Add(access_auth, PROCESSOR_AUTH);
}

// fields.size() > 6 guards short entries before reading the mode. Example: an entry with field 6 =
// 1 gets PATTERN_MATCH at position 7; with 0, or at any other position, PATTERN_NONE.
int AccessSection::entry_pattern_kind(size_t, size_t position, const FieldVector &fields) const {
    bool system = fields.size() > 6 && fields[6].int_value == ACCESS_MODE_SYSTEM;
    return position == 7 && system ? PATTERN_MATCH : PATTERN_NONE;
}

// The lists are rebuilt first, so the logins collected next are those of the new rules. Every
// interface login is passed to session_keep, including the default rule's.
void AccessSection::update() {
    entries_build(0, &allow);
    entries_build(1, &deny);
    // A changed or removed interface login ends the sessions opened with it,
    // however the change came: a form, a load, a synchronisation.
    std::vector<std::pair<std::string, std::string>> logins;
    for (const std::list<Access> *rules : {&allow, &deny})
        for (const Access &rule : *rules) logins.emplace_back(rule.interface_user, rule.interface_password);
    logins.emplace_back(default_rule.interface_user, default_rule.interface_password);
    session_keep(logins);
}

// Takes its own read lock; access_auth calls it before it holds any lock.
bool AccessSection::is_ntlm_enabled() {
    SectionReadLock lock(this);
    int value = *opts.ntlm;
    return value != 0;
}

// The first matching rule in list order decides. The returned pointer is into the list, so callers
// use it only within the read lock they hold.
const Access *AccessSection::scan(const std::list<Access> &rules, const CONNECTION_T *connection, const char *user,
                                  const char *password) const {
    for (const Access &rule : rules)
        if (rule.match(connection, user, password)) return &rule;
    return nullptr;
}

// Order non-zero: the client needs an allow match and no deny match, and gets the first allow
// rule. Order zero: with no deny match the default rule applies, which admits anyone. With a deny
// match, an allow match still wins. Example: order 0, a client matching one deny and one allow
// rule gets the allow rule; matching only the deny rule, it is refused.
const Access *AccessSection::check(const CONNECTION_T *connection, const char *user, const char *password) {
    if (*opts.order) {
        const Access *allowed = scan(allow, connection, user, password);
        if (!allowed) return nullptr;
        if (scan(deny, connection, user, password)) return nullptr;
        return allowed;
    }
    if (!scan(deny, connection, user, password)) return &default_rule;
    return scan(allow, connection, user, password);
}

// Authentication is demanded for system mode, or for a rule with both a user and a password.
// Otherwise the request is named "anonymous@address" at once.
void AccessSection::setup(CONNECTION_T *connection, const Access *rule) {
    if (rule->mode == ACCESS_MODE_SYSTEM || (!rule->user.empty() && !rule->password.empty()))
        connection->auth_flags |= AUTH_REQUIRED;
    else user_name_set(connection, "anonymous");

    // Profiles are appended without duplicates, so applying a second rule to the same connection
    // only adds the new names.
    for (const std::string &name : rule->profiles) {
        if (!connection->profiles.has(name)) connection->profiles.push_back(name);
        if (rule->log_profiles == 1) StringList::show_p("Added", name);
    }

    // Bypass bits accumulate: access_auth may apply a credential-free rule and then a credentialed
    // one, and the first rule's bits stay.
    connection->bypass |= rule->bypass;
    // PERMISSION_LOCAL comes only from reach_local. Example: the default mask ~0u with reach_local
    // 0 gives every bit except PERMISSION_LOCAL.
    connection->permissions = rule->permissions & ~(unsigned)PERMISSION_LOCAL;
    if (rule->reach_local == 1) connection->permissions |= PERMISSION_LOCAL;
    connection->interface_user = rule->interface_user;
    connection->interface_password = rule->interface_password;

    // The new reference is taken before the old one is released. When the same rule is applied
    // again, previous equals rule->stats and its count never falls to zero between the two steps.
    MutexLock held(&atomlock);
    Stats *previous = connection->userstats;
    connection->userstats = rule->stats;
    if (rule->stats) rule->stats->New();
    if (previous) stats_release(previous);
}

// ---- the client's address ----------------------------------------------------

// A dotted IPv4 address, strictly: four decimal parts of 1 to 3 digits, each
// at most 255.
static bool address_dotted(const std::string &text) {
    int parts = 0, digits = 0, value = 0;
    for (size_t i = 0; i <= text.size(); i++) {
        if (i == text.size() || text[i] == '.') {
            if (digits == 0 || value > 255) return false;
            parts++;
            digits = value = 0;
        } else if (text[i] >= '0' && text[i] <= '9' && digits < 3) {
            value = value * 10 + (text[i] - '0');
            digits++;
        } else {
            return false;
        }
    }
    return parts == 4;
}

// The X-Forwarded-For value: every line of the header in order, as one
// comma-separated list (a forwarder may add a line rather than extend one).
static std::string forwarded_for(const HEADER *request) {
    std::string value;
    bool found = false;
    for (const HTTP_HEADER &line : request->headers) {
        if (strcasecmp(line.name.c_str(), "X-Forwarded-For") != 0) continue;
        if (found) value += ',';
        value += line.value;
        found = true;
    }
    if (!found && request->x_forwarded_for) value = request->x_forwarded_for;
    return value;
}

// Splits an X-Forwarded-For value into its addresses; false when an element
// is not a dotted address (a name, "unknown", a port, an empty element).
static bool forwarded_list(const std::string &value, std::vector<std::string> *addresses) {
    // Each element is trimmed, so spaces after commas are allowed. An empty value, a trailing
    // comma or any bad element rejects the whole list, and the addresses already pushed are then
    // ignored by the caller.
    size_t start = 0;
    for (;;) {
        size_t comma = value.find(',', start);
        std::string element =
            header_value_trim(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (!address_dotted(element)) return false;
        addresses->push_back(element);
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

// Longest part of a refused value that a log line quotes.
#define ACCESS_FORWARDED_LOGGED 200

void AccessSection::client_settle(CONNECTION_T *connection) {
    // Cleared on every call, so client_ip stays empty whenever no forwarded address is believed
    // for this request.
    connection->client_ip.clear();
    if (!connection->request) return;
    std::string value = forwarded_for(connection->request);
    // Only a request with no such header at all returns silently. A header present but empty goes
    // on, fails as a list and is logged.
    if (value.empty() && !connection->request->x_forwarded_for) return;

    const char *peer = text_or_empty(connection->ip);
    std::vector<std::string> chain;
    bool valid = forwarded_list(value, &chain);
    bool trusted_peer;
    std::string taken;
    {
        SectionReadLock held(this);
        // An empty list of ranges has every address; here it trusts nobody.
        const IpRangeList &trusted = *opts.forwarders;
        // The empty-list check is needed because an empty IpRangeList has every address.
        trusted_peer = !trusted.empty() && trusted.has(peer);
        if (trusted_peer && valid) {
            // From the right: the first address that is not a forwarder of
            // ours came from outside; a chain of forwarders alone began at
            // its left-most one.
            taken = chain.front();
            for (size_t i = chain.size(); i-- > 0;) {
                if (!trusted.has(chain[i])) {
                    taken = chain[i];
                    break;
                }
            }
        }
    }
    // The log lines are written after the lock is released. Only the trusted, well-formed case
    // sets client_ip; the two refusals quote at most ACCESS_FORWARDED_LOGGED characters of the
    // value.
    if (!trusted_peer) {
        putlog(LOG_SECURITY, "X-Forwarded-For \"%.*s\" from %s ignored: not a trusted forwarder",
               ACCESS_FORWARDED_LOGGED, value.c_str(), peer);
    } else if (!valid) {
        putlog(LOG_SECURITY,
               "X-Forwarded-For \"%.*s\" from trusted forwarder %s is not an address list: the request counts as "
               "from %s",
               ACCESS_FORWARDED_LOGGED, value.c_str(), peer, peer);
    } else {
        putlog(LOG_REQUEST, "X-Forwarded-For from trusted forwarder %s: the request counts as from %s", peer,
               taken.c_str());
        connection->client_ip = taken;
    }
}

// The :: prefix reaches the free function of the same name; without it the member would call
// itself.
void AccessSection::display_pam_msg(int code, const char *key) { ::display_pam_msg(code, key); }

// Outcome of system authentication.
enum { VERDICT_FAIL = 0, VERDICT_ADMIT = 1 };

// Mode-1 credentials: the password cache, then PAM or the directory. The
// caller holds the read lock.
static int system_authenticate(CONNECTION_T *connection, const char *user, const char *password, int entries) {
    // entries, the count set_connection_dn returned, picks the back end: below 2 PAM, otherwise
    // LDAP. Cache hits answer before either is asked.
    const char *ip = text_or_empty(connection->ip);
    // An empty password proves nothing, whatever a back end makes of it (an
    // LDAP bind without password is an anonymous bind that succeeds).
    if (!password[0]) {
        putlog(LOG_WARNING, "security: [IP:%s] empty password refused for %s", ip, user);
        return VERDICT_FAIL;
    }
    char key[ACCESS_KEY_MAX];
    // Overlong credentials are refused rather than cut, so two passwords sharing a prefix never
    // share one cache entry.
    if (!password_cache_key_format(key, sizeof key, user, password)) {
        putlog(LOG_WARNING, "security: [IP:%s] credentials too long for %s", ip, user);
        return VERDICT_FAIL;
    }
    // A non-zero authflag skips reading the cache; outcomes are still written to it below.
    if (!authflag) {
        int cached = check_password_cache(key);
        if (cached == PASSWORD_CACHE_ACCEPTED) return VERDICT_ADMIT;
        if (cached == PASSWORD_CACHE_REFUSED) {
            putlog(LOG_WARNING, "security: [IP:%s] password cache: authentication failed for %s", ip, user);
            return VERDICT_FAIL;
        }
    }
    if (entries < 2) {
        int code = auth_pam(user, password);
        if (code != 0) {
            // A failed PAM call goes through display_pam_msg, which also records the refusal in
            // the cache for the codes that mean wrong credentials.
            AccessSection::display_pam_msg(code, key);
            return VERDICT_FAIL;
        }
        putlog(LOG_SECURITY, "[IP:%s] PAM: authentication succeeded for %s", ip, user);
        update_password_cache(key, PASSWORD_CACHE_ACCEPTED);
        return VERDICT_ADMIT;
    }
    int result = auth_ldap(user, password, connection);
    if (result == 0) {
        putlog(LOG_SECURITY, "[IP:%s] LDAP: authentication succeeded for %s", ip, user);
        update_password_cache(key, PASSWORD_CACHE_ACCEPTED);
        return VERDICT_ADMIT;
    }
    // Only -1 is cached as refused. Any other failure code leaves no entry, so the directory is
    // asked again next time.
    if (result == -1) update_password_cache(key, PASSWORD_CACHE_REFUSED);
    return VERDICT_FAIL;
}

void AccessSection::check_and_setup(CONNECTION_T *connection, const char *user, const char *password) {
    // The empty strings make the user count as given. In match, a rule with an empty user field
    // then never applies, and a system-mode pattern is tested against "".
    if (!user) user = "";
    if (!password) password = "";
    const char *ip = text_or_empty(connection->ip);

    // Called before the lock is taken; its count later chooses between PAM and LDAP.
    int entries = set_connection_dn(user, connection);

    bool no_rule = false;
    {
        SectionReadLock held(this);
        const Access *rule = check(connection, user, password);
        if (rule) {
            int verdict;
            // Outside system mode, match already compared the name and, for mode RULE, the
            // password, so choosing the rule is the proof.
            if (rule->mode != ACCESS_MODE_SYSTEM) {
                putlog(LOG_DEBUG, "security: [IP:%s] authentication succeeded for %s", ip, user);
                verdict = VERDICT_ADMIT;
            } else if (connection->ntlm_state == 2 && connection->ntlm_user && connection->ntlm_user[0] &&
                       strcmp(connection->ntlm_user, user) == 0) {
                // The NTLM exchange of this connection vouched for this user,
                // and for no other.
                verdict = VERDICT_ADMIT;
            } else {
                verdict = system_authenticate(connection, user, password, entries);
            }
            // AUTH_REQUIRED is cleared only after setup, because setup sets it for system-mode and
            // user-plus-password rules; in the other order the flag would stay set.
            if (verdict == VERDICT_ADMIT) {
                setup(connection, rule);
                bypass_check(connection);
                if (profile_section) profile_section->profiles_update(connection);
                connection->auth_flags &= ~AUTH_REQUIRED;
            } else {
                connection->auth_flags |= AUTH_REQUIRED;
            }
        } else if (connection->request && connection->request->proxy_authorization) {
            const Access *anonymous = check(connection, nullptr, nullptr);
            if (anonymous) setup(connection, anonymous);
        } else {
            connection->auth_flags |= AUTH_REQUIRED;
            no_rule = true;
        }
    }
    // Logged after the lock is released.
    if (no_rule) putlog(LOG_WARNING, "security: [IP:%s] authentication failed for %s@%s", ip, user, ip);

    // Replaces the "anonymous" name setup may have set with "user@address".
    if (!(connection->auth_flags & AUTH_REQUIRED)) user_name_set(connection, user);
}

bool AccessSection::check_and_setup(CONNECTION_T *connection) {
    {
        SectionReadLock held(this);
        // A refusal here writes a transaction log entry as TCP_DENIED; its method and URL are
        // copied from the request.
        const Access *rule = check(connection, nullptr, nullptr);
        if (rule) {
            setup(connection, rule);
            return true;
        }
    }
    putlog(LOG_SECURITY, "[IP:%s] access policy has refused connection on port %d", text_or_empty(connection->ip),
           connection->port);
    LogEntry &log = connection->log;
    // The driver fills these only after authentication; a refused request
    // is logged with what it asked for.
    if (connection->request) {
        if (connection->request->method) log.method = connection->request->method;
        if (connection->request->url) log.url = connection->request->url;
    }
    log.set_cachecode(CACHECODE_TCP_DENIED);
    log.filter_name = "access-section";
    log.filtering_reason = "access policy restrictions";
    request_log(connection);
    return false;
}

// ---- access_auth ------------------------------------------------------------

bool access_basic_decode(const char *encoded, std::string *user, std::string *password) {
    if (!encoded) return false;
    // One byte is kept free for the terminator, so at most ACCESS_BASIC_MAX - 1 decoded bytes are
    // accepted; a negative count counts as a decode failure.
    char *decoded = (char *)xmalloc(ACCESS_BASIC_MAX);
    if (!decoded) fatal_alloc("src/access", __LINE__, __func__, ACCESS_BASIC_MAX);
    int n = from64tobits(decoded, encoded, ACCESS_BASIC_MAX - 1);
    bool ok = false;
    // A NUL inside the credentials would silently shorten them for PAM.
    if (n >= 0 && !memchr(decoded, 0, (size_t)n)) {
        decoded[n] = 0;
        // The split is at the first colon, so a password may hold colons: "alice:a:b" gives user
        // "alice" and password "a:b".
        char *colon = strchr(decoded, ':');
        if (colon) {
            user->assign(decoded, (size_t)(colon - decoded));
            password->assign(colon + 1);
            ok = true;
        }
    }
    free(decoded);
    return ok;
}

// Quoted-string content of the realm.
static std::string realm_get() {
    // The host name is escaped for a quoted string: a"b becomes a\"b.
    std::string name = general_section ? general_section->hostname_get() : std::string();
    std::string quoted;
    for (char c : name) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted;
}

// A pending challenge is sent as "NTLM <challenge>"; a bare "NTLM" invites the client to begin an
// exchange.
static std::string ntlm_offer(const CONNECTION_T *connection) {
    if (connection->ntlm_challenge && connection->ntlm_challenge[0])
        return std::string("NTLM ") + connection->ntlm_challenge;
    return "NTLM";
}

// Leaves a challenge on the connection: `first`, when not empty, goes out as
// an earlier challenge line than `value`.
static void challenge_set(CONNECTION_T *connection, bool origin, const std::string &first, const std::string &value,
                          Filebuf *buffer) {
    // Origin requests get 401 with WWW-Authenticate, proxy requests 407 with Proxy-Authenticate.
    // HEADER_LENGTH with length 0 marks the answer as bodiless, and `first` rides as an ordinary
    // header line ahead of the dedicated field.
    HEADER *response = header_new();
    response->type = HEADER_RESPONSE;
    response->code = origin ? 401 : 407;
    response->content_length = 0;
    response->flags |= HEADER_LENGTH;
    const char *name = origin ? "WWW-Authenticate" : "Proxy-Authenticate";
    if (!first.empty()) {
        HTTP_HEADER line;
        line.pass = 1;
        line.name = name;
        line.value = first;
        response->headers.push_back(line);
    }
    char *text = xstrdup(value.c_str());
    if (!text) fatal_alloc("src/access", __LINE__, __func__, value.size() + 1);
    if (origin) response->www_authenticate = text;
    else response->proxy_authenticate_header = text;
    http_header_free(connection->response);
    connection->response = response;
    connection->log.status = response->code;
    // The answer's body is the buffer process_request sends: empty it so a
    // request body never goes back to the client.
    Filebuf *body = connection->request_body ? connection->request_body : buffer;
    if (body) body->Swap(nullptr);
    // The client answers a challenge on the same connection, unless part of
    // this request is still unread and would be taken for the next one.
    bool unread = (connection->flags & CONN_STREAM_BODY) || (connection->request && connection->request->chunked);
    if (unread) keepalive_client_end(connection);
    else keepalive_client_keep(connection);
}

// Example: host "proxy" gives Basic realm="proxy".
static std::string basic_challenge() { return "Basic realm=\"" + realm_get() + "\""; }

// A missing template leaves status at -1, which falls to 403 like any non-error status. Example: a
// template status 200 becomes 403, while 404 stays 404.
static void refusal_set(CONNECTION_T *connection, Filebuf *buffer) {
    putlog(LOG_SECURITY, "[IP:%s] Access Denied by Access Restrictions", text_or_empty(connection->ip));
    int status = -1;
    Filebuf *page = template_section ? template_section->get(connection, "noaccess", &status) : nullptr;
    HEADER *response = header_new();
    response->type = HEADER_RESPONSE;
    // A refusal is never answered as a success: a 2xx answer to CONNECT
    // reads as "tunnel established", and to any other request as the page
    // asked for. The template's status counts only when it is an error.
    response->code = status >= 400 && status <= 599 ? status : 403;
    if (!page) {
        // No page of that name anywhere: the client still learns why.
        page = new Filebuf();
        page->Addf("%d %s\n", response->code, code_to_error(response->code));
        page->mime_type = xstrdup("text/plain");
    }
    if (page->mime_type) response->content_type = xstrdup(page->mime_type);
    http_header_free(connection->response);
    connection->response = response;
    // The page goes into the first buffer found: request_body, then the processor's buffer, then a
    // new one stored as request_body. Swap moves the content, so only the empty page object is
    // deleted; the connection then ends.
    Filebuf *body = connection->request_body;
    if (!body) body = buffer;
    if (!body) body = connection->request_body = new Filebuf();
    body->Swap(page);
    delete page;
    keepalive_client_end(connection);
}

int access_auth(CONNECTION_T *connection, Filebuf *buffer) {
    if (!access_section || !connection || !connection->request) return 0;
    AccessSection *section = access_section;
    const char *ip = text_or_empty(connection->ip);
    // Origin requests authenticate with Authorization, proxy requests with Proxy-Authorization.
    bool origin = connection->request->type == HEADER_ORIGIN;
    const char *value = origin ? connection->request->authorization : connection->request->proxy_authorization;
    bool ntlm_enabled = section->is_ntlm_enabled();

    if (!value) {
        if (!section->check_and_setup(connection)) {
            refusal_set(connection, buffer);
            return 1;
        }
        // The address is counted only once the client is not refused.
        statincr_ipaddresses(connection);
        if (!(connection->auth_flags & AUTH_REQUIRED)) return 0;
        // NTLM state 2 is what this function treats as a finished exchange. The NTLM user is
        // passed as both name and password, and check_and_setup's NTLM branch admits a system-mode
        // rule for exactly that user.
        if (connection->ntlm_state == 2 && connection->ntlm_user) {
            section->check_and_setup(connection, connection->ntlm_user, connection->ntlm_user);
            if (!(connection->auth_flags & AUTH_REQUIRED)) {
                keepalive_client_keep(connection);
                return 0;
            }
            putlog(LOG_SECURITY, "warn: [IP:%s] Session not yet authenticated!", ip);
        }
        // With NTLM on, the NTLM offer goes out first and Basic follows in the dedicated header
        // field.
        if (ntlm_enabled) challenge_set(connection, origin, ntlm_offer(connection), basic_challenge(), buffer);
        else challenge_set(connection, origin, std::string(), basic_challenge(), buffer);
        return 1;
    }

    bool ntlm_step = false;
    bool exchanged = false;
    char answer[NTLM_BUFFER_SIZE];
    answer[0] = 0;
    const char *blank = strchr(value, ' ');
    if (!blank) {
        putlog(LOG_ERROR, "security: [IP:%s] invalid authorization header", ip);
    } else {
        size_t length = (size_t)(blank - value);
        // A word longer than ACCESS_SCHEME_MAX becomes empty and matches no scheme. The tests are
        // case-sensitive, so "basic" matches neither.
        std::string word(value, length <= ACCESS_SCHEME_MAX ? length : 0);
        if (word.compare(0, 5, "Basic") == 0 && word.size() >= 5) {
            std::string user, password;
            if (access_basic_decode(blank + 1, &user, &password))
                section->check_and_setup(connection, user.c_str(), password.c_str());
        } else if (ntlm_enabled && ((word.compare(0, 4, "NTLM") == 0 && word.size() >= 4) || word == "Negotiate")) {
            // ntlm_communicate advances an unfinished exchange into `answer`. While it stays
            // unfinished, the credential-free rule is applied and a challenge follows. Once
            // finished, now or on an earlier request, the rules are checked with the NTLM user.
            int type = ntlm_get_msg_type(value);
            int result = 0;
            bool complete = true;
            if (connection->ntlm_state != 2) {
                result = ntlm_communicate(connection, answer);
                exchanged = true;
                if (connection->ntlm_state != 2) {
                    section->check_and_setup(connection);
                    complete = false;
                }
            }
            if (complete) {
                section->check_and_setup(connection, connection->ntlm_user, connection->ntlm_user);
                if (!(connection->auth_flags & AUTH_REQUIRED)) return 0;
                putlog(LOG_SECURITY, "warn: httpauthd: [IP:%s] NTLM user [%s] denied by access restrictions", ip,
                       text_or_empty(connection->ntlm_user));
            }
            if (type == 3 && connection->ntlm_state != 2)
                putlog(LOG_SECURITY, "error: httpauthd:%d [IP:%s] failed to complete NTLM authentication ", result, ip);
            if (type == 1 && result != 401)
                putlog(LOG_SECURITY, "error: httpauthd:%d [IP:%s] failed to initialize authentication ", result, ip);
            ntlm_step = true;
        }
    }

    // Admission by either scheme ends here. Otherwise an NTLM step gets an NTLM challenge, running
    // ntlm_communicate once if this request has not yet, so a challenge exists; anything else gets
    // a Basic challenge.
    if (!(connection->auth_flags & AUTH_REQUIRED)) return 0;
    if (ntlm_step && ntlm_enabled) {
        if (!exchanged) ntlm_communicate(connection, answer);
        challenge_set(connection, origin, std::string(), ntlm_offer(connection), buffer);
    } else {
        challenge_set(connection, origin, std::string(), basic_challenge(), buffer);
    }
    return 1;
}
