// Buffered socket over real descriptors: socket pairs for the buffering and
// callback rules, a loopback TLS server for the client mode.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "atom.h"
#include "clock.h"
#include "filebuf.h"
#include "global.h"
#include "perflog.h"
#include "settings.h"
#include "socket.h"
#include "ssl.h"
#include "stats.h"

// The spawned openssl processes get this test's environment, PATH included.
extern char **environ;

namespace {

// Writing to a closed peer would raise SIGPIPE and kill the test process. With the signal ignored,
// such writes fail with an error instead, which the flush tests rely on.
class IgnorePipe : public ::testing::Environment {
public:
    void SetUp() override { signal(SIGPIPE, SIG_IGN); }
};
::testing::Environment *const ignore_pipe = ::testing::AddGlobalTestEnvironment(new IgnorePipe);

// Writes all of text to a raw descriptor.
void put(int fd, const std::string &text) {
    // The loop is bounded and stops on an error or a zero write. The ASSERT_EQ then fails the test
    // when not everything was written, though it returns only from put().
    size_t done = 0;
    for (int i = 0; i < 100000 && done < text.size(); i++) {
        ssize_t r = write(fd, text.data() + done, text.size() - done);
        if (r <= 0) break;
        done += (size_t)r;
    }
    ASSERT_EQ(done, text.size());
}

// Reads from a raw descriptor until end of stream (or limit bytes).
std::string drain(int fd, size_t limit = (size_t)64 << 20) {
    // The loop reads until end of stream or an error, at most limit bytes rounded up to a block.
    // Callers close or shut down the writing side first, otherwise this blocks.
    std::string all;
    char block[65536];
    for (int i = 0; i < 100000 && all.size() < limit; i++) {
        ssize_t r = read(fd, block, sizeof block);
        if (r <= 0) break;
        all.append(block, (size_t)r);
    }
    return all;
}

// A Socket over one end of a stream pair and the raw other end.
class SocketPair : public ::testing::Test {
protected:
    // s wraps one end of the pair and is deleted in TearDown. peer is the raw other end, -1 once
    // closed. BLOCKSIZE is a global that some tests change, so it is put back in TearDown.
    Socket *s = nullptr;
    int peer = -1;
    int saved_blocksize = BLOCKSIZE;

    void SetUp() override {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        s = new Socket(fds[0]);
        peer = fds[1];
    }
    void TearDown() override {
        delete s;
        if (peer != -1) close(peer);
        BLOCKSIZE = saved_blocksize;
    }
    // Setting peer to -1 keeps TearDown from closing the descriptor a second time.
    void close_peer() {
        close(peer);
        peer = -1;
    }
    // The bytes the socket holds in its input buffer, not yet handed out.
    std::string held() const { return std::string(s->in, s->in_length); }
};

// ------------------------------------------------------------------ Read

TEST_F(SocketPair, ReadDeliversHeldBytesFirstThenOneSystemRead) {
    s->PushFront("abcd", 4);
    put(peer, "efghijklmn");
    char buffer[32];
    // The 4 held bytes come first. One system read then gets the 10 waiting bytes, and 6 of them
    // fill the request.
    ASSERT_EQ(s->Read(buffer, 10), 10);
    EXPECT_EQ(std::string(buffer, 10), "abcdefghij");
    // The surplus of the system read stays for the next call.
    EXPECT_EQ(held(), "klmn");
    EXPECT_EQ(s->bytes_in, 10u);  // only system reads count
}

// When the held bytes cover the request, no system read happens, so bytes_in stays 0. Clear(0)
// empties the input buffer between cases.
TEST_F(SocketPair, ReadFromHeldBytesOnly) {
    struct Case {
        const char *held;
        int n;
        const char *delivered;
        const char *left;
    } cases[] = {
        {"hello world", 5, "hello", " world"},
        {"hello", 5, "hello", ""},
    };
    for (const auto &c : cases) {
        s->Clear(0);
        s->PushFront(c.held, (unsigned)strlen(c.held));
        char buffer[32];
        ASSERT_EQ(s->Read(buffer, c.n, 1), c.n) << c.held;
        EXPECT_EQ(std::string(buffer, (size_t)c.n), c.delivered);
        EXPECT_EQ(held(), c.left);
    }
    EXPECT_EQ(s->bytes_in, 0u);
}

TEST_F(SocketPair, ReadTimeOutAndEndOfStream) {
    char buffer[16];
    // With a one-second timeout and nothing held or arriving, Read returns -1.
    EXPECT_EQ(s->Read(buffer, 8, 1), -1);  // nothing arrives

    // Held bytes are delivered when nothing more comes in time.
    s->PushFront("ab", 2);
    EXPECT_EQ(s->Read(buffer, 8, 1), 2);
    EXPECT_EQ(std::string(buffer, 2), "ab");
    EXPECT_EQ(s->in_length, 0u);

    // Data sent just before the peer closes is still read, then end of stream.
    put(peer, "xy");
    close_peer();
    EXPECT_EQ(s->Read(buffer, 8, 1), 2);
    EXPECT_EQ(std::string(buffer, 2), "xy");
    EXPECT_EQ(s->Read(buffer, 8, 1), 0);  // end of stream
    // Once end of stream was seen, a Read without a timeout also returns 0 rather than blocking.
    EXPECT_EQ(s->Read(buffer, 8), 0);
}

// Just after a write, a read that may wait looks for the answer by waiting
// first: whatever the answer's timing, it reads the same as without a write.
TEST_F(SocketPair, ReadsAfterAWriteSeeEveryAnswer) {
    enum Answer { already_there, comes_later, peer_closes, never };
    struct Case {
        Answer answer;
        int timeout;
        int result;  // of Read(nullptr, -1, timeout)
    } cases[] = {
        {already_there, 2, 5}, {already_there, 0, 5}, {comes_later, 2, 5},
        {peer_closes, 2, 0},   {never, 1, -1},         {never, 0, -1},
    };
    // Each case needs its own pair, because a peer that was shut down or answered cannot be
    // reused. Read(nullptr, -1, t) leaves what it got in the input buffer and returns its count: 5
    // for the answer, 0 for end of stream, -1 when nothing came.
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "answer " << c.answer << " timeout " << c.timeout);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        Socket sock(fds[0]);
        ASSERT_EQ(sock.Write("GET /\r\n", 7), 7);
        std::thread later;
        if (c.answer == already_there) put(fds[1], "hello");
        // The answer arrives 100 ms late, well inside the 2-second timeout.
        if (c.answer == comes_later)
            later = std::thread([&] {
                usleep(100 * 1000);
                put(fds[1], "hello");
            });
        // Shutting down writing gives the socket end of stream while the peer descriptor stays
        // open.
        if (c.answer == peer_closes) shutdown(fds[1], SHUT_WR);
        EXPECT_EQ(sock.Read(nullptr, -1, c.timeout), c.result);
        if (c.result > 0) {
            EXPECT_EQ(std::string(sock.in, sock.in_length), "hello");
        }
        if (later.joinable()) later.join();
        close(fds[1]);
    }
}

