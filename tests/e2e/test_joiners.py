"""Clients that join an object another client is still fetching, through
the real daemon: on the buffered path (the keyword filter reads HTML) a
joiner of a body the origin cuts fails as the fetching client does, both
when it joins while the data flows and once the origin has stopped sending;
a joiner of a whole body that grows past the cache's maximum size still
gets all of it, buffered or relayed; and a joiner's buffer holds no more
than the download buffer, past which it passes the page unfiltered as the
fetching client does, in bounded memory.

Every daemon runs on a faked clock moved past the cache's start-up back-off
(as in test_cache.py).
"""
import os
import shutil
import tempfile
import threading
import time
import unittest

from harness import ALL_LOG, Clock, main, wait_for
from peers import RESET, Stall, StandinOrigin, chunked, response, sanitizer_runtimes
from test_cache import FRESH, asked, body_of, cache_config, cached_proxy, hit
from test_cut_bodies import (HTML, TIMEOUT, ask, chunked_head, close_head, keyword_config, kept, looks_whole,
                             open_chunks, peak_kib, timeouts)

STORES = ("disk", "memory")


def store_config(kind, store, **options):
    """The cache with its files in store ("disk") or in memory only."""
    conf = cache_config(store, **options)
    return conf.set("cache/store", enabled=False) if kind == "memory" else conf


def pieces_of(data, sizes):
    """data cut into consecutive pieces of the given sizes (the last one
    repeated to the end)."""
    out, at = [], 0
    while at < len(data):
        size = sizes[min(len(out), len(sizes) - 1)]
        out.append(data[at:at + size])
        at += size
    return out


class Clients:
    """Requests for one URL on their own threads: results[name] is (answer,
    whether the daemon reset the connection)."""

    def __init__(self, proxy, url):
        self.proxy, self.url = proxy, url
        self.results, self.threads = {}, []

    def start(self, name, version="HTTP/1.1", timeout=40):
        def run():
            self.results[name] = ask(self.proxy, self.url, version, timeout=timeout)
        t = threading.Thread(target=run)
        t.start()
        self.threads.append(t)

    def done(self, test, count, timeout=60):
        """Waits for the clients: [(name, (answer, reset))], all count of them."""
        deadline = time.monotonic() + timeout
        for t in self.threads:
            t.join(max(0.1, deadline - time.monotonic()))
        test.assertEqual(len(self.results), count)
        return sorted(self.results.items())


class JoinerTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="korvantel-join-")
        self.clock = Clock(self.dir)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, conf, **options):
        p = cached_proxy(self.clock, conf, **options)
        self.addCleanup(self.stop, p)
        time.sleep(0.2)  # requests see the faked clock
        return p

    @staticmethod
    def stop(p):
        p.stop()
        if not os.environ.get("KORVANTEL_KEEP"):
            shutil.rmtree(p.dir, ignore_errors=True)

    def store(self, kind):
        return os.path.join(self.dir, "store-" + kind)

    def wait_created(self, p, urls):
        """Waits until the first client of each URL has its cache object, so
        that the next ones join it."""
        self.assertTrue(wait_for(lambda: all("create: " + url in p.log() for url in urls), 20))


# -- a body the origin cuts --------------------------------------------------------

CUT_SENT = 280000       # what the origin sends
CUT_PROMISED = 320000   # what a counted answer promises
CUT_STEP = 70000        # sent in four pieces, 0.2 s apart
CUT_PAUSE = 1.2         # then nothing for this long before the cut (less than the time-out)
CUTS = ("counted", "chunked", "reset", "time-out")


def cut_route(kind, data):
    """An HTML answer whose body the origin cuts: it stops short of its
    length, of its last chunk, with a reset, or stalls past the daemon's
    time-out. The data comes in pieces, then nothing for a while before the
    cut, so a client can join once the origin has stopped sending."""
    headers = HTML + FRESH
    pieces = pieces_of(data, [CUT_STEP])
    if kind == "counted":
        head = response(200, b"", headers + [("Content-Length", str(CUT_PROMISED))], length=False)
    elif kind == "chunked":
        head, pieces = chunked_head(headers), [open_chunks([p]) for p in pieces]
    else:
        head = close_head(headers)
    end = {"reset": [RESET], "time-out": [Stall(TIMEOUT + 3)]}.get(kind, [])
    answer = [head] + pieces + [Stall(CUT_PAUSE)] + end
    return lambda r: (answer, True)


