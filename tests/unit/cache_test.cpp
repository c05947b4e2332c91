// The object cache in memory: one object per URL, reference counts,
// invalidation, size limits, readers that follow a writer, and the seams
// the request path uses.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cache_fixture.h"
#include "header.h"
#include "proto_http.h"
#include "refresh.h"
#include "socket.h"

using namespace cachetest;

namespace {

// Adds nothing to the fixture; each test calls start() itself, with options and stores when it
// needs them, before it touches `cache`, and a test that loops over configurations deletes `cache`
// and clears it between runs.
class CacheTest : public CacheFixture {};

TEST_F(CacheTest, OneObjectPerUrlWithReferences) {
    start();
    const std::string url = "http://example.test/a";
    std::string head = head_for(5);
    // The head announces a body of 5 bytes; opening with CACHE_CREATE returns the new object
    // already flagged CACHE_WRITING, with one reference held by this writer.
    CACHEMAP *writer = cache->cache_open(connection, url.c_str(), head.c_str(), CACHE_CREATE);
    ASSERT_NE(writer, nullptr);
    EXPECT_TRUE(cache->flag_get(writer) & CACHE_WRITING);
    // Before any body arrives, the object's size is just its head, so size and header_size are
    // equal; body bytes from add() are counted on top of that.
    EXPECT_EQ(writer->header_size, head.size());
    EXPECT_EQ(writer->size, head.size());
    // While it is in use nobody else may create the URL again.
    EXPECT_EQ(cache->cache_open(connection, url.c_str(), head.c_str(), CACHE_CREATE), nullptr);
    // A reader gets the very object being written.
    CACHEMAP *reader = cache->cache_open(connection, url.c_str(), nullptr, 0);
    // A plain open (no head, no flags) of a URL that is being written returns the same object
    // rather than a copy, and its second reference brings the count to 2.
    EXPECT_EQ(reader, writer);
    EXPECT_EQ(writer->refcount, 2);
    EXPECT_EQ(cache->add(writer, "hello", 5), 5);
    // The writer closes with true, meaning its body is complete; the reader closes with false.
    // Only after both have closed is the count back to 0 and CACHE_WRITING cleared.
    cache->cache_close(writer, true);
    cache->cache_close(reader, false);
    EXPECT_EQ(writer->refcount, 0);
    EXPECT_FALSE(cache->flag_get(writer) & CACHE_WRITING);
    EXPECT_EQ(get(url), "hello");
    EXPECT_EQ(cache->memory_objects, 1);
    // memory_bytes counts the head and the body of every stored object: here head.size() + 5 for
    // the one object.
    EXPECT_EQ(cache->memory_bytes, head.size() + 5);

    // Not in use: a new response replaces it.
    ASSERT_TRUE(put(url, "world"));
    // "world" has the same length as "hello", so replacing one with the other leaves both the
    // object count (1) and the byte count (head + 5) unchanged.
    EXPECT_EQ(get(url), "world");
    EXPECT_EQ(cache->memory_objects, 1);
    EXPECT_EQ(cache->memory_bytes, head.size() + 5);
}

TEST_F(CacheTest, InvalidObjectStaysUntilItsLastUserCloses) {
    start();
    const std::string url = "http://example.test/three";
    ASSERT_TRUE(put(url, "abc"));
    // Three readers each take a reference to the stored object, so invalidating it cannot free it
    // yet.
    CACHEMAP *readers[3];
    for (CACHEMAP *&r : readers) {
        r = cache->cache_open(connection, url.c_str(), nullptr, 0);
        ASSERT_NE(r, nullptr);
    }
    // invalidate_key returns true when the URL has an entry. The entry stays while referenced, but
    // a new open of an invalid object returns nullptr.
    EXPECT_TRUE(cache->invalidate_key(url.c_str()));
    EXPECT_TRUE(cache->exists(url.c_str()));
    EXPECT_EQ(cache->cache_open(connection, url.c_str(), nullptr, 0), nullptr);
    cache->cache_close(readers[0], false);
    cache->cache_close(readers[1], false);
    // With two of three readers gone, one reference still keeps the invalid object in place.
    EXPECT_TRUE(cache->exists(url.c_str()));
    // The remaining reader still sees its data.
    Filebuf *body = cache->cache_to_filebuf(readers[2]);
    EXPECT_EQ(std::string(body->data, (size_t)body->size), "abc");
    delete body;
    cache->cache_close(readers[2], false);
    // The last close of an invalid object removes it and returns its bytes, so both counters drop
    // to zero and a second invalidate_key finds nothing and returns false.
    EXPECT_FALSE(cache->exists(url.c_str()));
    EXPECT_EQ(cache->memory_objects, 0);
    EXPECT_EQ(cache->memory_bytes, 0u);
    EXPECT_FALSE(cache->invalidate_key(url.c_str()));
}

TEST_F(CacheTest, OpeningAnObjectThatFailsItsCheckNeverFreesAnotherUsersCopy) {
    // A reader holds the object; a second open finds it corrupt (here: its
    // digest no longer matches). The second open must not take the first
    // reader's reference with it.
    StoreConf s = store();
    start({}, {s});
    const std::string url = "http://example.test/shared";
    ASSERT_TRUE(put(url, "0123456789"));
    CACHEMAP *first = cache->cache_open(connection, url.c_str(), nullptr, 0);
    ASSERT_NE(first, nullptr);
    // The digest and its verified mark are edited under the section's mutex, the same lock the
    // test takes for every field it changes directly on a live object.
    cache->mutex_lock();
    // Whatever the first digest character was, it becomes a different one, so the stored body no
    // longer matches its digest.
    first->md5[0] = first->md5[0] == 'a' ? 'b' : 'a';
    // A mapping is checked once; this one is to be checked again.
    first->md5_verified = false;
    cache->unlock();
    // The second open fails its check and returns nullptr. The first reader's single reference
    // must survive that failure: the next lines check the entry is still there, its count is 1 and
    // its body still reads back in full.
    EXPECT_EQ(cache->cache_open(connection, url.c_str(), nullptr, 0), nullptr);
    ASSERT_TRUE(cache->exists(url.c_str()));  // still held by the first reader
    EXPECT_EQ(first->refcount, 1);
    Filebuf *body = cache->cache_to_filebuf(first);
    EXPECT_EQ(std::string(body->data, (size_t)body->size), "0123456789");
    delete body;
    cache->cache_close(first, false);
    // The object that failed its check is gone once its last holder closes, as with any invalid
    // object.
    EXPECT_FALSE(cache->exists(url.c_str()));
}

TEST_F(CacheTest, SizeLimits) {
    // maxsize is 100, so a 200-byte body is over the limit whether it is announced by a length or
    // reached by growing.
    start({{"maxsize", "100"}});
    std::string big(200, 'x');
    // Forced (a buffered response) or not, the maximum holds.
    for (unsigned force : {0u, (unsigned)CACHE_FORCE}) {
        SCOPED_TRACE(force);
        // Each pass uses its own URLs, so the second pass does not meet objects left by the first.
        std::string url = "http://e.test/big" + std::to_string(force);
        // Announced too large: never stored.
        EXPECT_EQ(cache->cache_open(connection, url.c_str(), head_for(big.size()).c_str(), CACHE_CREATE | force),
                  nullptr);
        EXPECT_FALSE(cache->exists(url.c_str()));

        // Growing past the maximum without a length: invalid at that point,
        // gone when the writer closes.
        url = "http://e.test/grows" + std::to_string(force);
        // This head has no length, so the limit can only be noticed as the body grows.
        std::string head = "HTTP/1.1 200 OK\r\nCache-Control: max-age=60\r\n\r\n";
        CACHEMAP *object = cache->cache_open(connection, url.c_str(), head.c_str(), CACHE_CREATE | force);
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(cache->add(object, big.data(), 10), 10);
        // The running body total goes from 10 to 110 bytes and crosses 100. That add returns -1
        // and marks the object CACHE_INVALID, and every later add also returns -1.
        EXPECT_EQ(cache->add(object, big.data(), 100), -1);
        EXPECT_TRUE(cache->flag_get(object) & CACHE_INVALID);
        EXPECT_EQ(cache->add(object, big.data(), 1), -1);
        EXPECT_TRUE(cache->exists(url.c_str()));
        // The entry survives while the writer holds it. Closing it, even as complete, removes it
        // because it is invalid.
        cache->cache_close(object, true);
        EXPECT_FALSE(cache->exists(url.c_str()));
    }
}

TEST_F(CacheTest, ABodyShortOfItsLengthIsNeverKept) {
    start();
    // The head promises 10 body bytes, but only 5 are added before the writer closes.
    std::string head = head_for(10);
    CACHEMAP *object = cache->cache_open(connection, "http://e.test/short", head.c_str(), CACHE_CREATE);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(cache->add(object, "12345", 5), 5);
    cache->cache_close(object, true);
    EXPECT_FALSE(cache->exists("http://e.test/short"));
    EXPECT_EQ(get("http://e.test/short"), "<none>");
}

TEST_F(CacheTest, ObjectsThatAreNotServed) {
    struct Case {
        const char *name;
        std::map<std::string, std::string> options;
        std::string head_extra;  // response head lines
        unsigned open_flags;     // creation flags besides CACHE_CREATE
        unsigned read_flags;
        // age moves the stored time back by that many seconds, so a case can be read as if it had
        // been stored earlier.
        time_t age;  // seconds since stored when read
        bool served;
    };
    // Worked edges: with CACHE_DISCARD an object is still served at 60 seconds old but not at 61.
    // Matching of "private" ignores case ("Private") but needs the whole token, so "privateer" is
    // still served. Private responses are refused even with CACHE_OFFLINE, or with CACHE_DISCARD |
    // CACHE_FORCE.
    const std::vector<Case> cases = {
        {"plain", {}, "Cache-Control: max-age=3600\r\n", 0, 0, 0, true},
        {"no-cache is a violation", {}, "Cache-Control: no-cache\r\n", 0, 0, 0, false},
        {"violation for offline", {}, "Cache-Control: no-cache\r\n", 0, CACHE_OFFLINE, 0, true},
        {"violations allowed", {{"violations", "true"}}, "Cache-Control: no-store\r\n", 0, 0, 0, true},
        {"discard within a minute", {}, "", CACHE_DISCARD, 0, 60, true},
        {"discard after a minute", {}, "", CACHE_DISCARD, 0, 61, false},
        {"cache off", {{"enabled", "false"}}, "", 0, 0, 0, false},
        {"private", {}, "Cache-Control: max-age=60, Private\r\n", 0, 0, 0, false},
        {"private fields", {}, "Cache-Control: private=\"Set-Cookie\"\r\n", 0, CACHE_OFFLINE, 0, false},
        {"private even when buffered", {}, "Cache-Control: private\r\n", CACHE_DISCARD | CACHE_FORCE, 0, 0, false},
        {"not private", {}, "Cache-Control: max-age=60, privateer\r\n", 0, 0, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds a fresh section with its own options; it is deleted again at the end of
        // the round.
        start(c.options);
        std::string url = "http://e.test/served";
        std::string head = head_for(3, c.head_extra);
        CACHEMAP *object = cache->cache_open(connection, url.c_str(), head.c_str(), CACHE_CREATE | c.open_flags);
        if (object) {
            cache->add(object, "abc", 3);
            cache->cache_close(object, true);
            cache->mutex_lock();
            object->stored -= c.age;
            cache->unlock();
        }
        EXPECT_EQ(get(url, c.read_flags), c.served ? "abc" : "<none>");
        delete cache;
        cache = nullptr;
    }
}

TEST_F(CacheTest, PrefetchedObjectIsProtectedWithinTheWindow) {
    // prefetchwindow is 100 seconds: a prefetched object younger than that cannot be replaced.
    start({{"prefetchwindow", "100"}});
    const std::string url = "http://e.test/p";
    std::string head = head_for(1);
    CACHEMAP *object = cache->cache_open(connection, url.c_str(), head.c_str(), CACHE_CREATE | CACHE_PREFETCHED);
    ASSERT_NE(object, nullptr);
    cache->add(object, "a", 1);
    cache->cache_close(object, true);
    // Inside the window, creating the URL again is refused even though the prefetched object is
    // complete and unused.
    EXPECT_EQ(cache->cache_open(connection, url.c_str(), head.c_str(), CACHE_CREATE), nullptr);
    cache->mutex_lock();
    // Aging the object by 101 seconds takes it just past the 100-second window, so the next create
    // succeeds.
    object->stored -= 101;
    cache->unlock();
    CACHEMAP *again = cache->cache_open(connection, url.c_str(), head.c_str(), CACHE_CREATE);
    ASSERT_NE(again, nullptr);
    // The replacement is a normal object; the prefetched mark does not carry over from the old
    // one.
    EXPECT_FALSE(cache->flag_get(again) & CACHE_PREFETCHED);
    cache->add(again, "b", 1);
    cache->cache_close(again, true);
    EXPECT_EQ(get(url), "b");
}

TEST_F(CacheTest, RefcountOfTheOnlyUserMarksItInvalid) {
    start();
    std::string head = head_for(3);
    CACHEMAP *object = cache->cache_open(connection, "http://e.test/r", head.c_str(), CACHE_CREATE);
    ASSERT_NE(object, nullptr);
    CACHEMAP *reader = cache->cache_open(connection, "http://e.test/r", nullptr, 0);
    // Writer plus reader make two references, and the unfinished object is still valid.
    EXPECT_EQ(cache->refcount(object), 2);
    EXPECT_FALSE(cache->flag_get(object) & CACHE_INVALID);
    cache->cache_close(reader, false);
    EXPECT_EQ(cache->refcount(object), 1);
    // With the writer as the only user left, the object reads as CACHE_INVALID. The writer's
    // close, with its 3-byte body never added, then removes it.
    EXPECT_TRUE(cache->flag_get(object) & CACHE_INVALID);
    cache->cache_close(object, true);
    EXPECT_FALSE(cache->exists("http://e.test/r"));
}

TEST_F(CacheTest, FlagStringNamesSetFlagsInOrder) {
    struct Case {
        unsigned flags;
        const char *text;
    };
    const std::vector<Case> cases = {
        {0, ""},
        {CACHE_WRITING, "CACHE_WRITING"},
        {CACHE_DISK | CACHE_WRITING | CACHE_COND, "CACHE_WRITING, CACHE_DISK"},
        {0x3fff,
         "CACHE_WRITING, CACHE_INVALID, CACHE_EXPIRED, CACHE_VALIDATE, CACHE_PREFETCHED, CACHE_VIOLATION, "
         "CACHE_OFFLINE, CACHE_DISK, CACHE_MEM, CACHE_CLEAN, CACHE_BUFFERWAIT, CACHE_DISCARD, CACHE_FORCE"},
    };
    for (const Case &c : cases) {
        // flag_string is static and returns a string the caller must release with free().
        char *text = CacheSection::flag_string(c.flags);
        EXPECT_STREQ(text, c.text);
        free(text);
    }
}

TEST_F(CacheTest, ForceCleanDropsOnlyUnusedObjects) {
    start();
    ASSERT_TRUE(put("http://e.test/1", "one"));
    ASSERT_TRUE(put("http://e.test/2", "two"));
    CACHEMAP *held = cache->cache_open(connection, "http://e.test/2", nullptr, 0);
    ASSERT_NE(held, nullptr);
    // force_clean drops only objects that nobody holds. The held copy of /2 survives, and closing
    // it afterwards keeps it stored, so one object remains.
    cache->force_clean();
    EXPECT_FALSE(cache->exists("http://e.test/1"));
    EXPECT_TRUE(cache->exists("http://e.test/2"));
    cache->cache_close(held, false);
    EXPECT_EQ(cache->memory_objects, 1);
}

TEST_F(CacheTest, BackgroundDownloadGetsTheDownloadingPage) {
    start();
    const std::string url = "http://e.test/background";
    std::string head = head_for(10);
    CACHEMAP *writer = cache->cache_open(connection, url.c_str(), head.c_str(), CACHE_CREATE);
    ASSERT_NE(writer, nullptr);
    cache->add(writer, "abc", 3);
    // CACHE_BUFFERWAIT is set on the writer while its body is incomplete: 3 of 10 bytes so far.
    cache->flag_set(writer, CACHE_BUFFERWAIT);
    CONNECTION_T *other = connection_new();
    for (int round = 0; round < 2; round++) {
        // Another connection opening the same URL gets the object being downloaded, not a miss.
        CACHEMAP *object = cache->cache_open(other, url.c_str(), nullptr, 0);
        ASSERT_EQ(object, writer);
        // send_status fills the connection's variables. TRANSFERRED is the body received so far
        // (3, then 3 + 4 = 7), SIZE is the announced length (10), and MTIME is the stored time.
        cache->send_status(other, object);
        EXPECT_EQ(other->variables["TRANSFERRED"], round == 0 ? "3" : "7");
        EXPECT_EQ(other->variables["SIZE"], "10");
        EXPECT_EQ(other->variables["MTIME"], std::to_string((long)writer->stored));
        cache->cache_close(object, false);
        if (round == 0) cache->add(writer, "defg", 4);
    }
    connection_free(other);
    // The worker ends the background download.
    cache->flag_unset(writer, CACHE_BUFFERWAIT);
    cache->add(writer, "hij", 3);
    cache->cache_close(writer, true);
    EXPECT_EQ(get(url), "abcdefghij");
}

#ifndef __SANITIZE_ADDRESS__
// Skipped under AddressSanitizer, which reserves far more address space than the lowered limit
// below would leave.
TEST_F(CacheTest, RefusedMappingFailsTheObjectNotTheProgram) {
    start();
    // Room for the test itself, not for a 2 GB object.
    long pages = 0;
    // The first field of /proc/self/statm is the process's total size in pages.
    FILE *statm = fopen("/proc/self/statm", "r");
    ASSERT_NE(statm, nullptr);
    ASSERT_EQ(fscanf(statm, "%ld", &pages), 1);
    fclose(statm);
    struct rlimit old;
    getrlimit(RLIMIT_AS, &old);
    struct rlimit low = old;
    // The address-space limit becomes the current size in bytes plus 256 MiB. That is enough for
    // the test to go on, but not for mapping a body of about 2 GB.
    low.rlim_cur = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + 256ull * 1024 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_AS, &low), 0);
    // The head announces 2,000,000,000 body bytes, so the open must ask for a mapping that the
    // limit refuses.
    std::string head = head_for(2000000000u);
    CACHEMAP *object = cache->cache_open(connection, "http://e.test/huge", head.c_str(), CACHE_CREATE);
    // The old limit is restored right after the open, before any check that could end the test
    // early.
    setrlimit(RLIMIT_AS, &old);
    EXPECT_EQ(object, nullptr);
    EXPECT_FALSE(cache->exists("http://e.test/huge"));
    EXPECT_EQ(cache->memory_objects, 0);
    // After the refused mapping the cache still stores and serves new objects.
    ASSERT_TRUE(put("http://e.test/after", "fine"));
    EXPECT_EQ(get("http://e.test/after"), "fine");
}
#endif

