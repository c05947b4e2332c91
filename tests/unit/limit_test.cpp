// Limits at chosen local times: windows, counting, the one-second reset, the
// smallest allowance and rate.
#include "limit.h"

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config_fixture.h"
#include "connection.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "socket.h"

namespace {

// The section definition comes from the source tree's conf directory, so the tests do not depend
// on the working directory.
const std::string conf_dir = std::string(KORVANTEL_SOURCE_DIR) + "/conf/";

// Builds Monday 4 March 2024 (tm_year counts from 1900, tm_mon from 0) at the given hour and
// minute; seconds, tm_yday and tm_isdst stay zero from the memset.
struct tm at(int hour, int minute = 0) {
    struct tm t;
    memset(&t, 0, sizeof t);
    t.tm_year = 124;
    t.tm_mon = 2;
    t.tm_mday = 4;
    t.tm_wday = 1;
    t.tm_hour = hour;
    t.tm_min = minute;
    return t;
}

// Builds one <limit> element; only its hour window can be switched on, and a null `hours` leaves
// it off so the rule holds at any hour. Type 1 blocks outright and type 0 counts bytes and
// requests, as the tests below show.
std::string rule(int type, const char *hours, const char *download, const char *upload, int maxrequests, int rate,
                 const char *flags = "") {
    std::string hour = hours ? std::string("<hour active=\"true\">") + hours + "</hour>"
                             : std::string("<hour active=\"false\">0,23</hour>");
    return "<limit><enabled>true</enabled><comment></comment><profiles></profiles><type>" + std::to_string(type) +
           "</type><template></template><month active=\"false\">january,december</month>"
           "<day active=\"false\">1,31</day><weekday active=\"false\">sunday,saturday</weekday>" +
           hour + "<minute active=\"false\">0,59</minute><download>" + download + "</download><upload>" + upload +
           "</upload><maxrequests>" + std::to_string(maxrequests) + "</maxrequests><rate>" + std::to_string(rate) +
           "</rate><timemode>true</timemode><flags>" + flags + "</flags></limit>";
}

// Each test gets a new section, a connection with an empty request header and a log ring of 100
// entries.
class LimitTest : public ::testing::Test {
protected:
    LimitSection *section = nullptr;
    CONNECTION_T *connection = nullptr;