class JoinedCutTest(JoinerTest):
    """Cut × store × when the joiner comes, with the keyword filter on; and
    with a download buffer smaller than the body, so that the page is on
    its way when the cut comes."""

    def test_joiners_of_a_cut_body_fail_as_its_writer_does(self):
        data = b"<p>" + body_of("cut", CUT_SENT - 7) + b"</p>"
        # after the last piece, before the origin's cut or the daemon's time-out
        after = 4 * 0.2 + (0.2 + CUT_PAUSE) / 2
        for kind, buffer in [(kind, "4M") for kind in STORES] + [("memory", "128K")]:
            with StandinOrigin({"/" + cut: cut_route(cut, data) for cut in CUTS}) as origin:
                p = self.start(timeouts(keyword_config(store_config(kind, self.store(kind)), maxdbuffer=buffer)))
                runs = {cut: Clients(p, origin.url("/" + cut)) for cut in CUTS}
                for clients in runs.values():
                    clients.start("writer")
                self.assertTrue(wait_for(lambda: all(asked(origin, "/" + cut) for cut in CUTS), 10))
                begun = time.monotonic()
                for when, at in (("before", 0.3), ("after", after)):
                    time.sleep(max(0, begun + at - time.monotonic()))
                    self.wait_created(p, [origin.url("/" + cut) for cut in CUTS])
                    for clients in runs.values():
                        for version in ("HTTP/1.0", "HTTP/1.1"):
                            clients.start("%s %s" % (when, version), version)
                for cut, clients in runs.items():
                    for name, (answer, reset) in clients.done(self, 5):
                        with self.subTest(store=kind, buffer=buffer, cut=cut, client=name):
                            self.assertIsNotNone(answer)
                            self.assertFalse(looks_whole(answer, reset), (answer, answer.framing))
                            if buffer == "4M":
                                # nothing was sent before the cut: the buffered path answers 502
                                self.assertEqual(answer.status, 502, answer.headers)
                                self.assertNotIn(data[:1000], answer.body)
                            else:
                                # past the buffer the page went on as it came, and ends cut
                                self.assertEqual(answer.status, 200, answer.headers)
                                self.assertTrue(data.startswith(answer.body))
                                if answer.framing == "close":
                                    self.assertTrue(reset)
                    with self.subTest(store=kind, buffer=buffer, cut=cut):
                        # every joiner joined the one fetch
                        self.assertEqual(asked(origin, "/" + cut), 1)
                        if kind == "disk":
                            self.assertTrue(wait_for(lambda: not kept(self.store(kind), origin.url("/" + cut)), 5))


# -- a whole body that grows past the maximum size ---------------------------------

PAGE = 3 * 1024 * 1024
# 128 KiB pieces up to past the maximum (1M), then 256 KiB ones, 0.2 s apart
PAGE_PIECES = [128 * 1024] * 9 + [256 * 1024]


def page_route(data, headers):
    pieces = pieces_of(data, PAGE_PIECES)
    return [chunked_head(headers + FRESH)] + [open_chunks([p]) for p in pieces] + [b"0\r\n\r\n"]


class MaxSizeJoinTest(JoinerTest):
    """A 3 MiB chunked page, a cache maximum of 1M: the page goes past it
    while clients follow the first one."""

    def test_joiners_get_the_whole_body_past_the_maximum_size(self):
        page = body_of("page", PAGE)
        # buffered for the keyword rule (HTML), or relayed as it comes
        routes = {"/filtered": page_route(page, HTML), "/relayed": page_route(page, [("Content-Type", "text/plain")])}
        for kind in STORES:
            with StandinOrigin(routes) as origin:
                p = self.start(keyword_config(store_config(kind, self.store(kind), maxsize="1M")), loglevel=ALL_LOG)
                runs = {path: Clients(p, origin.url(path)) for path in routes}
                for clients in runs.values():
                    clients.start("writer")
                self.assertTrue(wait_for(lambda: all(asked(origin, path) for path in routes), 10))
                time.sleep(0.45)
                self.wait_created(p, [origin.url(path) for path in routes])
                for clients in runs.values():
                    for version in ("HTTP/1.0", "HTTP/1.1"):
                        clients.start("joiner " + version, version)
                # once both are past the maximum, a newcomer fetches it itself
                self.assertTrue(wait_for(lambda: p.log().count("cache: invalidating object: file size") == 2, 20))
                for clients in runs.values():
                    clients.start("late")
                for path, clients in runs.items():
                    for name, (answer, reset) in clients.done(self, 4):
                        with self.subTest(store=kind, path=path, client=name):
                            self.assertIsNotNone(answer)
                            self.assertTrue(looks_whole(answer, reset), (answer, answer.framing, reset))
                            self.assertTrue(answer.body == page, len(answer.body))
                            self.assertEqual(hit(answer), name.startswith("joiner"), answer.headers)
                            if path == "/filtered":
                                self.assertEqual(answer.framing, "length")
                            elif name == "joiner HTTP/1.1":
                                self.assertEqual(answer.framing, "chunked")
                    with self.subTest(store=kind, path=path):
                        self.assertEqual(asked(origin, path), 2)
                        # never kept
                        self.assertFalse(hit(ask(p, origin.url(path), timeout=40)[0]))
                        if kind == "disk":
                            self.assertTrue(wait_for(lambda: not kept(self.store(kind), origin.url(path)), 5))