// ---- a reader following a writer ------------------------------------------------

// Reads what arrived on fd within the bounded time until `want` bytes are
// there in total.
void read_until(int fd, std::string *into, size_t want) {
    // Each read takes at most 64 KiB; larger amounts come in over several rounds.
    char buffer[65536];
    // There are at most 500 rounds of polls of up to 20 ms each, so the wait is bounded at about
    // ten seconds of silence. With want set to SIZE_MAX, the function reads until the peer closes
    // or the rounds run out.
    for (int round = 0; round < 500 && into->size() < want; round++) {
        struct pollfd p = {fd, POLLIN, 0};
        // A timeout or poll error still uses up a round, so a silent peer cannot stall the loop
        // forever.
        if (poll(&p, 1, 20) <= 0) continue;
        ssize_t n = read(fd, buffer, sizeof buffer);
        // End of file or a read error stops reading at once, with whatever has arrived so far.
        if (n <= 0) break;
        into->append(buffer, (size_t)n);
    }
}

TEST_F(CacheTest, ReaderFollowsWriterAndNeverSeesMoreThanWritten) {
    start();
    const std::string url = "http://e.test/slow";
    std::string body;
    // The body is 40 pieces of 5000 bytes, each piece a different letter, 200,000 bytes in all. A
    // reader that got ahead of the writer or fell out of order would show a mismatch.
    for (int i = 0; i < 40; i++) body += std::string(5000, (char)('a' + i % 26));
    std::string head = head_for(body.size());
    CACHEMAP *writer = cache->cache_open(connection, url.c_str(), head.c_str(), CACHE_CREATE);
    ASSERT_NE(writer, nullptr);

    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    CONNECTION_T *reader_connection = connection_new();
    reader_connection->client = new Socket(fds[0]);
    CACHEMAP *reader = cache->cache_open(reader_connection, url.c_str(), nullptr, 0);
    ASSERT_EQ(reader, writer);

    // The value -2 means send() has not returned yet; the follower thread overwrites it with
    // send's result.
    std::atomic<long long> sent(-2);
    // send() keeps following the writer and returns only once the body is complete or the writer
    // fails.
    std::thread follower([&] { sent = cache->send(reader, reader_connection, 0); });

    std::string received;
    size_t written = 0;
    for (size_t offset = 0; offset < body.size(); offset += 5000) {
        ASSERT_EQ(cache->add(writer, body.data() + offset, 5000), 5000);
        written += 5000;
        // After each 5000-byte add, the client must have exactly what has been written so far:
        // never more, and nothing still held back.
        read_until(fds[1], &received, written);
        ASSERT_EQ(received.size(), written);
        EXPECT_EQ(received, body.substr(0, written));
        EXPECT_EQ(sent.load(), -2);  // still following
    }
    // Completing the writer lets the follower's send() return the full body length.
    cache->cache_close(writer, true);
    follower.join();
    EXPECT_EQ(sent.load(), (long long)body.size());
    EXPECT_EQ(received, body);
    struct pollfd p = {fds[1], POLLIN, 0};
    // A 50 ms poll that finds nothing shows that no bytes were sent past the body.
    EXPECT_EQ(poll(&p, 1, 50), 0);  // nothing beyond the body
    EXPECT_FALSE(reader_connection->flags & CONN_FAILED);

    cache->cache_close(reader, false);
    // The test owns the Socket it created, so it deletes it and clears the field before freeing
    // the connection.
    delete reader_connection->client;
    reader_connection->client = nullptr;
    connection_free(reader_connection);
    close(fds[1]);
}