TEST_F(SocketPair, FillAppendsOneBlockWithoutReadEvent) {
    int events = 0;
    s->CallBackAdd(
        [](void *data, int, char *) {
            ++*(int *)data;
            return 0;
        },
        &events, SOCKET_EVENT_READ);
    // A fill appends at most BLOCKSIZE bytes, here 4 of the 8 waiting, after the held "01". It
    // fires no read event, and bytes_in counts only the 4 bytes read.
    BLOCKSIZE = 4;
    s->PushFront("01", 2);
    put(peer, "abcdefgh");
    EXPECT_EQ(s->Read(nullptr, -1, 1), 4);
    EXPECT_EQ(held(), "01abcd");
    EXPECT_EQ(events, 0);
    EXPECT_EQ(s->bytes_in, 4u);
    close_peer();
    // After the peer closes, the next fill takes the last 4 bytes and the one after returns 0.
    EXPECT_EQ(s->Read(nullptr, -1), 4);
    EXPECT_EQ(s->Read(nullptr, -1), 0);
    EXPECT_EQ(held(), "01abcdefgh");
}

struct EventLog {
    std::vector<std::string> seen;
    int refuse_on = 0;  // event bit to refuse
};

// Records "length" or "length:bytes" for each event and returns 0, which accepts it.
int record(void *data, int length, char *bytes) {
    auto *log = (EventLog *)data;
    std::string text = std::to_string(length);
    if (bytes && length > 0) text += ":" + std::string(bytes, (size_t)length);
    log->seen.push_back(text);
    return 0;
}

TEST_F(SocketPair, ReadEventsRefusalAndError) {
    EventLog log;
    int id = s->CallBackAdd(record, &log, SOCKET_EVENT_READ | SOCKET_EVENT_ERROR);
    put(peer, "data");
    char buffer[16];
    ASSERT_EQ(s->Read(buffer, 16), 4);
    // A read event carries the delivered count and bytes.
    ASSERT_EQ(log.seen, std::vector<std::string>({"4:data"}));

    // A refusing callback turns a successful read into -1.
    int refuse = s->CallBackAdd([](void *, int, char *) { return -1; }, nullptr, SOCKET_EVENT_READ);
    put(peer, "more");
    EXPECT_EQ(s->Read(buffer, 16), -1);
    s->CallBackRemove(refuse);
    s->CallBackRemove(id);
}

TEST(SocketRead, FailedReadAfterHeldBytesFiresErrorEvent) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    // With the read end closed, read() on the write end fails, so the system read after the held
    // bytes fails.
    Socket s(fds[1]);  // reading a write end fails
    EventLog log;
    s.CallBackAdd(record, &log, SOCKET_EVENT_READ | SOCKET_EVENT_ERROR);
    s.PushFront("ab", 2);
    char buffer[8];
    EXPECT_EQ(s.Read(buffer, 8), 2);
    // The held bytes are delivered with a read event, and the failed system read fires an error
    // event with length -1.
    EXPECT_EQ(log.seen, std::vector<std::string>({"2:ab", "-1"}));
    EXPECT_EQ(s.Read(buffer, 8), -1);  // nothing held: the read's result
}

// ------------------------------------------------------------------ GetLine

