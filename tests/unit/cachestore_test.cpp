// Disk stores of the object cache: file paths, the journal's exact lines,
// reloading after a restart or a crash, damaged files and journals, the
// choice of store, full stores and the deletion queue.
#include <signal.h>
#include <sys/resource.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache_fixture.h"
#include "misc.h"

using namespace cachetest;

namespace {

class CacheStoreTest : public CacheFixture {
protected:
    // Splits the store's journal text at line feeds, so a final line without a line feed still
    // counts as one entry and an empty journal gives an empty vector.
    std::vector<std::string> journal_lines(const StoreConf &s) {
        std::vector<std::string> lines;
        std::istringstream in(journal(s));
        std::string line;
        while (std::getline(in, line)) lines.push_back(line);
        return lines;
    }
    // Looks the object up under the cache mutex and returns its store, or nullptr when the key is
    // absent or the object has no store; the pointer is read after the unlock, so callers rely on
    // the store outliving the call.
    Store *store_of(const std::string &url) {
        cache->mutex_lock();
        CACHEMAP *object = cache->find_unlocked(url.c_str());
        Store *s = object ? object->store : nullptr;
        cache->unlock();
        return s;
    }
};

TEST_F(CacheStoreTest, ObjectFilePath) {
    struct Case {
        const char *url;
        const char *path;
    };
    // Each expected path is the store directory, a two-hex-digit bucket directory and a
    // 32-hex-digit file name derived from the URL.
    const std::vector<Case> cases = {
        {"http://a/", "/s/28/d2e30d023bacb13655cf2f69855ddd49"},
        {"http://example.test/index.html?q=1", "/s/93/ccf024038b8f79e787bd3dbd43114304"},
    };
    for (const Case &c : cases) {
        char path[PATH_MAX];
        int bucket = CacheSection::filename("/s", c.url, path, sizeof path);
        EXPECT_STREQ(path, c.path);
        // c.path + 3 skips "/s/", and strtol stops at the next '/', so for "/s/28/..." the
        // returned bucket must be hex 28, which is 40.
        EXPECT_EQ(bucket, (int)strtol(c.path + 3, nullptr, 16));
    }
}

// The journal line is ten tab-separated fields ending in a line feed: flags in decimal, key, size,
// stored, accessed, min, max and default age, lm factor and digest.
TEST_F(CacheStoreTest, JournalLineFormat) {
    CACHEMAP object;
    object.key = (char *)"http://e.test/x?a=1";
    object.flags = CACHE_DISK | CACHE_MEM;
    object.size = 4096;
    object.stored = 1260981937;
    object.accessed = 1260981999;
    object.min_age = 1;
    object.max_age = 86400;
    object.default_age = 3600;
    object.lm_factor = 10;
    strcpy(object.md5, "0123456789abcdef0123456789abcdef");
    char line[CACHE_JOURNAL_LINE_MAX + 1];
    // journal_line returns the number of bytes written, which bounds the string compared below
    // because the buffer is reused for the second line.
    int n = CacheSection::journal_line(&object, line, sizeof line);
    // With CACHE_DISK | CACHE_MEM the flags field reads 384, and each time field is written as
    // plain decimal seconds.
    EXPECT_EQ(std::string(line, (size_t)n),
              "384\thttp://e.test/x?a=1\t4096\t1260981937\t1260981999\t1\t86400\t3600\t10\t"
              "0123456789abcdef0123456789abcdef\n");
    // An object without a digest writes a single "0" in the last field instead of 32 hex digits.
    strcpy(object.md5, CACHE_MD5_NONE);
    object.flags = CACHE_WRITING;
    n = CacheSection::journal_line(&object, line, sizeof line);
    EXPECT_EQ(std::string(line, (size_t)n),
              "1\thttp://e.test/x?a=1\t4096\t1260981937\t1260981999\t1\t86400\t3600\t10\t0\n");
    object.key = nullptr;  // not owned
}

TEST_F(CacheStoreTest, StoredObjectIsOneFileAndJournaledComplete) {
    StoreConf s = store();
    start({}, {s});
    const std::string url = "http://e.test/file";
    const std::string body = "body bytes";
    ASSERT_TRUE(put(url, body));
    std::string head = head_for(body.size());
    // The object file holds the response head followed directly by the body, with nothing else
    // before or after.
    EXPECT_EQ(file_bytes(path_of(s.path, url)), head + body);
    std::vector<std::string> lines = journal_lines(s);
    ASSERT_GE(lines.size(), 2u);
    // Created while writing, then complete with the digest of what it holds.
    char **first = string_break(lines[lines.size() - 2].c_str(), '\t');
    char **last = string_break(lines.back().c_str(), '\t');
    ASSERT_EQ(array_length(first), 10);
    ASSERT_EQ(array_length(last), 10);
    EXPECT_TRUE(atoi(first[0]) & CACHE_WRITING);
    EXPECT_STREQ(first[9], "0");
    EXPECT_FALSE(atoi(last[0]) & CACHE_WRITING);
    EXPECT_TRUE(atoi(last[0]) & CACHE_DISK);
    EXPECT_STREQ(last[1], url.c_str());
    // The journaled size counts the head as well as the body.
    EXPECT_EQ(atoi(last[2]), (int)(head.size() + body.size()));
    char digest[33];
    md5_string((head + body).c_str(), digest);
    // The digest covers head and body together, exactly the bytes the file holds.
    EXPECT_STREQ(last[9], digest);
    array_free(first);
    array_free(last);
}

TEST_F(CacheStoreTest, RestartKeepsObjects) {
    StoreConf s = store();
    start({}, {s});
    std::vector<std::pair<std::string, std::string>> objects = {
        {"http://e.test/1", "first"}, {"http://e.test/2", std::string(200000, 'q')}, {"http://e.test/3", "third"}};
    unsigned long long bytes = 0;
    for (const auto &o : objects) {
        ASSERT_TRUE(put(o.first, o.second));
        // Expected store bytes sum head plus body for every object, the same measure the journal's
        // size field uses.
        bytes += head_for(o.second.size()).size() + o.second.size();
    }
    // The stored time is read before the restart so the reloaded object can be compared against
    // it.
    CACHEMAP *before = cache->cache_open(connection, "http://e.test/1", nullptr, 0);
    time_t stored = before->stored;
    cache->cache_close(before, false);

    restart();
    ASSERT_EQ(cache->stores.size(), 1u);
    EXPECT_EQ(cache->stores[0]->objects, 3);
    // After reload the store's counters are rebuilt from the journal, so both the object count and
    // the byte total must match what was written.
    EXPECT_EQ(cache->stores[0]->bytes, bytes);
    for (const auto &o : objects) EXPECT_EQ(get(o.first), o.second) << o.first;
    CACHEMAP *after = cache->cache_open(connection, "http://e.test/1", nullptr, 0);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->stored, stored);  // the file time carries it
    cache->cache_close(after, false);
    // A clean restart leaves nothing queued for deletion.
    EXPECT_EQ(drain(), 0);
}