TEST_F(CacheTest, FollowerOfAFailedWriterIsToldItsAnswerIsIncomplete) {
    start();
    const std::string url = "http://e.test/fails";
    std::string head = head_for(1000);
    CACHEMAP *writer = cache->cache_open(connection, url.c_str(), head.c_str(), CACHE_CREATE);
    ASSERT_NE(writer, nullptr);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    CONNECTION_T *reader_connection = connection_new();
    reader_connection->client = new Socket(fds[0]);
    // keep-alive is switched on so the test can see the failure turn it off again.
    reader_connection->keepalive_client = 1;
    CACHEMAP *reader = cache->cache_open(reader_connection, url.c_str(), nullptr, 0);
    ASSERT_EQ(reader, writer);
    std::atomic<long long> sent(-2);
    std::thread follower([&] { sent = cache->send(reader, reader_connection, 0); });
    ASSERT_EQ(cache->add(writer, std::string(300, 'z').data(), 300), 300);
    std::string received;
    // Waiting for the 300 bytes to reach the client makes the later count of 300 certain, because
    // invalidate() comes only after they are sent.
    read_until(fds[1], &received, 300);
    // The transfer from the origin broke: the worker invalidates.
    cache->invalidate(writer);
    follower.join();
    EXPECT_EQ(sent.load(), 300);
    EXPECT_TRUE(reader_connection->flags & CONN_FAILED);
    EXPECT_EQ(reader_connection->keepalive_client, 0);
    cache->cache_close(reader, false);
    // The reader held the last reference, so its close removes the invalid object.
    EXPECT_FALSE(cache->exists(url.c_str()));
    delete reader_connection->client;
    reader_connection->client = nullptr;
    connection_free(reader_connection);
    close(fds[1]);
}