TEST(SocketGetLine, Cases) {
    struct Case {
        const char *name;
        int blocksize;
        std::string input;
        int size;
        int result;
        std::string line;  // copied text
        // The cases show what GetLine returns. For a copied line it is the count copied, at most
        // size - 1, and an over-long line is consumed through its line feed. "abc\n" fits in size
        // 5 with its terminator. In "abcd\n" the line feed is the cut byte: it is consumed but not
        // copied. With a null buffer and size -1 the line is skipped and its full length, 8, is
        // returned.
        std::string left;  // everything after the line
    } cases[] = {
        {"whole line", 8192, "GET / HTTP/1.0\r\nHost", 64, 16, "GET / HTTP/1.0\r\n", "Host"},
        {"line over many small fills", 3, "GET / HTTP/1.0\r\nHost", 64, 16, "GET / HTTP/1.0\r\n", "Host"},
        {"cut to size - 1", 8192, "0123456789\nnext", 5, 4, "0123", "next"},
        {"cut line over small fills", 2, "0123456789\nnext", 5, 4, "0123", "next"},
        {"exactly size - 1 with line feed", 8192, "abc\nx", 5, 4, "abc\n", "x"},
        {"line feed as the cut byte", 8192, "abcd\nx", 5, 4, "abcd", "x"},
        {"empty line", 8192, "\nrest", 8, 1, "\n", "rest"},
        {"skipped line", 8192, "skip me\nkeep", -1, 8, "", "keep"},
    };
    int saved_blocksize = BLOCKSIZE;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        Socket s(fds[0]);
        put(fds[1], c.input);
        close(fds[1]);
        BLOCKSIZE = c.blocksize;
        char buffer[64];
        // Filling with 'Z' shows that GetLine writes the terminator, since std::string(buffer)
        // reads up to the first NUL.
        memset(buffer, 'Z', sizeof buffer);
        ASSERT_EQ(s.GetLine(c.size == -1 ? nullptr : buffer, c.size, 1), c.result);
        if (c.size != -1) {
            EXPECT_EQ(std::string(buffer), c.line);
        }
        // Whatever the line left: held bytes plus the rest of the stream.
        for (int i = 0; i < 100 && s.Read(nullptr, -1) > 0; i++) {
        }
        EXPECT_EQ(std::string(s.in, s.in_length), c.left);
    }
    BLOCKSIZE = saved_blocksize;
}

TEST_F(SocketPair, GetLineAcrossSeparateWrites) {
    // The status line arrives in three pieces 50 ms apart, and its "\r\n" is split between the
    // second and third writes. GetLine must keep filling until the line feed, within its 5-second
    // timeout.
    std::thread writer([this] {
        put(peer, "HTTP/1.1 2");
        usleep(50000);
        put(peer, "00 OK\r");
        usleep(50000);
        put(peer, "\nServer: x\r\n");
    });
    char buffer[128];
    int r = s->GetLine(buffer, sizeof buffer, 5);
    writer.join();
    ASSERT_EQ(r, 17);
    EXPECT_STREQ(buffer, "HTTP/1.1 200 OK\r\n");
    ASSERT_EQ(s->GetLine(buffer, sizeof buffer, 5), 11);
    EXPECT_STREQ(buffer, "Server: x\r\n");
}

TEST_F(SocketPair, GetLineEndOfStreamKeepsPartialLine) {
    put(peer, "partial");
    close_peer();
    char buffer[32];
    // End of stream before a line feed returns 0 and leaves the partial line held.
    EXPECT_EQ(s->GetLine(buffer, sizeof buffer), 0);
    EXPECT_EQ(held(), "partial");
}

TEST_F(SocketPair, GetLineTimeOutKeepsPartialLine) {
    put(peer, "no line feed");
    char buffer[32];
    // A timeout returns -1 and keeps the partial line. Once the rest arrives, the whole 17-byte
    // line is returned.
    EXPECT_EQ(s->GetLine(buffer, sizeof buffer, 1), -1);
    EXPECT_EQ(held(), "no line feed");
    put(peer, " yet\n");
    EXPECT_EQ(s->GetLine(buffer, sizeof buffer, 1), 17);
    EXPECT_STREQ(buffer, "no line feed yet\n");
}

TEST_F(SocketPair, OverLongLineIsConsumedWithBoundedBuffer) {
    // The writer runs in a thread because the pair cannot buffer 3 MiB before the reader starts.
    const size_t length = 3 << 20;  // far beyond any buffer a caller passes
    std::thread writer([this] { put(peer, std::string(length, 'a') + "\nnext\n"); });
    char buffer[100];
    int r = s->GetLine(buffer, sizeof buffer, 5);
    writer.join();
    // 99 bytes are copied, size - 1, and the rest of the 3 MiB line is thrown away as it is read.
    // The input buffer therefore stays within three 64 KiB blocks, and the next call returns the
    // following line.
    ASSERT_EQ(r, 99);
    EXPECT_EQ(std::string(buffer), std::string(99, 'a'));
    EXPECT_LE(s->in_capacity, 3u * 65536);
    ASSERT_EQ(s->GetLine(buffer, sizeof buffer, 5), 5);
    EXPECT_STREQ(buffer, "next\n");
}

// ------------------------------------------------------------------ buffers

TEST(SocketBuffers, ResizeAndClearCapacities) {
    Socket s;
    struct Step {
        unsigned n;  // 0 means Clear
        unsigned capacity;
    } steps[] = {
        {100, 65536}, {65536, 65536}, {65537, 131072},  {70000, 131072},
        {1, 65536},   {0, 65536},     {200000, 262144}, {0, 0},
    };
    // The same steps are run on the input buffer (0) and then on the output buffer (1).
    for (int which = 0; which < 2; which++) {
        for (const auto &step : steps) {
            if (step.n) s.Resize(step.n, which);
            else s.Clear(which);
            EXPECT_EQ(which ? s.out_capacity : s.in_capacity, step.capacity) << which << " " << step.n;
            EXPECT_EQ(which ? s.out_length : s.in_length, step.n);
        }
    }
}