# -- joiners and the download buffer -----------------------------------------------

BIG = 8 * 1024 * 1024
JOINERS = 20


def big_route(framing, data):
    """Most of the page at once, a pause for the joiners, then the rest; in
    chunks or up to the close."""
    first, rest = data[:BIG - 1024 * 1024], data[BIG - 1024 * 1024:]
    if framing == "chunked":
        answer = [chunked_head(HTML + FRESH) + chunked([first])[:-5], Stall(1.5), chunked([rest])]
    else:
        answer = [close_head(HTML + FRESH) + first, Stall(1.5), rest]
    return lambda r: (answer, True)


class JoinerBufferTest(JoinerTest):
    def test_joiners_keep_to_the_download_buffer_and_give_the_writers_verdict(self):
        # the keyword rule would block it, if it read it whole
        page = b"<p>alpha</p>" + body_of("big", BIG - 12)
        framings = ("chunked", "close")
        conf = keyword_config(store_config("disk", self.store("disk")), maxdbuffer="1M")
        with StandinOrigin({"/" + f: big_route(f, page) for f in framings}) as origin:
            p = self.start(conf.set("cache", maxsize="16M"))
            # what fits is still filtered, by the fetching client and a joiner alike
            origin.routes["/small"] = [response(200, b"", HTML + FRESH + [("Content-Length", "12")], length=False),
                                       Stall(1), b"<p>alpha</p>"]
            small = Clients(p, origin.url("/small"))
            small.start("writer")
            self.assertTrue(wait_for(lambda: asked(origin, "/small"), 10))
            time.sleep(0.5)
            self.wait_created(p, [origin.url("/small")])
            small.start("joiner")
            self.assertEqual([a.status for _, (a, _) in small.done(self, 2)], [403, 403])
            before = peak_kib(p.pid)
            for framing in framings:
                clients = Clients(p, origin.url("/" + framing))
                clients.start("writer", timeout=60)
                self.assertTrue(wait_for(lambda: asked(origin, "/" + framing), 10))
                time.sleep(0.8)
                self.wait_created(p, [origin.url("/" + framing)])
                for i in range(JOINERS):
                    clients.start("joiner %02d" % i, ("HTTP/1.0", "HTTP/1.1")[i % 2], timeout=60)
                for name, (answer, reset) in clients.done(self, JOINERS + 1, 120):
                    with self.subTest(framing=framing, client=name):
                        self.assertIsNotNone(answer)
                        # the writer's verdict: passed unfiltered, whole
                        self.assertEqual(answer.status, 200)
                        self.assertTrue(looks_whole(answer, reset), (answer, answer.framing, reset))
                        self.assertTrue(answer.body == page, len(answer.body))
                        self.assertEqual(hit(answer), name != "writer")
                self.assertEqual(asked(origin, "/" + framing), 1)
            growth = peak_kib(p.pid) - before
            with self.subTest("memory"):
                # the object (8 MiB) once, and per client its buffer (1 MiB,
                # and a copy waiting to be sent) and a few blocks, with room
                # for the allocator (a sanitizer's keeps freed blocks a
                # while): well below a page per joiner (160 MiB)
                bound = (192 if sanitizer_runtimes() else 96) * 1024
                self.assertLess(growth, bound, "peak resident set grew by %d KiB" % growth)
            self.assertGreaterEqual(p.log().count("exceeds maximum download buffer size: passed unfiltered"),
                                    2 * (JOINERS + 1))


if __name__ == "__main__":
    main()