// Decodes chunks: the data, and whether the last chunk ended them.
bool dechunk(const std::string &wire, std::string *data) {
    size_t at = 0;
    for (;;) {
        // Each chunk starts with a hexadecimal size line ended by CRLF. If there is no such line,
        // the stream stopped before its last chunk.
        size_t end = wire.find("\r\n", at);
        if (end == std::string::npos) return false;
        unsigned long size = strtoul(wire.substr(at, end - at).c_str(), nullptr, 16);
        at = end + 2;
        // A zero-size chunk is the last one. It counts only if exactly one CRLF follows it: no
        // trailers and no extra bytes. Example: "3\r\nabc\r\n0\r\n\r\n" gives "abc" and true.
        if (size == 0) return wire.substr(at) == "\r\n";
        // A chunk whose data runs past the end of the wire, or is not followed by CRLF, marks a
        // cut stream; the data gathered so far stays in *data.
        if (wire.size() < at + size + 2 || wire.compare(at + size, 2, "\r\n") != 0) return false;
        data->append(wire, at, size);
        at += size + 2;
    }
}

// A reader in chunks (an HTTP/1.1 client of an object without a length)
// gets the last chunk only when the body is whole.
TEST_F(CacheTest, ChunkedReaderGetsTheLastChunkOnlyWhenTheBodyIsWhole) {
    start();
    struct Case {
        const char *name;
        bool stored_first;  // complete before the reader comes
        bool whole;
    } cases[] = {{"stored", true, true}, {"followed", false, true}, {"writer fails", false, false}};
    // The head has no length, so a send() in chunk mode (its last argument true) has to frame the
    // body itself.
    const std::string head = "HTTP/1.1 200 OK\r\nCache-Control: max-age=60\r\n\r\n";
    const std::string body = std::string(6000, 'p') + std::string(6000, 'q');
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        std::string url = std::string("http://e.test/chunks/") + test.name;
        CACHEMAP *writer = cache->cache_open(connection, url.c_str(), head.c_str(), CACHE_CREATE);
        ASSERT_NE(writer, nullptr);
        if (test.stored_first) {
            ASSERT_EQ(cache->add(writer, body.data(), (int)body.size()), (int)body.size());
            cache->cache_close(writer, true);
        }
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        CONNECTION_T *reader_connection = connection_new();
        reader_connection->client = new Socket(fds[0]);
        CACHEMAP *reader = cache->cache_open(reader_connection, url.c_str(), nullptr, 0);
        ASSERT_NE(reader, nullptr);
        // The fifth argument true asks for chunked output.
        std::thread follower([&] { cache->send(reader, reader_connection, 0, 0, true); });
        if (!test.stored_first) {
            ASSERT_EQ(cache->add(writer, body.data(), 6000), 6000);
            ASSERT_EQ(cache->add(writer, body.data() + 6000, 6000), 6000);
            if (test.whole) cache->cache_close(writer, true);
            else cache->invalidate(writer);
        }
        follower.join();
        // Only the failed writer leaves the connection marked CONN_FAILED.
        EXPECT_EQ((reader_connection->flags & CONN_FAILED) != 0, !test.whole);
        cache->cache_close(reader, false);
        delete reader_connection->client;
        reader_connection->client = nullptr;
        connection_free(reader_connection);
        std::string wire, data;
        // The client's Socket was deleted above, so the far end can be read to its end.
        read_until(fds[1], &wire, SIZE_MAX);
        close(fds[1]);
        EXPECT_EQ(dechunk(wire, &data), test.whole);
        // Even in the failed case, every data byte arrived; only the last chunk tells the client
        // whether the body was whole.
        EXPECT_EQ(data, body);
    }
}