TEST(SocketBuffers, PushFrontPutsBytesInFront) {
    Socket s;
    // Each PushFront returns the held length from before it; the first gives 0 and the second 5.
    EXPECT_EQ(s.PushFront("world", 5), 0u);
    EXPECT_EQ(s.PushFront("hello ", 6), 5u);
    EXPECT_EQ(std::string(s.in, s.in_length), "hello world");
    char buffer[16];
    // A Socket built without a descriptor has nothing to fill from, so GetLine returns -1 and
    // leaves the held bytes alone.
    ASSERT_EQ(s.GetLine(buffer, sizeof buffer, 1), -1);  // no descriptor to fill from
    EXPECT_EQ(s.in_length, 11u);
}

// ------------------------------------------------------------------ Write

TEST_F(SocketPair, PendingOutputIsKeptAndFlushed) {
    s->Blocking(false);
    const std::string data = [] {
        std::string d(4 << 20, '\0');
        for (size_t i = 0; i < d.size(); i++) d[i] = (char)('a' + i % 26);
        return d;
    }();
    // On a non-blocking socket Write returns what went out at once and queues the rest in the
    // output buffer.
    int direct = s->Write(data.data(), (int)data.size());
    ASSERT_GE(direct, 0);
    ASSERT_LT((size_t)direct, data.size());  // the pair cannot take 4 MiB at once
    EXPECT_EQ(direct + s->out_length, data.size());

    // With output pending, new bytes are only queued.
    EXPECT_EQ(s->Write("TAIL", 4), 0);

    std::string got;
    std::thread reader([this, &got] { got = drain(peer); });
    // The reader thread must run during Flush, or a full pair would leave Flush unable to finish.
    // bytes_out ends as the whole data plus "TAIL".
    EXPECT_EQ(s->Flush(), 0);
    EXPECT_EQ(s->out_length, 0u);
    EXPECT_EQ(s->bytes_out, data.size() + 4);
    shutdown(s->fd, SHUT_WR);
    reader.join();
    // Comparing with EXPECT_TRUE means a failure does not print both 4 MiB strings.
    EXPECT_TRUE(got == data + "TAIL");
}

TEST_F(SocketPair, FlushReturnsWhenPeerIsGone) {
    s->Blocking(false);
    std::string data(4 << 20, 'x');
    ASSERT_GE(s->Write(data.data(), (int)data.size()), 0);
    ASSERT_GT(s->out_length, 0u);
    close_peer();
    EventLog log;
    s->CallBackAdd(record, &log, SOCKET_EVENT_ERROR | SOCKET_EVENT_WRITE);
    // With the peer gone, Flush returns 0, leaves the queued bytes in place and fires no event.
    EXPECT_EQ(s->Flush(), 0);
    EXPECT_GT(s->out_length, 0u);
    EXPECT_TRUE(log.seen.empty());  // Write(-1) fails quietly
    // A write after the failure reports it and drops the new bytes.
    unsigned pending = s->out_length;
    EXPECT_EQ(s->Write("abc", 3), -1);
    EXPECT_EQ(s->out_length, pending);
    // The next Write returns -1, leaves the new bytes out of the queue and fires one error event
    // with length -1.
    EXPECT_EQ(log.seen, std::vector<std::string>({"-1"}));
}

TEST_F(SocketPair, WriteEventsAndDirectWrite) {
    EventLog log;
    s->CallBackAdd(record, &log, SOCKET_EVENT_WRITE);
    EXPECT_EQ(s->Write("hello", 5), 5);
    // With nothing queued, Write(nullptr, -1) sends nothing and returns 0, but still fires a write
    // event with length -1 and no bytes.
    EXPECT_EQ(s->Write(nullptr, -1), 0);  // nothing pending: only the event
    EXPECT_EQ(log.seen, std::vector<std::string>({"5:hello", "-1"}));
    EXPECT_EQ(s->bytes_out, 5u);
    char buffer[8];
    ASSERT_EQ(read(peer, buffer, sizeof buffer), 5);
}

