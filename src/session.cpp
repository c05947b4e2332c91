// Login sessions of the web interface: random tokens mapped to their login
// and expiry.
#include "session.h"

#include <pthread.h>
#include <string.h>

#include <iterator>
#include <unordered_map>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "lockguard.h"
#include "mem.h"

namespace {

struct Session {
    std::string login;  // digest of the login it was made for
    time_t expiry = 0;
    bool ended = false;
};

pthread_mutex_t sessions_lock = PTHREAD_MUTEX_INITIALIZER;
// Keyed by the digest of the token.
std::unordered_map<std::string, Session> sessions;

void random_bytes(unsigned char *bytes, int count) {
    if (RAND_bytes(bytes, count) != 1) fatal_assert("src/session", __LINE__, "random_bytes");
}

std::string sha256(const std::string &text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        fatal_assert("src/session", __LINE__, "sha256");
    return std::string((const char *)digest, length);
}

// A login's digest, salted with a secret of this run, so the table holds
// nothing a password could be guessed from either.
std::string login_digest(const std::string &user, const std::string &password) {
    static const std::string salt = [] {
        unsigned char bytes[32];
        random_bytes(bytes, sizeof bytes);
        return std::string((const char *)bytes, sizeof bytes);
    }();
    return sha256(salt + user + std::string(1, '\0') + password);
}

bool same(const std::string &a, const std::string &b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Room for one more session (lock held). An ended or expired session is
// kept until a lifetime past its expiry, so that its cookie is told from a
// forged one; then, or when the table is still full, it goes first.
void sessions_trim(time_t now) {
    if (sessions.size() < SESSION_MAX) return;
    for (auto it = sessions.begin(); it != sessions.end();) {
        bool over = it->second.ended || it->second.expiry < now;
        it = over && it->second.expiry + SESSION_LIFETIME < now ? sessions.erase(it) : std::next(it);
    }
    while (sessions.size() >= SESSION_MAX) {
        auto victim = sessions.begin();
        for (auto it = sessions.begin(); it != sessions.end(); ++it) {
            bool open = !it->second.ended && it->second.expiry >= now;
            bool victim_open = !victim->second.ended && victim->second.expiry >= now;
            if (open < victim_open || (open == victim_open && it->second.expiry < victim->second.expiry)) victim = it;
        }
        sessions.erase(victim);
    }
}

}  // namespace

std::string session_start(const std::string &user, const std::string &password, time_t now, time_t *expiry) {
    static const char hex[] = "0123456789abcdef";
    unsigned char bytes[32];
    random_bytes(bytes, sizeof bytes);
    std::string token;
    for (unsigned char b : bytes) {
        token += hex[b >> 4];
        token += hex[b & 0xf];
    }
    Session session;
    session.login = login_digest(user, password);
    session.expiry = now + SESSION_LIFETIME;
    *expiry = session.expiry;
    const std::string key = sha256(token);
    MutexLock held(&sessions_lock);
    sessions_trim(now);
    sessions[key] = session;
    return token;
}

SessionState session_check(const std::string &token, const std::string &user, const std::string &password, time_t now,
                           time_t *expiry) {
    if (token.empty()) return SESSION_UNKNOWN;
    const std::string key = sha256(token), login = login_digest(user, password);
    MutexLock held(&sessions_lock);
    auto found = sessions.find(key);
    if (found == sessions.end()) return SESSION_UNKNOWN;
    Session &session = found->second;
    if (!session.ended && session.expiry < now) session.ended = true;
    // A session of another login is no guess, but opens nothing here.
    if (session.ended || !same(session.login, login)) return SESSION_ENDED;
    session.expiry = now + SESSION_LIFETIME;
    *expiry = session.expiry;
    return SESSION_VALID;
}

bool session_end(const std::string &token) {
    if (token.empty()) return false;
    const std::string key = sha256(token);
    MutexLock held(&sessions_lock);
    auto found = sessions.find(key);
    if (found == sessions.end() || found->second.ended) return false;
    found->second.ended = true;
    return true;
}

void session_keep(const std::vector<std::pair<std::string, std::string>> &logins) {
    std::vector<std::string> kept;
    for (const auto &login : logins) kept.push_back(login_digest(login.first, login.second));
    MutexLock held(&sessions_lock);
    for (auto &entry : sessions) {
        bool known = false;
        for (const std::string &digest : kept) known = known || same(entry.second.login, digest);
        if (!known) entry.second.ended = true;
    }
}

size_t session_count() {
    MutexLock held(&sessions_lock);
    return sessions.size();
}