// A reader's connection whose client socket is one end of a socket pair;
// the test reads what the client got at the far end.
struct ReaderSocket {
    // far stays -1 if socketpair fails, and then connection has no client.
    int far = -1;
    // The connection is made in the member initializer, before the constructor body tries to
    // create the socket pair.
    CONNECTION_T *connection = connection_new();
    ReaderSocket() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
        connection->client = new Socket(fds[0]);
        far = fds[1];
    }
    ~ReaderSocket() {
        // connection->client may already be nullptr after rest(); deleting a null pointer does
        // nothing.
        delete connection->client;
        connection_free(connection);
        if (far >= 0) close(far);
    }
    // Copying is refused because each copy's destructor would free the same connection and close
    // the same descriptor.
    ReaderSocket(const ReaderSocket &) = delete;
    ReaderSocket &operator=(const ReaderSocket &) = delete;
    // The client hangs up: everything it got, to the end.
    std::string rest(std::string wire = "") {
        delete connection->client;
        connection->client = nullptr;
        read_until(far, &wire, SIZE_MAX);
        return wire;
    }
};

// A reader of an object being written with its own buffer: the body whole,
// cut short, or more than the buffer holds (decided only once the writer
// adds past it or completes the body).
TEST_F(CacheTest, BufferedReaderKeepsToItsLimit) {
    start();
    const std::string head = "HTTP/1.1 200 OK\r\nCache-Control: max-age=60\r\n\r\n";
    const std::string body(50, 'b');
    struct Case {
        const char *name;
        size_t written;  // body bytes the writer adds
        bool whole;      // then completes the body, or fails
        int expected;
        size_t held;
    } cases[] = {
        {"fits", 30, true, HTTP_BODY_COMPLETE, 30},
        {"exactly the limit", 40, true, HTTP_BODY_COMPLETE, 40},
        {"past the limit", 41, true, HTTP_BODY_OVERFLOW, 40},
        {"cut short", 30, false, HTTP_BODY_SHORT, 30},
        {"cut past the limit", 50, false, HTTP_BODY_OVERFLOW, 40},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        std::string url = std::string("http://e.test/limit/") + test.name;
        CACHEMAP *writer = cache->cache_open(connection, url.c_str(), head.c_str(), CACHE_CREATE);
        ASSERT_NE(writer, nullptr);
        CACHEMAP *reader = cache->cache_open(connection, url.c_str(), nullptr, 0);
        ASSERT_EQ(reader, writer);
        // The Filebuf lives on the stack; its data may still be null when nothing was held, hence
        // the guard below.
        Filebuf held;
        std::atomic<int> result(-1);
        // read_follow blocks while the writer is active and returns one of the HTTP_BODY_ results,
        // keeping at most the given 40 bytes in held.
        std::thread reading([&] { result = cache->read_follow(reader, &held, 40); });
        ASSERT_EQ(cache->add(writer, body.data(), (int)test.written), (int)test.written);
        if (test.whole) cache->cache_close(writer, true);
        else cache->invalidate(writer);
        reading.join();
        EXPECT_EQ(result.load(), test.expected);
        EXPECT_EQ(std::string(held.data ? held.data : "", (size_t)held.size), body.substr(0, test.held));
        cache->cache_close(reader, false);
    }
}