// Held output waits (Flush too) until released; then it leaves ahead of the
// next bytes, in order, and a socket destroyed while holding loses nothing.
TEST_F(SocketPair, HeldOutputLeavesWithTheNextWrite) {
    EventLog log;
    s->CallBackAdd(record, &log, SOCKET_EVENT_WRITE);
    s->Hold();
    EXPECT_EQ(s->Write("HEAD ", 5), 0);
    EXPECT_EQ(s->Flush(), 0);
    EXPECT_EQ(s->out_length, 5u);
    char buffer[64];
    // MSG_DONTWAIT checks that nothing reached the peer: with no data the recv fails with EAGAIN
    // instead of blocking.
    EXPECT_EQ(recv(peer, buffer, sizeof buffer, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
    s->Release();
    // After Release, the held "HEAD " leaves ahead of "BODY" with its own write event, yet Write
    // returns only the 4 new bytes.
    EXPECT_EQ(s->Write("BODY", 4), 4);
    EXPECT_EQ(s->out_length, 0u);
    EXPECT_EQ(s->bytes_out, 9u);
    EXPECT_EQ(log.seen, std::vector<std::string>({"5:HEAD ", "4:BODY"}));

    s->Hold();
    EXPECT_EQ(s->Write("LAST", 4), 0);
    // The destructor sends the still-held "LAST" and closes, so drain sees every byte and then end
    // of stream.
    delete s;
    s = nullptr;
    EXPECT_EQ(drain(peer), "HEAD BODYLAST");
}

TEST_F(SocketPair, PutSockAndWriteFilebuf) {
    std::string big(10000, 'p');
    // Formatted output longer than 8191 characters is cut to 8191, and PutSock returns the count
    // sent.
    EXPECT_EQ(s->PutSock("%s", big.c_str()), 8191);
    EXPECT_EQ(s->PutSock("n=%d\r\n", 42), 6);
    Filebuf body;
    body.Add("body bytes", 10);
    EXPECT_EQ(s->WriteFilebuf(&body), 10);
    shutdown(s->fd, SHUT_WR);
    EXPECT_EQ(drain(peer), std::string(8191, 'p') + "n=42\r\nbody bytes");
}

// ------------------------------------------------------------------ callbacks

TEST(SocketCallbacks, RegistryAndEventOrder) {
    Socket s;
    EventLog a, b;
    int ida = s.CallBackAdd(record, &a, SOCKET_EVENT_READ);
    int idb = s.CallBackAdd(record, &b, SOCKET_EVENT_READ | SOCKET_EVENT_WRITE);
    EXPECT_EQ(ida, 0);
    EXPECT_EQ(idb, 1);
    EXPECT_EQ(s.CallBackMaskGet(idb), 3);
    char text[] = "x";
    EXPECT_EQ(s.CallBackEvent(SOCKET_EVENT_WRITE, 1, text), 0);
    EXPECT_TRUE(a.seen.empty());
    EXPECT_EQ(b.seen.size(), 1u);

    s.CallBackMaskSet(ida, SOCKET_EVENT_ERROR);
    EXPECT_EQ(s.CallBackEvent(SOCKET_EVENT_READ, 1, text), 0);
    EXPECT_TRUE(a.seen.empty());
    EXPECT_EQ(b.seen.size(), 2u);

    // The first refusal stops the walk.
    s.CallBackMaskSet(ida, SOCKET_EVENT_READ);
    auto refuse = [](void *data, int, char *) {
        ++*(int *)data;
        return -1;
    };
    int refused = 0;
    s.CallBackRemove(idb);
    s.CallBackAdd(refuse, &refused, SOCKET_EVENT_READ);
    s.CallBackAdd(record, &b, SOCKET_EVENT_READ);
    // The walk stops at the first refusal: a before it is called, the refusing callback is called
    // once, and b, added after it, is not reached.
    EXPECT_EQ(s.CallBackEvent(SOCKET_EVENT_READ, 1, text), -1);
    EXPECT_EQ(a.seen.size(), 1u);
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(b.seen.size(), 2u);
}

// Holds the socket, the id a callback removes, and a count of its calls.
struct SelfRemover {
    Socket *socket;
    int id;
    int calls;
};

TEST(SocketCallbacks, CallbackMayRemoveItselfOrOthers) {
    Socket s;
    SelfRemover first{&s, -1, 0}, second{&s, -1, 0};
    auto remove_next = [](void *data, int, char *) {
        auto *r = (SelfRemover *)data;
        r->calls++;
        r->socket->CallBackRemove(r->id);
        return 0;
    };
    auto count = [](void *data, int, char *) {
        ((SelfRemover *)data)->calls++;
        return 0;
    };
    s.CallBackAdd(remove_next, &first, SOCKET_EVENT_READ);
    second.id = s.CallBackAdd(count, &second, SOCKET_EVENT_READ);
    // The first callback removes the second in the middle of the walk, so the second must not be
    // called and only one registration is left.
    first.id = second.id;  // the first callback removes the second
    EXPECT_EQ(s.CallBackEvent(SOCKET_EVENT_READ, 0, nullptr), 0);
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 0);
    EXPECT_EQ(s.callbacks.size(), 1u);
}

TEST(SocketCallbacksDeathTest, UnknownIdIsFatal) {
    // The "threadsafe" style runs each death check in a fresh copy of the test binary, which suits
    // a process where other tests have started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char *name;
        void (*call)(Socket *);
    } cases[] = {
        {"remove", [](Socket *s) { s->CallBackRemove(7); }},
        {"mask get", [](Socket *s) { (void)s->CallBackMaskGet(7); }},
        {"mask set", [](Socket *s) { s->CallBackMaskSet(7, 1); }},
    };
    for (const auto &c : cases) {
        Socket s;
        // An id never given out makes each of these calls exit with code 1.
        EXPECT_EXIT(c.call(&s), ::testing::ExitedWithCode(1), "") << c.name;
    }
}

// ------------------------------------------------------------------ rate groups

// Frozen clock for the rate windows; tests move it by hand.
struct timeval fake_now = {1000, 0};
// Carries whole seconds out of the microseconds: 995000 µs plus 10 ms gives 1005000, so one more
// second and 5000 µs. The new time is then pushed into the frozen clock.
void advance_ms(long ms) {
    long long us = (long long)fake_now.tv_usec + ms * 1000;
    fake_now.tv_sec += us / 1000000;
    fake_now.tv_usec = us % 1000000;
    clock_set(fake_now.tv_sec, fake_now.tv_usec);
}

class RateGroups : public SocketPair {
protected:
    // Every rate test starts from the frozen time. TearDown releases the clock before the socket
    // pair is torn down.
    void SetUp() override {
        SocketPair::SetUp();
        clock_set(fake_now.tv_sec, fake_now.tv_usec);
    }
    void TearDown() override {
        clock_release();
        SocketPair::TearDown();
    }
};

