// Login sessions of the web interface. A successful login gets a random
// token (the "login" cookie); the daemon keeps what it stands for: the login
// it was made for and when it expires. The token says nothing about the
// password, so a captured cookie gives nothing to guess at offline, and a
// session can be ended here (logging out, a changed login) before it
// expires.
//
// The table is shared by every worker thread under one mutex that is taken
// last (no other lock is taken while it is held). Tokens are looked up by
// their digest, so the time a lookup takes tells nothing about a token.
#ifndef KORVANTEL_SESSION_H
#define KORVANTEL_SESSION_H

#include <time.h>

#include <stddef.h>

#include <string>
#include <utility>
#include <vector>

// A session lasts this long after the page that last renewed it.
#define SESSION_LIFETIME 3600
// At most this many sessions, ended ones included, are kept; a new one
// beyond it pushes out the one closest to its end.
#define SESSION_MAX 1024

enum SessionState {
    SESSION_UNKNOWN,  // no session of this proxy has that token
    SESSION_ENDED,    // one had it: expired, logged out, or its login changed
    SESSION_VALID,    // open for that login, and renewed
};

// Starts a session for the login (user and password); returns its token
// (hexadecimal, 256 random bits) and its expiry in *expiry.
std::string session_start(const std::string &user, const std::string &password, time_t now, time_t *expiry);
// The state of token for that login at now. A valid session is renewed to
// now + SESSION_LIFETIME, given in *expiry.
SessionState session_check(const std::string &token, const std::string &user, const std::string &password, time_t now,
                           time_t *expiry);
// Ends the session of token, whoever's it is; true when one was open.
bool session_end(const std::string &token);
// Ends every session whose login is none of logins (pairs of user and
// password): a changed or removed login leaves no session open.
void session_keep(const std::vector<std::pair<std::string, std::string>> &logins);
// Sessions kept, ended ones included.
size_t session_count();

#endif