    void SetUp() override {
        // The definition is put in place before the section is constructed from it.
        definition_use(file_read(conf_dir + "section.xml"));
        section = static_cast<LimitSection *>(limit_construct());
        connection = connection_new();
        connection->request = header_new();
        log_ring = logbuffer_new(100);
        daemonize = 1;
    }
    // The ring is cleared before it is freed and then set to null, so nothing keeps the freed
    // pointer.
    void TearDown() override {
        http_header_free(connection->request);
        connection_free(connection);
        delete section;
        logbuffer_clear(log_ring);
        free(log_ring);
        log_ring = nullptr;
    }
    // With `enabled` false the rules are still loaded, as the size check shows, but the section is
    // switched off; loading again replaces the rules and their counts.
    void load(const std::vector<std::string> &rules, bool enabled = true) {
        std::string xml = std::string("<korvantel><limits><enabled>") + (enabled ? "true" : "false") + "</enabled>";
        for (const std::string &r : rules) xml += r;
        xml += "</limits></korvantel>";
        TiXmlDocument doc;
        doc.Parse(xml.c_str());
        // An ASSERT in a void helper leaves only the helper on failure; the calling test keeps
        // running.
        ASSERT_FALSE(doc.Error()) << doc.ErrorDesc();
        section->load(&doc, 1);
        ASSERT_EQ(section->limits.size(), rules.size());
    }
    // One request at time t that moves `down` bytes to the client and `up` to
    // the server; returns whether it was blocked.
    int request(const struct tm &t, unsigned down = 0, unsigned up = 0) {
        // The upload size is set before the check because the check weighs it.
        connection->upload_size = up;
        int blocked = section->check_and_block(connection, &t);
        // Only a request that passes moves bytes to the client; update runs either way.
        if (!blocked) connection->transferred = down;
        section->update(connection, &t);
        // Cleared so the next call starts from an idle connection.
        connection->transferred = 0;
        connection->upload_size = 0;
        return blocked;
    }
};

TEST_F(LimitTest, TimeWindowBlocksOnlyInside) {
    load({rule(1, "9,17", "0", "0", 0, 0)});
    struct tm ten = at(10), six = at(18);
    // Type 1 inside "9,17" blocks at 10:00 and records the filter, reason and LIMIT_TYPE for the
    // error page; at 18:00 it is outside the window.
    EXPECT_EQ(1, section->check_and_block(connection, &ten));
    EXPECT_EQ("limit-section", connection->log.filter_name);
    EXPECT_EQ("time limit restrictions", connection->log.filtering_reason);
    EXPECT_EQ("Time Limits", connection->variables["LIMIT_TYPE"]);
    EXPECT_EQ(0, section->check_and_block(connection, &six));
}

TEST_F(LimitTest, CountsRestartWhenTheWindowCloses) {
    // The window "9,9" covers 9:00 to 9:59: two requests pass, the third is refused.
    load({rule(0, "9,9", "0", "0", 2, 0)});
    struct tm nine = at(9, 10), nine_later = at(9, 50), ten = at(10, 0);
    EXPECT_EQ(0, request(nine));
    EXPECT_EQ(0, request(nine));
    EXPECT_EQ(1, request(nine));
    EXPECT_EQ("Max Requests", connection->variables["LIMIT_TYPE"]);
    // Still inside the window: the reset keeps the counts.
    section->reset(&nine_later);
    EXPECT_EQ(1, request(nine_later));
    // The window has closed: the counts restart.
    section->reset(&ten);
    EXPECT_EQ(0u, section->limits.front().request_count);
    EXPECT_EQ(0, request(nine));
}

TEST_F(LimitTest, SmallestAllowanceWinsAndQuotaRunsOut) {
    // After 400 bytes down and 100 up the allowances are 600 and 300 down and, for the second
    // rule, 200 up; a limit of "0" adds no bound, so the first rule sets no upload allowance.
    load({rule(0, nullptr, "1000", "0", 0, 0), rule(0, nullptr, "700", "300", 0, 0)});
    struct tm t = at(12);
    EXPECT_EQ(0, request(t, 400, 100));
    ASSERT_EQ(0, section->check_and_block(connection, &t));
    EXPECT_EQ(300u, connection->transfer_limit);  // 700 - 400 beats 1000 - 400
    EXPECT_EQ("700", connection->variables["DOWNLOADLIMIT"]);
    EXPECT_EQ(200u, connection->upload_limit);
    // 900 more bytes put 1300 past both quotas; the check still passes and grants an allowance of
    // zero instead of blocking.
    EXPECT_EQ(0, request(t, 900, 0));
    ASSERT_EQ(0, section->check_and_block(connection, &t));
    EXPECT_EQ(0u, connection->transfer_limit);
}

TEST_F(LimitTest, CacheHitsAndNoChargeRules) {
    // A non-null cache marks a cached response: the plain rule charges nothing for it, "cached"
    // charges it and "nocharge" counts neither bytes nor requests.
    load({rule(0, nullptr, "1000", "0", 0, 0), rule(0, nullptr, "1000", "0", 0, 0, "cached"),
          rule(0, nullptr, "1000", "0", 5, 0, "nocharge")});
    struct tm t = at(12);
    connection->cache = reinterpret_cast<CACHEMAP *>(1);  // an existing object, never dereferenced
    EXPECT_EQ(0, request(t, 300));
    connection->cache = nullptr;
    auto it = section->limits.begin();
    EXPECT_EQ(0u, it->downloaded);        // served from the cache: free
    EXPECT_EQ(300u, (++it)->downloaded);  // counts cached responses
    EXPECT_EQ(0u, (++it)->downloaded);    // never charged
    EXPECT_EQ(0u, it->request_count);
}

TEST_F(LimitTest, UploadAllowanceBeforeTheBodyIsRead) {
    // After 250 bytes up the allowances are 250 and 50; the smallest wins and UPLOADLIMIT names
    // that rule's total, 300.
    load({rule(0, nullptr, "0", "500", 0, 0), rule(0, nullptr, "0", "300", 0, 0)});
    struct tm t = at(12);
    EXPECT_EQ(0, request(t, 0, 250));
    // A new connection: nothing weighed yet on it.
    connection->upload_limit = CONNECTION_NO_LIMIT;
    section->upload_allowance(connection, &t);
    EXPECT_EQ(50u, connection->upload_limit);
    EXPECT_EQ("300", connection->variables["UPLOADLIMIT"]);
    // A rule that blocks the request ends the walk, as in the check.
    load({rule(0, nullptr, "0", "500", 0, 0), rule(1, nullptr, "0", "0", 0, 0), rule(0, nullptr, "0", "10", 0, 0)});
    section->upload_allowance(connection, &t);
    // Higher than the 50 set before, so the allowance is set afresh rather than only lowered.
    EXPECT_EQ(500u, connection->upload_limit);
    connection->bypass = BYPASS_LIMITS;
    section->upload_allowance(connection, &t);
    EXPECT_EQ(CONNECTION_NO_LIMIT, connection->upload_limit);
}

TEST_F(LimitTest, SwitchedOffOrBypassedSetsAndCountsNothing) {
    // Disabled: the second request passes despite maxrequests 1, nothing is counted and no
    // allowance is set.
    load({rule(0, nullptr, "10", "10", 1, 0)}, false);
    struct tm t = at(12);
    EXPECT_EQ(0, request(t, 100, 100));
    EXPECT_EQ(0, request(t, 100, 100));
    EXPECT_EQ(CONNECTION_NO_LIMIT, connection->transfer_limit);
    EXPECT_EQ(0u, section->limits.front().request_count);
    load({rule(0, nullptr, "10", "10", 1, 0)});
    // Bypassing limits likewise passes both requests and charges no bytes.
    connection->bypass = BYPASS_LIMITS;
    EXPECT_EQ(0, request(t, 100, 100));
    EXPECT_EQ(0, request(t, 100, 100));
    EXPECT_EQ(0u, section->limits.front().downloaded);
}

TEST_F(LimitTest, AnEditRestartsEveryCount) {
    load({rule(0, nullptr, "0", "0", 1, 0)});
    struct tm t = at(12);
    EXPECT_EQ(0, request(t));
    EXPECT_EQ(1, request(t));
    // Loading the same rule again restarts its count, so the request after the refused one passes.
    load({rule(0, nullptr, "0", "0", 1, 0)});
    EXPECT_EQ(0, request(t));
}

TEST_F(LimitTest, SharedRateGroupSurvivesCopies) {
    // "shared" gives the rule a rate group.
    load({rule(0, nullptr, "0", "0", 0, 4000, "shared")});
    const Limit &original = section->limits.front();
    ASSERT_NE(nullptr, original.rate_group);
    {
        // A copy shares the group pointer and raises its count to 2; once the copy is destroyed
        // the count is back to 1.
        Limit copy(original);
        EXPECT_EQ(original.rate_group, copy.rate_group);
        EXPECT_EQ(2, static_cast<Atom *>(original.rate_group)->count);
    }
    EXPECT_EQ(1, static_cast<Atom *>(original.rate_group)->count);
}

}  // namespace