TEST_F(RateGroups, ThrottleWindows) {
    LimitGroup *group = new LimitGroup(1000);
    EXPECT_EQ(group->quantum, 100);
    Socket a, b;
    a.SetRate(nullptr, group);
    b.SetRate(nullptr, group);
    // The creator's reference is dropped, so only the two sockets keep the group alive.
    limitgroup_release(group);  // the sockets hold it now

    EXPECT_EQ(a.Throttle(0), 0);    // no read group: no limit
    // Throttle(0) is the read side, with no group here, so it returns 0. Throttle(1) is the write
    // side and returns what is left of the current window: the first use opens one with the full
    // quantum of 100.
    EXPECT_EQ(a.Throttle(1), 100);  // first use opens a window
    EXPECT_EQ(group->Incr(60), 60);
    advance_ms(10);
    // The window is shared through the group: after a has counted 60, b gets the remaining 40.
    EXPECT_EQ(b.Throttle(1), 40);  // the rest of the window, across sockets
    EXPECT_EQ(group->Incr(40), 100);
    advance_ms(10);
    // Window used up: waits out its rest, then a fresh window.
    EXPECT_EQ(a.Throttle(1), 100);
    EXPECT_EQ(group->count, 0);
    EXPECT_EQ(group->window_start.tv_sec, fake_now.tv_sec);
    EXPECT_EQ(group->window_start.tv_usec, fake_now.tv_usec);
    group->Incr(30);
    advance_ms(150);
    EXPECT_EQ(b.Throttle(1), 100);  // an old window is simply restarted
    EXPECT_EQ(group->count, 0);
}

TEST(LimitGroupTest, QuantumFromRate) {
    struct Case {
        unsigned rate;
        int quantum;
    } cases[] = {{1000, 100}, {10, 1}, {5, 1}, {0, 0}, {4000000000u, 400000000}};
    // The quantum is a tenth of the rate, with at least 1 for any nonzero rate and 0 for rate 0.
    // It stays exact near the top of unsigned, 4000000000 giving 400000000.
    for (const auto &c : cases) {
        LimitGroup *g = new LimitGroup(c.rate);
        EXPECT_EQ(g->quantum, c.quantum) << c.rate;
        EXPECT_EQ(g->count, 0);
        limitgroup_release(g);
    }
}

TEST_F(RateGroups, WritesAndReadsStayWithinTheAllowance) {
    LimitGroup *writes = new LimitGroup(1000);
    LimitGroup *reads = new LimitGroup(500);
    s->SetRate(reads, writes);
    limitgroup_release(writes);
    limitgroup_release(reads);

    std::string data(300, 'w');
    // The write allowance of 100 sends 100 of the 300 bytes and queues 200.
    EXPECT_EQ(s->Write(data.data(), 300), 100);
    EXPECT_EQ(s->out_length, 200u);
    EXPECT_EQ(writes->count, 100);
    // Output pending: the next window sends from its front, the new bytes queue.
    EXPECT_EQ(s->Write("xyz", 3), 0);
    EXPECT_EQ(s->out_length, 103u);
    EXPECT_EQ(writes->count, 100);
    EXPECT_EQ(s->bytes_out, 200u);

    put(peer, std::string(400, 'r'));
    char buffer[512];
    // The read rate of 500 gives a quantum of 50, so only 50 of the 400 waiting bytes are read.
    EXPECT_EQ(s->Read(buffer, 400, 1), 50);
    EXPECT_EQ(reads->count, 50);
    EXPECT_EQ(s->bytes_in, 50u);
}

TEST(LimitGroupTest, SetRateReferences) {
    LimitGroup *g = new LimitGroup(1000);
    {
        Socket s;
        s.SetRate(g, g);
        EXPECT_EQ(g->count, 0);
        // g->count is the window's byte count, while the Atom base holds references: 3 counts the
        // creator plus read and write.
        EXPECT_EQ(((Atom *)g)->count, 3);
        // Setting the same groups again must not drop the last reference before taking the new
        // one.
        s.SetRate(g, g);  // the same groups again must survive the swap
        EXPECT_EQ(((Atom *)g)->count, 3);
        s.SetRate(nullptr, g);
        EXPECT_EQ(((Atom *)g)->count, 2);
    }
    EXPECT_EQ(((Atom *)g)->count, 1);  // the destroyed socket dropped its reference
    limitgroup_release(g);
}

// ------------------------------------------------------------------ destruction

uint32_t network_bytes(const char *counter) {
    // Returns 0 when the "network" group or the counter is missing, so a test can read counters
    // before any traffic.
    StatGroup *group = global->stats->FindGroup("network");
    StatCounter *found = group ? group->find(counter) : nullptr;
    return found ? found->value : 0;
}