// A body that grows past the maximum size is no longer stored, but the
// readers already following it get the rest from the writer: whole when
// the writer completes it, cut when it fails. Nobody new joins it.
TEST_F(CacheTest, ReadersOfABodyPastTheMaximumSizeGetTheRestFromTheWriter) {
    start({{"maxsize", "200"}});
    const std::string head = "HTTP/1.1 200 OK\r\nCache-Control: max-age=60\r\n\r\n";
    std::string body;
    // The 600-byte body cycles through the alphabet, so a prefix check on a cut answer can catch
    // misplaced bytes.
    for (int i = 0; i < 600; i++) body += (char)('a' + i % 26);
    for (bool whole : {true, false}) {
        SCOPED_TRACE(whole ? "completed" : "writer fails");
        std::string url = std::string("http://e.test/past/") + (whole ? "whole" : "fails");
        CACHEMAP *writer = cache->cache_open(connection, url.c_str(), head.c_str(), CACHE_CREATE);
        ASSERT_NE(writer, nullptr);
        // 100 body bytes still fit under maxsize 200, so both readers join an object that is still
        // valid.
        ASSERT_EQ(cache->add(writer, body.data(), 100), 100);
        // One reader buffers it, another relays it in chunks.
        CACHEMAP *buffered = cache->cache_open(connection, url.c_str(), nullptr, 0);
        ASSERT_EQ(buffered, writer);
        ReaderSocket client;
        CACHEMAP *relaying = cache->cache_open(client.connection, url.c_str(), nullptr, 0);
        ASSERT_EQ(relaying, writer);
        Filebuf held;
        std::atomic<int> result(-1);
        // The 1 MiB limit is far above 600 bytes, so this buffered reader can never overflow; its
        // result is decided only by the writer.
        std::thread reading([&] { result = cache->read_follow(buffered, &held, 1 << 20); });
        std::thread relay([&] { cache->send(relaying, client.connection, 0, 0, true); });
        std::string wire;
        size_t written = 100;
        for (size_t offset = 100; offset < body.size(); offset += 100) {
            // Past the maximum from the second piece on: passed on, not stored.
            ASSERT_EQ(cache->add(writer, body.data() + offset, 100), 100);
            written += 100;
            // From here the writer's bytes are passed on to the readers already there. The object
            // is invalid, and new opens get nullptr.
            EXPECT_TRUE(cache->flag_get(writer) & CACHE_INVALID);
            EXPECT_EQ(cache->cache_open(connection, url.c_str(), nullptr, 0), nullptr);
            // The relay's chunk framing makes the wire longer than the body, so this drains only
            // part of it as the writer goes on. That keeps the socket from filling, and rest()
            // collects the remainder.
            read_until(client.far, &wire, written);
        }
        if (whole) cache->cache_close(writer, true);
        else cache->invalidate(writer);
        reading.join();
        relay.join();
        EXPECT_EQ(result.load(), whole ? HTTP_BODY_COMPLETE : HTTP_BODY_SHORT);
        // What a reader got of a failed writer's body is a part of it.
        std::string got(held.data ? held.data : "", (size_t)held.size);
        // On failure, the buffered reader's data must be a prefix of the body; its length is
        // printed if the check fails.
        EXPECT_TRUE(whole ? got == body : body.compare(0, got.size(), got) == 0) << got.size();
        EXPECT_EQ((client.connection->flags & CONN_FAILED) != 0, !whole);
        cache->cache_close(buffered, false);
        // The invalid object stays while the relaying reader holds it, and goes with that last
        // reference.
        EXPECT_TRUE(cache->exists(url.c_str()));
        cache->cache_close(relaying, false);
        EXPECT_FALSE(cache->exists(url.c_str()));
        std::string data;
        EXPECT_EQ(dechunk(client.rest(wire), &data), whole);
        EXPECT_TRUE(whole ? data == body : body.compare(0, data.size(), data) == 0) << data.size();
    }
    // Neither pass leaves an object or a counted byte behind, since bodies passed on beyond the
    // maximum are not stored.
    EXPECT_EQ(cache->memory_objects, 0);
    EXPECT_EQ(cache->memory_bytes, 0u);
}

// Only the latest bytes of a passed-on body are kept: a reader further
// behind is cut off, and once no reader is left the writer stops passing.
TEST_F(CacheTest, PassedOnBodyKeepsOnlyAWindowForItsReaders) {
    start({{"maxsize", "200"}});
    // Only the latest 64 passed-on bytes are kept for readers who are behind.
    cache->pass_window = 64;
    const std::string head = "HTTP/1.1 200 OK\r\nCache-Control: max-age=60\r\n\r\n";
    std::string body;
    for (int i = 0; i < 600; i++) body += (char)('A' + i % 26);
    const std::string url = "http://e.test/window";
    CACHEMAP *writer = cache->cache_open(connection, url.c_str(), head.c_str(), CACHE_CREATE);
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(cache->add(writer, body.data(), 100), 100);
    ReaderSocket client;
    CACHEMAP *reader = cache->cache_open(client.connection, url.c_str(), nullptr, 0);
    ASSERT_EQ(reader, writer);
    // The reader takes 10 bytes and falls behind while the writer goes on.
    Filebuf held;
    // With 100 bytes already there, a limit of 10 overflows at once. The reader holds 10 bytes and
    // then stops reading while the writer adds 500 more.
    EXPECT_EQ(cache->read_follow(reader, &held, 10), HTTP_BODY_OVERFLOW);
    for (size_t offset = 100; offset < body.size(); offset += 100)
        ASSERT_EQ(cache->add(writer, body.data() + offset, 100), 100);
    ASSERT_TRUE(writer->pass);
    // The pass buffer keeps the window plus at most one add of 100 bytes: no more than 164 bytes.
    EXPECT_LE(writer->pass->bytes, 64u + 100u);
    cache->cache_close(writer, true);
    // The stored part comes, then the end of a cut answer.
    EXPECT_EQ(cache->send(reader, client.connection, 0, 10, true), 90);
    EXPECT_TRUE(client.connection->flags & CONN_FAILED);
    std::string data;
    EXPECT_FALSE(dechunk(client.rest(), &data));
    EXPECT_EQ(data, body.substr(10, 90));
    cache->cache_close(reader, false);
    EXPECT_FALSE(cache->exists(url.c_str()));

    // The last reader leaves: the writer's next bytes go nowhere.
    writer = cache->cache_open(connection, url.c_str(), head.c_str(), CACHE_CREATE);
    ASSERT_NE(writer, nullptr);
    reader = cache->cache_open(connection, url.c_str(), nullptr, 0);
    ASSERT_EQ(reader, writer);
    // 300 bytes are past maxsize 200, so this writer is already passing bytes on to its one
    // reader.
    ASSERT_EQ(cache->add(writer, body.data(), 300), 300);
    ASSERT_TRUE(writer->pass);
    cache->cache_close(reader, false);
    // Once the last reader has closed, the next add returns -1 and the pass buffer is dropped,
    // because nobody is left to receive the bytes.
    EXPECT_EQ(cache->add(writer, body.data(), 100), -1);
    EXPECT_FALSE(writer->pass);
    cache->cache_close(writer, true);
    EXPECT_FALSE(cache->exists(url.c_str()));
}

TEST_F(CacheTest, ReadFilebufWaitsForTheWriter) {
    start();
    const std::string url = "http://e.test/wait";
    std::string head = head_for(6);
    CACHEMAP *writer = cache->cache_open(connection, url.c_str(), head.c_str(), CACHE_CREATE);
    ASSERT_NE(writer, nullptr);
    CACHEMAP *reader = cache->cache_open(connection, url.c_str(), nullptr, 0);
    ASSERT_EQ(reader, writer);
    std::string seen;
    std::thread waiting([&] {
        // read_filebuf blocks until the writer closes, then returns the whole body: both adds, 6
        // bytes in all.
        Filebuf *body = cache->read_filebuf(reader);
        seen.assign(body->data ? body->data : "", (size_t)body->size);
        delete body;
    });
    cache->add(writer, "abc", 3);
    cache->add(writer, "def", 3);
    cache->cache_close(writer, true);
    waiting.join();
    EXPECT_EQ(seen, "abcdef");
    cache->cache_close(reader, false);
}

// ---- the cache as the request path uses it ------------------------------------

