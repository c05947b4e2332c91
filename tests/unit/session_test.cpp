// Login sessions of the web interface: random tokens, renewal, ending by
// logout or by a changed login, and the bound on the table.
#include <time.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "session.h"

namespace {

// A fixed clock value makes every expiry an exact number.
const time_t NOW = 1800000000;

// The expiry output is optional; when the caller passes none, it lands in a local that is thrown
// away.
SessionState check(const std::string &token, const std::string &user, const std::string &password, time_t at,
                   time_t *expiry = nullptr) {
    time_t ignored = 0;
    return session_check(token, user, password, at, expiry ? expiry : &ignored);
}

}  // namespace

// A session_start call gives 64 lowercase hex characters, and 50 starts give 50 different tokens.
// Each expiry is exactly the start time plus SESSION_LIFETIME.
TEST(Session, TokensAreRandomAndSayNothingOfTheLogin) {
    std::set<std::string> seen;
    for (int n = 0; n < 50; n++) {
        time_t expiry = 0;
        std::string token = session_start("tokens", "Secret-Password", NOW, &expiry);
        EXPECT_EQ(expiry, NOW + SESSION_LIFETIME);
        EXPECT_EQ(token.size(), 64u);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
        EXPECT_TRUE(seen.insert(token).second) << "token repeated: " << token;
    }
}

TEST(Session, CheckRenewsAndTellsEndedFromForged) {
    time_t expiry = 0;
    const std::string token = session_start("alice", "pw", NOW, &expiry);
    struct Case {
        const char *what;
        std::string token, user, password;
        time_t at;
        SessionState state;
    } cases[] = {
        {"right", token, "alice", "pw", NOW + 10, SESSION_VALID},
        {"another password", token, "alice", "pW", NOW, SESSION_ENDED},
        {"another user", token, "alicE", "pw", NOW, SESSION_ENDED},
        {"forged", "x" + token.substr(1), "alice", "pw", NOW, SESSION_UNKNOWN},
        {"cut", token.substr(0, 32), "alice", "pw", NOW, SESSION_UNKNOWN},
        {"longer", token + "0", "alice", "pw", NOW, SESSION_UNKNOWN},
        {"upper case", std::string("A") + token.substr(1), "alice", "pw", NOW, SESSION_UNKNOWN},
        {"empty", "", "alice", "pw", NOW, SESSION_UNKNOWN},
        {"the password", "alice:pw", "alice", "pw", NOW, SESSION_UNKNOWN},
    };
    // A known token with a user or password that differs, even only in case, reports ENDED, while
    // any changed, cut or extended token is UNKNOWN. The mismatches do not end the session: the
    // right login still passes just below.
    for (const Case &c : cases) EXPECT_EQ(check(c.token, c.user, c.password, c.at), c.state) << c.what;

    // Each check renews: an hour after the last one, not after the login.
    time_t renewed = 0;
    // A check at NOW+3000 renews to NOW+3000+L. A check exactly at that expiry is still valid and
    // renews to NOW+3000+2L, so one second later the session has ended.
    ASSERT_EQ(check(token, "alice", "pw", NOW + 3000, &renewed), SESSION_VALID);
    EXPECT_EQ(renewed, NOW + 3000 + SESSION_LIFETIME);
    EXPECT_EQ(check(token, "alice", "pw", NOW + 3000 + SESSION_LIFETIME), SESSION_VALID);
    EXPECT_EQ(check(token, "alice", "pw", NOW + 3000 + 2 * SESSION_LIFETIME + 1), SESSION_ENDED);
    // Once expired it stays ended.
    EXPECT_EQ(check(token, "alice", "pw", NOW), SESSION_ENDED);
}

// Logout ends only the given token: the first session_end succeeds, a repeat or an unknown or
// empty token returns false, and the other session of the same user stays valid.
TEST(Session, LogoutEndsOnlyThatSession) {
    time_t expiry = 0;
    const std::string one = session_start("bob", "pw", NOW, &expiry);
    const std::string two = session_start("bob", "pw", NOW, &expiry);
    EXPECT_TRUE(session_end(one));
    EXPECT_FALSE(session_end(one));
    EXPECT_FALSE(session_end("no such token"));
    EXPECT_FALSE(session_end(""));
    EXPECT_EQ(check(one, "bob", "pw", NOW), SESSION_ENDED);
    EXPECT_EQ(check(two, "bob", "pw", NOW), SESSION_VALID);
}

TEST(Session, AChangedLoginEndsItsSessionsForGood) {
    time_t expiry = 0;
    const std::string carol = session_start("carol", "old", NOW, &expiry);
    const std::string dave = session_start("dave", "same", NOW, &expiry);
    // session_keep takes the logins that stay valid. Carol's changed password ends her session
    // even for the new password, Dave's unchanged login keeps his, and the empty pair ends nothing
    // of theirs.
    session_keep({{"carol", "new"}, {"dave", "same"}, {"", ""}});
    EXPECT_EQ(check(carol, "carol", "old", NOW), SESSION_ENDED);
    EXPECT_EQ(check(carol, "carol", "new", NOW), SESSION_ENDED);
    EXPECT_EQ(check(dave, "dave", "same", NOW), SESSION_VALID);
    // Changed back, the old password opens none of the sessions it had.
    session_keep({{"carol", "old"}, {"dave", "same"}});
    EXPECT_EQ(check(carol, "carol", "old", NOW), SESSION_ENDED);
    // A removed login ends its sessions too.
    session_keep({{"carol", "old"}});
    EXPECT_EQ(check(dave, "dave", "same", NOW), SESSION_ENDED);
}

TEST(Session, AFloodOfLoginsKeepsTheTableBounded) {
    time_t expiry = 0;
    std::string first = session_start("flood", "pw", NOW, &expiry);
    std::string last;
    // SESSION_MAX*3 starts with expiries creeping later by one second per hundred logins overflow
    // the table. The first session, whose expiry is earliest, is then dropped and reads as
    // UNKNOWN, not ENDED.
    for (int n = 0; n < SESSION_MAX * 3; n++) last = session_start("flood", "pw", NOW + 1 + n / 100, &expiry);
    EXPECT_LE(session_count(), (size_t)SESSION_MAX);
    EXPECT_EQ(check(last, "flood", "pw", NOW + 40), SESSION_VALID);
    // The one closest to its end made room.
    EXPECT_EQ(check(first, "flood", "pw", NOW + 40), SESSION_UNKNOWN);
}

TEST(Session, ThreadsShareTheTable) {
    std::vector<std::thread> threads;
    // Each thread counts its failures in its own slot, so no counter is shared between threads.
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&wrong, t] {
            const std::string user = "thread" + std::to_string(t);
            for (int n = 0; n < 200; n++) {
                time_t expiry = 0;
                // Later than every session of the tests before, which go first
                // when the table is full.
                std::string token = session_start(user, "pw", NOW + 100000, &expiry);
                if (check(token, user, "pw", NOW + 100000) != SESSION_VALID) wrong[t]++;
                // Every second session is ended at once, so starts and ends from eight threads
                // meet in the same table.
                if (n % 2 && !session_end(token)) wrong[t]++;
            }
        });
    for (std::thread &thread : threads) thread.join();
    for (int t = 0; t < 8; t++) EXPECT_EQ(wrong[t], 0) << t;
    EXPECT_LE(session_count(), (size_t)SESSION_MAX);
}