TEST(SocketLifecycle, DestructionFlushesClosesAndReports) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // This test builds its own global and stats, so the counters start from zero here. They are
    // released under atomlock and the global is freed at the end.
    global = new GLOBAL_T();
    globalstats_init();
    uint64_t in_before = performance_log->get_bytes_in();
    uint64_t out_before = performance_log->get_bytes_out();

    Socket *s = new Socket(fds[0]);
    s->Blocking(false);
    std::string data(2 << 20, 'd');
    ASSERT_GE(s->Write(data.data(), (int)data.size()), 0);
    ASSERT_GT(s->out_length, 0u);
    std::string got;
    std::thread reader([&] { got = drain(fds[1]); });
    // Deleting the socket sends the 2 MiB still queued, then closes, so the reader gets all of it
    // and end of stream.
    delete s;  // flush, then close: the reader sees all and end of stream
    reader.join();
    close(fds[1]);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_EQ(performance_log->get_bytes_in() - in_before, 0u);
    // The destructor reports the bytes moved to both the performance log and the "network" stats.
    // Nothing was read, so "bytes in" stays 0.
    EXPECT_EQ(performance_log->get_bytes_out() - out_before, data.size());
    EXPECT_EQ(network_bytes("bytes out"), data.size());
    EXPECT_EQ(network_bytes("bytes in"), 0u);

    // A socket that moved nothing adds nothing anywhere.
    delete new Socket();
    EXPECT_EQ(performance_log->get_bytes_out() - out_before, data.size());
    EXPECT_EQ(network_bytes("bytes out"), data.size());
    EXPECT_EQ(network_bytes("bytes in"), 0u);
    EXPECT_EQ(global->stats->FindGroup("network")->total, data.size());

    // stats_release is called with atomlock held.
    pthread_mutex_lock(&atomlock);
    stats_release(global->stats);
    pthread_mutex_unlock(&atomlock);
    delete global;
    global = nullptr;
}

// ------------------------------------------------------------------ TLS

TEST(SocketTls, OtherModesAndPlainPeersFail) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Socket s(fds[0]);
    // Encrypt with mode 0 or 2 returns 0 and leaves the socket plain.
    EXPECT_EQ(s.Encrypt(0), 0);
    EXPECT_EQ(s.Encrypt(2), 0);
    EXPECT_EQ(s.ssl, 0);
    // A peer that answers the handshake with plain text and hangs up.
    put(fds[1], "HTTP/1.0 400 Bad\r\n\r\n");
    shutdown(fds[1], SHUT_WR);
    // A peer that answers the handshake with plain text fails it: Encrypt returns 0 and leaves no
    // TLS state behind.
    EXPECT_EQ(s.Encrypt(1, "localhost"), 0);
    EXPECT_EQ(s.ssl, 0);
    EXPECT_EQ(s.ssl_session, nullptr);
    EXPECT_EQ(s.ssl_ctx, nullptr);
    close(fds[1]);
}

class TlsServer : public ::testing::Test {
protected:
    std::string dir;
    pid_t pid = -1;
    int port = 0;

    // Spawns a program found through PATH with its standard streams on /dev/null. It returns
    // posix_spawnp's result, 0 on success, and stores the child's pid.
    static int run(const std::vector<std::string> &args, pid_t *child) {
        std::vector<char *> argv;
        for (const auto &a : args) argv.push_back((char *)a.c_str());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        int r = posix_spawnp(child, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        return r;
    }

    // Binding to port 0 lets the kernel choose a free loopback port, which is read back and
    // released. It returns 0 on failure.
    static int free_port() {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd, (sockaddr *)&a, sizeof a) != 0 || getsockname(fd, (sockaddr *)&a, &len) != 0) {
            close(fd);
            return 0;
        }
        close(fd);
        return ntohs(a.sin_port);
    }

    // Returns a connected descriptor, or -1 when nothing accepts on the port.
    int connect_server() {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, (sockaddr *)&a, sizeof a) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    // Runs the openssl command line tool to its end; true when it succeeded.
    static bool openssl(std::vector<std::string> args) {
        args.insert(args.begin(), "openssl");
        pid_t child;
        if (run(args, &child) != 0) return false;
        int status = 0;
        return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    void SetUp() override {
        char tmpl[] = "/tmp/socket_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // A CA of the test's own, and the server's certificate from it for
        // the name localhost and the address 127.0.0.1.
        ASSERT_TRUE(openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=Socket Test CA", "-days",
                             "1", "-keyout", dir + "/ca.key", "-out", dir + "/ca.pem"}));
        ASSERT_TRUE(openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-addext",
                             "subjectAltName=DNS:localhost,IP:127.0.0.1", "-CA", dir + "/ca.pem", "-CAkey",
                             dir + "/ca.key", "-days", "1", "-keyout", dir + "/key.pem", "-out", dir + "/cert.pem"}));
        int status = 0;

        // The port may be taken between the probe and the server's bind: try a few.
        for (int attempt = 0; attempt < 5 && pid == -1; attempt++) {
            port = free_port();
            ASSERT_NE(port, 0);
            pid_t child;
            ASSERT_EQ(run({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                           dir + "/cert.pem", "-key", dir + "/key.pem", "-www", "-quiet"},
                          &child),
                      0);
            // The server gets up to 100 tries 100 ms apart. A successful connection marks it
            // started, and a child that has exited means another port must be tried.
            for (int wait = 0; wait < 100; wait++) {
                int fd = connect_server();
                if (fd != -1) {
                    close(fd);
                    pid = child;
                    break;
                }
                if (waitpid(child, &status, WNOHANG) == child) break;  // server gave up
                usleep(100000);
            }
            // A server that never accepted is killed and reaped before the next port is tried.
            if (pid == -1) {
                kill(child, SIGTERM);
                waitpid(child, &status, 0);
            }
        }
        ASSERT_NE(pid, -1) << "openssl s_server did not start";
    }

    void TearDown() override {
        // The trust is reset so later tests do not inherit this test's CA.
        tls_trust_set("");
        if (pid != -1) {
            kill(pid, SIGTERM);
            int status;
            waitpid(pid, &status, 0);
        }
        if (!dir.empty()) {
            for (const char *name : {"key.pem", "cert.pem", "ca.key", "ca.pem"}) unlink((dir + "/" + name).c_str());
            rmdir(dir.c_str());
        }
    }
};