TEST_F(CacheTest, RequestPathCalls) {
    start();
    // After start(), the request path reports the cache as available.
    ASSERT_TRUE(cache_available());
    // A chunked response is stored de-chunked: its stored head, as the
    // request path reads it, no longer says chunked.
    std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nCache-Control: max-age=60\r\n\r\n";
    // The request path creates objects with CACHE_WRITING as its open flag.
    CACHEMAP *object = cache_object_open(connection, "http://e.test/c", head.c_str(), CACHE_WRITING);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(cache_object_add(object, "data", 4), 4);
    char *text = cache_object_head(object);
    ASSERT_NE(text, nullptr);
    // The head handed back by cache_object_head no longer has the Transfer-Encoding line, because
    // the body is kept de-chunked.
    EXPECT_STREQ(text, "HTTP/1.1 200 OK\r\nCache-Control: max-age=60\r\n\r\n");
    free(text);
    EXPECT_EQ(cache_object_body_length(object), 4);
    time_t now = utc_time(nullptr);
    time_t stored = cache_object_stored(object);
    // The stored time is taken at creation, within a second of the current time.
    EXPECT_LE(std::abs((long)(stored - now)), 1);
    // A revalidation asks about the stored time.
    HEADER *request = http_header_parse_request("GET http://e.test/c HTTP/1.1\r\n\r\n");
    ASSERT_NE(request, nullptr);
    conditional_header(request, object);
    ASSERT_NE(request->if_modified_since, nullptr);
    // conditional_header adds an If-Modified-Since from the stored time. The date it writes equals
    // the stored time minus gmtoffset.
    EXPECT_EQ(http_date_parse(request->if_modified_since), stored - gmtoffset);
    http_header_free(request);
    cache->cache_close(object, true);
    // Once closed its length is known.
    CACHEMAP *reader = cache_object_open(connection, "http://e.test/c", nullptr, 0);
    ASSERT_NE(reader, nullptr);
    // The closed object's head now carries its Content-Length of 4.
    EXPECT_EQ(reader->header->content_length, 4u);
    cache->cache_close(reader, false);
}

TEST_F(CacheTest, SharedAnswersAreMatchedToTheirRequests) {
    start();
    struct Case {
        const char *name;
        const char *head;       // response head as received
        const char *stored_by;  // request the object is stored for
        const char *asked_by;   // another request
        bool stored;
        // cache_object_match returns 1 when the request matches the stored one, 0 when it differs,
        // and -1 (checked further down) for an object that has no Vary record.
        int match;  // cache_object_match for asked_by
    } cases[] = {
        {"no vary", "HTTP/1.1 200 OK\r\nCache-Control: max-age=60\r\n\r\n", "Cookie: a=1\r\n", "Cookie: a=2\r\n", true,
         1},
        {"cookie differs", "HTTP/1.1 200 OK\r\nVary: Cookie\r\n\r\n", "Cookie: a=1\r\n", "Cookie: a=2\r\n", true, 0},
        {"cookie same", "HTTP/1.1 200 OK\r\nVary: Cookie\r\n\r\n", "Cookie: a=1\r\n", "Cookie: a=1\r\n", true, 1},
        {"absent and present differ", "HTTP/1.1 200 OK\r\nvary: cookie\r\n\r\n", "", "Cookie: a=1\r\n", true, 0},
        {"two lines, two fields", "HTTP/1.1 200 OK\r\nVary: Accept-Language\r\nVary: Cookie, Accept\r\n\r\n",
         "Accept-Language: en\r\nCookie: a=1\r\nAccept: */*\r\n", "Accept-Language: en\r\nCookie: a=1\r\n", true, 0},
        {"bare line feeds", "HTTP/1.1 200 OK\nVary: Cookie\n\n", "Cookie: a=1\r\n", "Cookie: a=1\r\n", true, 1},
        {"vary star", "HTTP/1.1 200 OK\r\nVary: Accept, *\r\n\r\n", "", "", false, 0},
        {"set-cookie", "HTTP/1.1 200 OK\r\nset-cookie: s=1\r\n\r\n", "", "", false, 0},
        {"set-cookie2", "HTTP/1.1 200 OK\r\nSet-Cookie2: s=1\r\n\r\n", "", "", false, 0},
        // a server's own line of the record's name is never taken for it
        {"forged record", "HTTP/1.1 200 OK\r\nVary: Cookie\r\n" CACHE_VARY_LINE ": 0\r\n\r\n", "Cookie: a=1\r\n",
         "Cookie: a=2\r\n", true, 0},
    };
    int number = 0;
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        std::string url = "http://e.test/vary/" + std::to_string(number++);
        std::string get = "GET " + url + " HTTP/1.1\r\n";
        HEADER *first = http_header_parse_request((get + test.stored_by + "\r\n").c_str());
        HEADER *second = http_header_parse_request((get + test.asked_by + "\r\n").c_str());
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        // cache_store_head returns the head to store, with a record of the varying request fields
        // built from `first`, or nullptr when the response must not be shared.
        char *head = cache_store_head(first, test.head);
        EXPECT_EQ(head != nullptr, test.stored);
        if (head) {
            CACHEMAP *object = cache_object_open(connection, url.c_str(), head, CACHE_WRITING);
            // The open has already taken what it needs from head, so the copy is freed at once.
            free(head);
            ASSERT_NE(object, nullptr);
            EXPECT_EQ(cache_object_match(object, first), 1);
            EXPECT_EQ(cache_object_match(object, second), test.match);
            // clients never see the record
            char *sent = cache_object_head(object);
            ASSERT_NE(sent, nullptr);
            // The record line is stripped from the head that cache_object_head returns.
            EXPECT_EQ(strstr(sent, CACHE_VARY_LINE), nullptr) << sent;
            free(sent);
            cache->cache_close(object, true);
        }
        http_header_free(first);
        http_header_free(second);
    }
    // Kept by a version that stored these as they came: no one else's.
    const char *kept[] = {"HTTP/1.1 200 OK\r\nVary: Cookie\r\nContent-Length: 4\r\n\r\n",
                          "HTTP/1.1 200 OK\r\nSet-Cookie: s=1\r\nContent-Length: 4\r\n\r\n",
                          "HTTP/1.1 200 OK\r\nVary: *\r\nContent-Length: 4\r\n\r\n"};
    HEADER *request = http_header_parse_request("GET http://e.test/old HTTP/1.1\r\n\r\n");
    for (const char *head : kept) {
        SCOPED_TRACE(head);
        CACHEMAP *object = cache_object_open(connection, "http://e.test/old", head, CACHE_WRITING);
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(cache_object_add(object, "body", 4), 4);
        EXPECT_EQ(cache_object_match(object, request), -1);
        cache->cache_close(object, true);
        CACHEMAP *reader = cache_object_open(connection, "http://e.test/old", nullptr, 0);
        ASSERT_NE(reader, nullptr);
        // No cache_close follows. After cache_object_invalidate the entry is already gone, so this
        // call also gives up the reader's reference.
        cache_object_invalidate(reader);
        EXPECT_FALSE(cache->exists("http://e.test/old"));
    }
    http_header_free(request);
}