TEST_F(CacheStoreTest, CrashWhileWritingLeavesNoObjectBehind) {
    StoreConf s = store();
    start({}, {s});
    ASSERT_TRUE(put("http://e.test/done", "complete"));
    const std::string url = "http://e.test/unfinished";
    std::string head = head_for(100);
    // The head announces 100 bytes but only 4 are added, so the object stays in the writing state
    // when the process is restarted.
    CACHEMAP *object = cache->cache_open(connection, url.c_str(), head.c_str(), CACHE_CREATE);
    ASSERT_NE(object, nullptr);
    // add returns the number of bytes accepted.
    ASSERT_EQ(cache->add(object, "part", 4), 4);
    std::string file = path_of(s.path, url);
    EXPECT_TRUE(file_exists(file));
    // The process ends with the object still being written.
    restart();
    // An object whose last journal line still carries CACHE_WRITING is dropped on reload.
    EXPECT_FALSE(cache->exists(url.c_str()));
    drain();
    // Its partial file is removed only once the deletion queue is drained.
    EXPECT_FALSE(file_exists(file));
    EXPECT_EQ(get("http://e.test/done"), "complete");
    // Only the completed object is counted in the store.
    EXPECT_EQ(cache->stores[0]->objects, 1);
}

TEST_F(CacheStoreTest, DamagedFilesAreNeverServed) {
    struct Case {
        const char *name;
        int md5;
        void (*damage)(const std::string &path);
        const char *body = nullptr;
    };
    // Flipping the low bit of the last byte keeps the file length, so only a digest check can
    // notice the change; the cases using it therefore turn md5 on.
    auto flip_last = [](const std::string &path) {
        std::string bytes = file_bytes(path);
        bytes[bytes.size() - 1] ^= 1;
        file_put(path, bytes);
    };
    const std::vector<Case> cases = {
        // Its digest begins with '0', which is a digest like any other.
        {"changed byte, digest 0a16d7...", 1, flip_last, "body-00008"},
        {"changed byte", 1,
         [](const std::string &path) {
             std::string bytes = file_bytes(path);
             bytes[bytes.size() - 1] ^= 1;
             file_put(path, bytes);
         }},
        {"shorter", 0,
         [](const std::string &path) {
             std::string bytes = file_bytes(path);
             file_put(path, bytes.substr(0, bytes.size() - 3));
         }},
        {"longer", 0, [](const std::string &path) { file_put(path, file_bytes(path) + "junk"); }},
        {"empty", 0, [](const std::string &path) { file_put(path, ""); }},
        {"missing", 0, [](const std::string &path) { unlink(path.c_str()); }},
        {"head and length disagree", 0,
         [](const std::string &path) {
             // Same size, but the head announces another length.
             std::string bytes = file_bytes(path);
             // "Length: 10" matches the 10-byte default body; changing it to 11 and swapping the
             // last byte keeps the file size exactly as journaled.
             size_t at = bytes.find("Length: 10");
             bytes.replace(at, 10, "Length: 11");
             bytes.erase(bytes.size() - 1);
             bytes += "x";
             file_put(path, bytes);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own store directory named by its index, such as "store-0", so no case
        // sees another case's journal or files.
        StoreConf s = store(std::string("store-") + std::to_string(&c - &cases[0]));
        s.md5 = c.md5;
        start({}, {s});
        const std::string url = "http://e.test/damaged";
        ASSERT_TRUE(put(url, c.body ? c.body : "0123456789"));
        // The restart happens before the damage, so the object must be read back from its file
        // rather than served from memory.
        restart();
        c.damage(path_of(s.path, url));
        EXPECT_EQ(get(url), "<none>");
        EXPECT_FALSE(cache->exists(url.c_str()));
        drain();
        EXPECT_FALSE(file_exists(path_of(s.path, url)));
        // Its last journal line says it is gone.
        std::vector<std::string> lines = journal_lines(s);
        ASSERT_FALSE(lines.empty());
        // The last journal line's flags carry CACHE_INVALID, so a later reload will not bring the
        // object back.
        EXPECT_TRUE(atoi(lines.back().c_str()) & CACHE_INVALID);
        // The cache is destroyed at the end of each case so the next start builds a fresh cache
        // over that case's own store.
        delete cache;
        cache = nullptr;
    }
}

TEST_F(CacheStoreTest, DigestIsComputedWhenTheWriterCloses) {
    StoreConf s = store();
    start({}, {s});
    const std::string url = "http://e.test/d";
    std::string head = head_for(6);
    CACHEMAP *object = cache->cache_open(connection, url.c_str(), head.c_str(), CACHE_CREATE);
    ASSERT_NE(object, nullptr);
    cache->add(object, "abc", 3);
    // A reader while it is written neither computes nor checks anything.
    CACHEMAP *reader = cache->cache_open(connection, url.c_str(), nullptr, 0);
    ASSERT_EQ(reader, object);
    // The digest stays CACHE_MD5_NONE until the writer closes with success.
    EXPECT_STREQ(object->md5, CACHE_MD5_NONE);
    cache->add(object, "def", 3);
    cache->cache_close(reader, false);
    // Closing the writer with true completes the object, and that is when the digest of head plus
    // all six body bytes is set.
    cache->cache_close(object, true);
    char digest[33];
    md5_string((head + "abcdef").c_str(), digest);
    EXPECT_STREQ(object->md5, digest);
    EXPECT_EQ(get(url), "abcdef");
}

TEST_F(CacheStoreTest, JournalReloadRules) {
    StoreConf s = store();
    // The store directory, its files and its journal are built by hand before the cache starts, so
    // start() only reloads them.
    mkdir(s.path.c_str(), 0755);
    struct Object {
        std::string url;
        std::string data;
    };
    const std::string h = head_for(3);
    std::vector<Object> files = {
        {"http://j/complete", h + "abc"}, {"http://j/writing", h + "abc"}, {"http://j/invalid", h + "abc"},
        {"http://j/twice", h + "abc"},    {"http://j/six", h + "abc"},     {"http://j/discard", h + "abc"},
    };
    for (const Object &f : files) {
        std::string path = path_of(s.path, f.url);
        mkdir(path.substr(0, path.rfind('/')).c_str(), 0755);
        file_put(path, f.data);
    }
    // Every hand-written file is the head plus three body bytes, and this size field matches that.
    std::string size = std::to_string(h.size() + 3);
    std::string lines;
    auto line = [&](int flags, const std::string &url, const std::string &rest) {
        lines += std::to_string(flags) + "\t" + url + "\t" + rest + "\n";
    };
    line(CACHE_DISK, "http://j/complete", size + "\t1000\t1001\t1\t2\t3\t4\t0");
    line(CACHE_DISK | CACHE_WRITING, "http://j/writing", size + "\t1000\t1001\t1\t2\t3\t4\t0");
    line(CACHE_DISK, "http://j/invalid", size + "\t1000\t1001\t1\t2\t3\t4\t0");
    // A later CACHE_INVALID line for the same URL overrides the earlier complete line.
    line(CACHE_DISK | CACHE_INVALID, "http://j/invalid", size + "\t1000\t1001\t1\t2\t3\t4\t0");
    line(CACHE_DISK, "http://j/twice", "1\t1000\t1001\t1\t2\t3\t4\t0");
    // For a URL journaled twice the later line wins: size, times and all four ages come from it.
    line(CACHE_DISK, "http://j/twice", size + "\t2000\t2001\t5\t6\t7\t8\t0");
    // This line has only six fields, so the freshness values are not taken from the line.
    line(CACHE_DISK | CACHE_PREFETCHED | CACHE_EXPIRED, "http://j/six", size + "\t1000\t1001\t9");
    line(CACHE_DISK | CACHE_DISCARD, "http://j/discard", size + "\t1000\t1001\t1\t2\t3\t4\t0");
    // Lines that cannot be trusted are ignored.
    lines += "x\thttp://j/bad-flags\t10\t1\t1\n";
    lines += "128\thttp://j/few\t10\t1\n";
    lines += "128\thttp://j/bad-size\t1x\t1\t1\n";
    lines += "128\thttp://j/negative\t-5\t1\t1\n";
    lines += "128\thttp://j/bad-md5\t10\t1\t1\t1\t2\t3\t4\tnot-a-digest\n";
    // An overlong line is skipped as a whole and does not shift the parsing of the lines that
    // follow.
    lines += std::string(CACHE_JOURNAL_LINE_MAX + 100, 'L') + "\n";
    lines += "128\thttp://j/cut\t10\t1";  // no line feed: cut off
    file_put(s.path + "/journal", lines);
    // A file of this cache's form that no journal line names.
    std::string orphan = path_of(s.path, "http://j/orphan");
    mkdir(orphan.substr(0, orphan.rfind('/')).c_str(), 0755);
    file_put(orphan, "orphan");
    // A file whose name is not of the cache's form is left alone even inside a bucket directory.
    std::string foreign = s.path + "/00/notes.txt";
    mkdir((s.path + "/00").c_str(), 0755);
    file_put(foreign, "keep me");

    start({}, {s});
    struct Expect {
        const char *url;
        bool kept;
    };
    const std::vector<Expect> expects = {
        {"http://j/complete", true},   {"http://j/writing", false}, {"http://j/invalid", false},
        {"http://j/twice", true},      {"http://j/six", true},      {"http://j/discard", false},
        {"http://j/bad-flags", false}, {"http://j/few", false},     {"http://j/bad-size", false},
        {"http://j/negative", false},  {"http://j/bad-md5", false}, {"http://j/cut", false},
    };
    for (const Expect &e : expects) EXPECT_EQ(cache->exists(e.url), e.kept) << e.url;
    // Only complete, twice and six survive, so the counts are three objects of head plus three
    // bytes each.
    EXPECT_EQ(cache->stores[0]->objects, 3);
    EXPECT_EQ(cache->stores[0]->bytes, 3 * (h.size() + 3));

    cache->mutex_lock();
    CACHEMAP *twice = cache->find_unlocked("http://j/twice");
    // Values from the second "twice" line: stored 2000, min age 5, lm factor 8.
    EXPECT_EQ(twice->stored, 2000);
    EXPECT_EQ(twice->size, h.size() + 3);
    EXPECT_EQ(twice->min_age, 5u);
    EXPECT_EQ(twice->lm_factor, 8u);
    CACHEMAP *six = cache->find_unlocked("http://j/six");
    // Freshness from the rule without profiles; load-time flags cleared.
    EXPECT_EQ(six->min_age, 0u);
    EXPECT_EQ(six->max_age, 86400u);
    EXPECT_EQ(six->default_age, 3600u);
    EXPECT_EQ(six->lm_factor, 10u);
    EXPECT_EQ(six->flags & (CACHE_PREFETCHED | CACHE_EXPIRED), 0u);
    cache->unlock();

    // Draining removes the files of rejected objects and the unnamed orphan, but never the foreign
    // file.
    drain();
    EXPECT_TRUE(file_exists(path_of(s.path, "http://j/complete")));
    EXPECT_FALSE(file_exists(path_of(s.path, "http://j/writing")));
    EXPECT_FALSE(file_exists(path_of(s.path, "http://j/invalid")));
    EXPECT_FALSE(file_exists(path_of(s.path, "http://j/discard")));
    EXPECT_FALSE(file_exists(orphan));
    EXPECT_TRUE(file_exists(foreign));
    // The journal was rewritten with one line per kept object.
    EXPECT_EQ(journal_lines(s).size(), 3u);
    EXPECT_EQ(get("http://j/complete"), "abc");
}

// A crash can leave a zeroed block in the journal, and a field is read only
// in the form the cache writes it: digits (and a '-' in the flags).
TEST_F(CacheStoreTest, JournalRecordsAreWholeLinesOfWrittenNumbers) {
    StoreConf s = store();
    mkdir(s.path.c_str(), 0755);
    const std::string h = head_for(3);
    const std::vector<std::string> urls = {"http://j/zeroed", "http://j/after-zeros", "http://j/wrapped",
                                           "http://j/plus", "http://j/blank", "http://j/plus-flags"};
    for (const std::string &url : urls) {
        std::string path = path_of(s.path, url);
        mkdir(path.substr(0, path.rfind('/')).c_str(), 0755);
        file_put(path, h + "abc");
    }
    const std::string disk = std::to_string(CACHE_DISK), size = std::to_string(h.size() + 3);
    const std::string ages = "\t1\t2\t3\t4\t0\n";
    // Sixteen NUL bytes follow "1000", so the stored field is not made of digits only and the
    // whole line is rejected, while the next line still parses.
    std::string lines = disk + "\thttp://j/zeroed\t" + size + "\t1000" + std::string(16, '\0') + "\t1001" + ages;
    lines += disk + "\thttp://j/after-zeros\t" + size + "\t1000\t1001" + ages;
    // A leading space before "-5" is not in the written form, so this line is rejected.
    lines += disk + "\thttp://j/wrapped\t" + size + "\t -5\t1001" + ages;
    // A '+' sign before the size is rejected, as is a vertical tab before the accessed field and a
    // '+' before the flags.
    lines += disk + "\thttp://j/plus\t+" + size + "\t1000\t1001" + ages;
    lines += disk + "\thttp://j/blank\t" + size + "\t1000\t\v1001" + ages;
    lines += "+" + disk + "\thttp://j/plus-flags\t" + size + "\t1000\t1001" + ages;
    file_put(s.path + "/journal", lines);

    start({}, {s});
    // Of the six lines, only the one for after-zeros is accepted.
    for (const std::string &url : urls) EXPECT_EQ(cache->exists(url.c_str()), url == "http://j/after-zeros") << url;
    EXPECT_EQ(cache->stores[0]->objects, 1);
    EXPECT_EQ(get("http://j/after-zeros"), "abc");
}

TEST_F(CacheStoreTest, MissingJournalFallsBackToTheNewOne) {
    StoreConf s = store();
    start({}, {s});
    ASSERT_TRUE(put("http://e.test/n", "kept"));
    delete cache;
    cache = nullptr;
    // A crash between writing "journal.new" and the rename.
    ASSERT_EQ(rename((s.path + "/journal").c_str(), (s.path + "/journal.new").c_str()), 0);
    // construct() builds the cache again over the same stores so the reload can be checked
    // directly.
    construct();
    EXPECT_EQ(get("http://e.test/n"), "kept");
}

TEST_F(CacheStoreTest, JournalIsRewrittenAfterItsLineCount) {
    StoreConf s = store();
    // With journalentries set to 5, the journal is rewritten when its fifth line is added.
    start({{"journalentries", "5"}}, {s});
    cache->mutex_lock();
    // Moving the last rewrite time back by 31 seconds takes it past the 30-second pause, so the
    // line count alone decides the first rewrite.
    cache->stores[0]->journal_written -= 31;
    cache->unlock();
    // One journal line for each explicit touch of the object.
    auto touched = [&]() {
        CACHEMAP *object = cache->cache_open(nullptr, "http://e.test/r", nullptr, 0);
        if (!object) return false;
        cache->touch(object, false);
        cache->cache_close(object, false);
        return true;
    };
    ASSERT_TRUE(put("http://e.test/r", "x"));  // lines 1 and 2
    EXPECT_TRUE(touched());                    // 3
    EXPECT_TRUE(touched());                    // 4
    // The put wrote two lines and the two touches one each.
    EXPECT_EQ(journal_lines(s).size(), 4u);
    EXPECT_TRUE(touched());  // 5: rewritten
    // The fifth line triggers the rewrite, which leaves one line for the single object.
    EXPECT_EQ(journal_lines(s).size(), 1u);
    // Not again within 30 seconds.
    for (int i = 0; i < 6; i++) EXPECT_TRUE(touched());
    // Six more touches add six lines to the one left after the rewrite: 7, since no second rewrite
    // happens within 30 seconds.
    EXPECT_EQ(journal_lines(s).size(), 7u);
    // The rewrite leaves no "journal.new" behind.
    EXPECT_FALSE(file_exists(s.path + "/journal.new"));
}

TEST_F(CacheStoreTest, ReadersJournalTheirAccessOncePerIntervalAndDigestsStillCatchDamage) {
    StoreConf s = store();
    start({}, {s});
    ASSERT_TRUE(put("http://e.test/a", "some body"));
    size_t stored = journal_lines(s).size();
    // Twenty reads in a row add no journal lines.
    for (int i = 0; i < 20; i++) EXPECT_EQ(get("http://e.test/a"), "some body");
    // The writer's close recorded an access just now.
    EXPECT_EQ(journal_lines(s).size(), stored);
    // Once the interval has passed, the next reader records one.
    cache->mutex_lock();
    CACHEMAP *object = cache->find_unlocked("http://e.test/a");
    ASSERT_NE(object, nullptr);
    // Moving access_recorded back by one interval makes the next read count as past the interval,
    // so exactly one line is added for the five reads.
    object->access_recorded = object->access_recorded - CacheSection::ACCESS_RECORD_INTERVAL;
    cache->unlock();
    for (int i = 0; i < 5; i++) EXPECT_EQ(get("http://e.test/a"), "some body");
    EXPECT_EQ(journal_lines(s).size(), stored + 1);
    // Damage on disk is found when the object is read from its file again.
    delete cache;
    cache = nullptr;
    // After a fresh construct the object is read from its file and its digest is checked, and the
    // intact file passes.
    construct();
    EXPECT_EQ(get("http://e.test/a"), "some body");
    delete cache;
    cache = nullptr;
    // A second construct makes sure the object is not already verified in memory before the file
    // is damaged.
    construct();
    FILE *f = fopen(path_of(s.path, "http://e.test/a").c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    // Seeking to two bytes before the end overwrites the second-to-last body byte, which keeps the
    // length, so only the digest can catch it.
    fseek(f, -2, SEEK_END);
    fputc('X', f);
    fclose(f);
    EXPECT_EQ(get("http://e.test/a"), "<none>");
}

TEST_F(CacheStoreTest, StoreChoice) {
    StoreConf a = store("a"), b = store("b"), zero = store("zero"), vip = store("vip");
    // A store with maxsize 0 and a store limited to the "vip" profile are never picked for objects
    // without that profile.
    zero.maxsize = "0";
    vip.profiles = "vip";
    struct Case {
        const char *choice;
        std::vector<const char *> expected;  // store of each new object in turn
    };
    const std::vector<Case> cases = {
        // Fewest bytes: alternate (the earlier rule wins a tie).
        {"0", {"a", "b", "a"}},
        // Lowest whole percentage: b is ten times larger.
        {"1", {"a", "b", "b"}},
        // Any other choice rates no store.
        {"7", {nullptr, nullptr}},
    };
    a.maxsize = "1M";
    b.maxsize = "10M";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.choice);
        start({{"storeselect", c.choice}}, {zero, vip, a, b});
        for (size_t i = 0; i < c.expected.size(); i++) {
            std::string url = "http://e.test/choice" + std::to_string(i);
            ASSERT_TRUE(put(url, std::string(100000, 'c')));
            Store *got = store_of(url);
            if (!c.expected[i]) {
                EXPECT_EQ(got, nullptr);
            } else {
                ASSERT_NE(got, nullptr);
                EXPECT_EQ(got->directory, dir + "/" + c.expected[i]);
            }
        }
        delete cache;
        cache = nullptr;
        // Removing everything under dir between cases makes each case begin with empty stores.
        std::string command = "rm -rf '" + dir + "'/*";
        ASSERT_EQ(system(command.c_str()), 0);
    }
    // A profile condition that holds brings the object to its store.
    start({}, {zero, vip, a});
    // Giving the connection the "vip" profile makes the profile store eligible, and it is picked
    // ahead of a.
    connection->profiles.push_back("vip");
    ASSERT_TRUE(put("http://e.test/vip", "v"));
    ASSERT_NE(store_of("http://e.test/vip"), nullptr);
    EXPECT_EQ(store_of("http://e.test/vip")->directory, vip.path);
}

TEST_F(CacheStoreTest, StoreAboveItsMaximumIsFlaggedFull) {
    StoreConf s = store();
    s.maxsize = "1K";
    start({}, {s});
    ASSERT_TRUE(put("http://e.test/big", std::string(4000, 'b')));
    // 4000 bytes are more than the 1K maximum, so the store is flagged full after the put.
    EXPECT_TRUE(cache->stores[0]->full);
    // Still a candidate: cleaning makes room.
    ASSERT_TRUE(put("http://e.test/next", "n"));
    EXPECT_EQ(store_of("http://e.test/next"), cache->stores[0]);
}

TEST_F(CacheStoreTest, NoRoomForAnObjectFailsItAndMarksTheStoreFull) {
    StoreConf s = store();
    start({}, {s});
    ASSERT_TRUE(put("http://e.test/small", "fits"));
    // The file may not grow past 64 KiB: the space of a larger object
    // cannot be reserved.
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    // Ignoring SIGXFSZ makes a write past the file size limit fail with an error instead of ending
    // the process.
    void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit low = old;
    // The soft limit of 65536 bytes applies to every file this process writes, including the
    // object file.
    low.rlim_cur = 65536;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
    const std::string url = "http://e.test/huge";
    std::string body(300000, 'h');
    // The head announces 600000 bytes, twice the body, and that length cannot be reserved under
    // the limit.
    std::string head = head_for(body.size() * 2, "");  // no exact reservation either
    CACHEMAP *object = cache->cache_open(connection, url.c_str(), head.c_str(), CACHE_CREATE);
    int result = -1;  // refused at once when the announced length cannot be reserved
    if (object) {
        result = 0;
        // The body is added at most twice and the loop stops at the first failing add, so result
        // ends at -1 whether the open or a write fails.
        for (int i = 0; i < 2 && result >= 0; i++) result = cache->add(object, body.data(), (int)body.size());
        cache->cache_close(object, true);
    }
    // The old limit and signal handler are restored before the checks, so the drain and the later
    // read are not limited.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, previous);
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(cache->stores[0]->full);
    EXPECT_FALSE(cache->exists(url.c_str()));
    drain();
    EXPECT_FALSE(file_exists(path_of(s.path, url)));
    EXPECT_EQ(get("http://e.test/small"), "fits");
}

TEST_F(CacheStoreTest, RecreatedFileIsNotDeletedBehindItsWriter) {
    StoreConf s = store();
    start({}, {s});
    const std::string url = "http://e.test/again";
    ASSERT_TRUE(put(url, "old"));
    // invalidate_key queues the old file for deletion, and the next put creates a file at the same
    // path.
    ASSERT_TRUE(cache->invalidate_key(url.c_str()));  // file queued for deletion
    ASSERT_TRUE(put(url, "new"));                     // same path, created again
    // Draining the queue must not delete the recreated file, which the restart then serves.
    drain();
    EXPECT_TRUE(file_exists(path_of(s.path, url)));
    restart();
    EXPECT_EQ(get(url), "new");
}

TEST_F(CacheStoreTest, DeletionQueue) {
    start();
    std::string a = dir + "/a", b = dir + "/b";
    file_put(a, "a");
    file_put(b, "b");
    cache->unlink_list_add(a);
    cache->unlink_list_add(b);
    // A path that was never created can still be queued.
    cache->unlink_list_add(dir + "/never-there");
    // unlink_list_zap takes a back out of the queue, leaving b and the path that never existed.
    cache->unlink_list_zap(a);
    EXPECT_EQ(cache->unlink_count, 2);
    // drain reports both remaining entries as handled, including the one whose file never existed,
    // and a stays on disk.
    EXPECT_EQ(drain(), 2);
    EXPECT_EQ(cache->unlink_count, 0);
    EXPECT_TRUE(file_exists(a));
    EXPECT_FALSE(file_exists(b));
}

TEST_F(CacheStoreTest, LongUrlsStayInMemory) {
    StoreConf s = store();
    start({}, {s});
    // A 9000-character URL is too long for a journal line, so the object is kept in memory only.
    std::string url = "http://e.test/" + std::string(9000, 'u');
    ASSERT_TRUE(put(url, "long"));
    EXPECT_EQ(store_of(url), nullptr);
    EXPECT_EQ(get(url), "long");
    // No journal line reaches CACHE_JOURNAL_LINE_MAX, so the long key was never journaled.
    for (const std::string &line : journal_lines(s)) EXPECT_LT(line.size(), (size_t)CACHE_JOURNAL_LINE_MAX);
}

}  // namespace