TEST_F(TlsServer, RequestAndReplyOverTls) {
    // The TLS library is set up before the first encrypted connection.
    ssl_init();
    tls_trust_set(dir + "/ca.pem");
    int fd = connect_server();
    ASSERT_NE(fd, -1);
    Socket s(fd);
    ASSERT_EQ(s.Encrypt(1, "localhost"), 1) << s.tls_error;
    EXPECT_EQ(s.ssl, 1);
    EXPECT_TRUE(s.tls_verified);
    EXPECT_GT(s.PutSock("GET / HTTP/1.0\r\n\r\n"), 0);
    s.Flush();

    char line[256];
    // openssl s_server -www answers with an HTTP/1.0 status line followed by its status page.
    ASSERT_GT(s.GetLine(line, sizeof line, 10), 0);
    EXPECT_EQ(strncmp(line, "HTTP/1.0 200", 12), 0) << line;

    // Head, then the status page to the end of the stream.
    std::string rest;
    char block[4096];
    for (int i = 0; i < 10000; i++) {
        int r = s.Read(block, sizeof block, 10);
        if (r <= 0) break;
        rest.append(block, (size_t)r);
    }
    EXPECT_NE(rest.find("\r\n\r\n"), std::string::npos);
    EXPECT_NE(rest.find("<HTML>"), std::string::npos);
    // bytes_in counts the decrypted stream, so it also includes the status line that GetLine took
    // before this loop.
    EXPECT_GT(s.bytes_in, rest.size());  // counts decrypted bytes, the status line too
}

TEST_F(TlsServer, AddressLiteralHostSkipsServerName) {
    tls_trust_set(dir + "/ca.pem");
    int fd = connect_server();
    ASSERT_NE(fd, -1);
    Socket s(fd);
    // An address literal is checked against the certificate's IP entry.
    ASSERT_EQ(s.Encrypt(1, "127.0.0.1"), 1) << s.tls_error;  // checked against the address
    EXPECT_GT(s.PutSock("GET / HTTP/1.0\r\n\r\n"), 0);
    char line[256];
    ASSERT_GT(s.GetLine(line, sizeof line, 10), 0);
    EXPECT_EQ(strncmp(line, "HTTP/1.0 200", 12), 0) << line;
}

// The chain must lead to a trusted CA and the certificate must be for the
// host asked for, unless verification is off; a failure says why.
TEST_F(TlsServer, CertificateVerification) {
    const struct {
        const char *what;
        bool trust_ca;
        const char *host;
        bool verify;
        int result;
        const char *error;  // expected tls_error; null: empty
    } cases[] = {
        {"trusted CA, right name", true, "localhost", true, 1, nullptr},
        {"trusted CA, name with trailing dot", true, "localhost.", true, 1, nullptr},
        {"trusted CA, right address", true, "127.0.0.1", true, 1, nullptr},
        {"CA not trusted", false, "localhost", true, 0, "unable to get local issuer certificate"},
        {"trusted CA, other name", true, "bank.test", true, 0, "hostname mismatch"},
        {"trusted CA, other address", true, "127.0.0.2", true, 0, "IP address mismatch"},
        {"trusted CA, no host", true, nullptr, true, 0, "no host name to verify"},
        {"verification off, CA not trusted", false, "bank.test", false, 1, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        tls_trust_set(c.trust_ca ? dir + "/ca.pem" : "");
        int fd = connect_server();
        ASSERT_NE(fd, -1);
        Socket s(fd);
        EXPECT_EQ(s.Encrypt(1, c.host, c.verify), c.result);
        EXPECT_EQ(s.tls_error, c.error ? c.error : "");
        EXPECT_EQ(s.tls_verified, c.result == 1 && c.verify);
        // tls_verify_result is nonzero only for certificate failures, not when no host was given
        // to check.
        bool certificate = c.error && strcmp(c.error, "no host name to verify") != 0;
        EXPECT_EQ(s.tls_verify_result != 0, certificate);
        EXPECT_EQ(s.ssl, c.result);
        // On failure no TLS context is kept; on success the socket holds one.
        EXPECT_EQ(s.ssl_ctx == nullptr, c.result == 0);
    }
}

// A session keeps the context it started with when the trust changes.
TEST_F(TlsServer, SessionOutlivesATrustChange) {
    tls_trust_set(dir + "/ca.pem");
    int fd = connect_server();
    ASSERT_NE(fd, -1);
    Socket s(fd);
    ASSERT_EQ(s.Encrypt(1, "localhost"), 1) << s.tls_error;
    // After the handshake, clearing the trust and pointing it at a missing file must not break the
    // session. The client context is still there for new connections.
    tls_trust_set("");
    tls_trust_set(dir + "/missing.pem");  // logged, and the system store alone decides
    EXPECT_NE(tls_client_context(), nullptr);
    EXPECT_GT(s.PutSock("GET / HTTP/1.0\r\n\r\n"), 0);
    char line[256];
    ASSERT_GT(s.GetLine(line, sizeof line, 10), 0);
    EXPECT_EQ(strncmp(line, "HTTP/1.0 200", 12), 0) << line;
}

}  // namespace