TEST_F(CacheTest, RequestPathCallsWithoutCacheAnswerAsEmpty) {
    // Before the section is built and after it is gone: nothing opens, no
    // object is looked into, nothing is sent.
    CACHEMAP absent;
    connection->cache = &absent;
    HEADER *request = http_header_parse_request("GET http://e.test/n HTTP/1.1\r\nIf-Modified-Since: old\r\n\r\n");
    ASSERT_NE(request, nullptr);
    // Round 0 runs before any section has been built; round 1 runs after one was built, filled and
    // deleted.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        if (round == 1) {
            start();
            ASSERT_TRUE(cache_available());
            ASSERT_TRUE(put("http://e.test/n", "body"));
            delete cache;
            cache = nullptr;
        }
        EXPECT_FALSE(cache_available());
        EXPECT_EQ(cache_object_open(connection, "http://e.test/n", nullptr, 0), nullptr);
        std::string head = head_for(4);
        EXPECT_EQ(cache_object_open(connection, "http://e.test/n", head.c_str(), CACHE_WRITING), nullptr);
        EXPECT_EQ(cache_object_flags(&absent), 0u);
        EXPECT_EQ(cache_object_add(&absent, "data", 4), 0);
        EXPECT_EQ(cache_object_body(&absent), nullptr);
        EXPECT_EQ(cache_object_head(&absent), nullptr);
        EXPECT_EQ(cache_object_stored(&absent), -1);
        EXPECT_EQ(cache_object_body_length(&absent), 0);
        EXPECT_EQ(cache_object_readers(&absent), 0);
        EXPECT_EQ(cache_object_match(&absent, request), 0);
        cache_object_release(&absent);
        EXPECT_EQ(cache_object_send(connection), 0);
        cache_object_flag_set(&absent, CACHE_FORCE);
        cache_object_validated(&absent);
        cache_object_invalidate(&absent);
        cache_request_check(connection, request);
        cache_send_status(connection);
        // Every call above must leave the object untouched: no flags, no references, and no status
        // variables on the connection.
        EXPECT_EQ(absent.flags.load(), 0u);
        EXPECT_EQ(absent.refcount.load(), 0);
        EXPECT_TRUE(connection->variables.empty());
        conditional_header(request, &absent);
        // Without a cache, conditional_header keeps the client's own If-Modified-Since.
        EXPECT_STREQ(request->if_modified_since, "old");
    }
    http_header_free(request);
    connection->cache = nullptr;
}

TEST_F(CacheTest, ManyReadersAtOnceGetWholeBodiesAndGiveBackEveryReference) {
    // Hits of one object and of different objects from many threads, while
    // another thread writes new objects and revalidates the shared one: every
    // reader gets exactly its object's body, and no reference is left behind.
    StoreConf s = store();
    start({}, {s});
    const int objects = 6;
    std::vector<std::string> urls, bodies;
    for (int i = 0; i < objects; i++) {
        urls.push_back("http://e.test/many/" + std::to_string(i));
        std::string body;
        // Lengths run from 900 to 900 + 311*5 = 2455 bytes, and the characters differ per object,
        // so a body from the wrong object cannot pass as the right one.
        for (int k = 0; k < 900 + 311 * i; k++) body += (char)('A' + (k * 7 + i) % 61);
        bodies.push_back(body);
        ASSERT_TRUE(put(urls[i], bodies[i]));
    }

    // 12 reader threads make 150 rounds each. Every failure is counted rather than asserted, since
    // gtest assertions belong on the main thread.
    const int readers = 12, rounds = 150;
    std::atomic<int> wrong(0), misses(0);
    std::atomic<bool> reading(true);
    std::vector<std::thread> threads;
    for (int t = 0; t < readers; t++) {
        threads.emplace_back([&, t] {
            int fds[2];
            if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
                // A thread that cannot make its socket pair counts as a failure instead of
                // silently skipping its rounds.
                wrong++;
                return;
            }
            CONNECTION_T *c = connection_new();
            c->client = new Socket(fds[0]);
            for (int r = 0; r < rounds; r++) {
                // Even threads all read object 0; odd ones walk the others.
                int i = t % 2 == 0 ? 0 : 1 + (r + t) % (objects - 1);
                CACHEMAP *object = cache->cache_open(c, urls[i].c_str(), nullptr, 0);
                if (!object) {
                    misses++;
                    continue;
                }
                // A hit must be a finished, valid object: never one still being written or
                // invalidated.
                if (cache->flag_get(object) & (CACHE_INVALID | CACHE_WRITING)) wrong++;
                if (object->refcount.load() < 1) wrong++;  // our reference counts
                long long sent = cache->send(object, c, 0);
                std::string received;
                // Each send is drained before the next round, so every received string holds
                // exactly one body.
                read_until(fds[1], &received, bodies[i].size());
                if (sent != (long long)bodies[i].size() || received != bodies[i]) wrong++;
                cache->cache_close(object, false);
            }
            delete c->client;
            c->client = nullptr;
            connection_free(c);
            close(fds[1]);
        });
    }
    std::thread writer([&] {
        // The writer stores new URLs and revalidates object 0 until the readers finish, or for at
        // most 2000 rounds.
        for (int n = 0; reading.load() && n < 2000; n++) {
            std::string url = "http://e.test/new/" + std::to_string(n);
            if (!put(url, "fresh " + std::to_string(n))) wrong++;
            CACHEMAP *object = cache->cache_open(connection, urls[0].c_str(), nullptr, 0);
            if (object) {
                cache->validated(object);
                cache->cache_close(object, false);
            }
        }
    });
    for (std::thread &t : threads) t.join();
    reading = false;
    writer.join();

    EXPECT_EQ(wrong.load(), 0);
    // Revalidation must not make object 0 miss even once while readers hit it.
    EXPECT_EQ(misses.load(), 0);
    for (int i = 0; i < objects; i++) {
        // The exclusive lock keeps the reference count steady while it is read through
        // find_unlocked; -1 marks a URL that was lost.
        cache->lock_exclusive();
        CACHEMAP *object = cache->find_unlocked(urls[i].c_str());
        int references = object ? object->refcount.load() : -1;
        cache->unlock_exclusive();
        EXPECT_EQ(references, 0) << urls[i];
        EXPECT_EQ(get(urls[i]), bodies[i]);
    }
}

}  // namespace
