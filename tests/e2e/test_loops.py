"""Requests that would come back into the proxy, through the real daemon.

The shipped configuration gives the LAN (127.0.0.2-127.0.0.20 here) proxy
and CONNECT only, and this machine (127.0.0.1) the web interface. A LAN
client that asks the proxy to fetch one of its own listeners would reach
the interface from 127.0.0.1, with that address's rights: every spelling
of such a destination, after numeric normalisation and name resolution,
is refused before any connection, and so is a request whose Via already
names the proxy. Requests to the interface by its own names, and to other
servers, go on as before.
"""
import os
import re
import unittest
import urllib.parse

from client import connect, request
from config import Config
from harness import Proxy, free_port, main, wait_for
from peers import DNSMASQ, HELLO, Dante, Dnsmasq, Squid, StandinOrigin, hello_origin, response

LAN = "127.0.0.2"
HOST = "korvantel.invalid"
REFERER = "http://%s/" % HOST
LOOP_LOG = "Blocked Security Breach: request loop: "
VIA_LOG = LOOP_LOG + "%s asked for the web interface, refused since it has passed this proxy already (Via)"
LOCAL_LOG = "Blocked Security Breach: %s asked for %s:%d, a destination on this machine its access rule does not allow"
OWN = "(Korvantel ntlm.RC2.0)"


def lan_reaches_this_machine(conf=None):
    """The shipped configuration, but the LAN rule may reach servers on this
    machine, where every test server runs: what is refused then is refused
    as a loop."""
    return (conf or Config()).set("access/allow", 0, reachlocal=1)


def hosts_file_names(limit=2):
    """Names other than localhost that /etc/hosts gives a 127.x address."""
    names = []
    try:
        with open("/etc/hosts") as f:
            for line in f:
                words = line.split("#")[0].split()
                if len(words) > 1 and words[0].startswith("127."):
                    names += [w for w in words[1:] if w.lower() not in ("localhost", "localhost.localdomain")]
    except OSError:
        pass
    return names[:limit]


def refused(test, answer, what):
    test.assertIsNotNone(answer, what)
    test.assertTrue(400 <= answer.status < 600, (what, answer.status))
    test.assertNotIn(b"<korvantel>", answer.body, what)
    test.assertNotIn(b"Top Menu", answer.body, what)


class OwnAddress(unittest.TestCase):
    def test_every_spelling_of_the_proxys_own_address_is_refused(self):
        with hello_origin() as origin, Proxy(config=lan_reaches_this_machine()) as p:
            saved = os.path.join(p.dir, "saved-by-loop.xml")
            names = ["127.0.0.1", "127.1", "2130706433", "0x7f.0.0.1", "localhost", "LocalHost"]
            for name in names:
                for path in ("/%s/xml" % HOST, "/%s/save?filename=%s" % (HOST, urllib.parse.quote(saved))):
                    url = "http://%s:%d%s" % (name, p.port, path)
                    with self.subTest(url=url), p.client(source=LAN) as c:
                        r = c.ask(request(url, ["Referer: " + REFERER]))
                        refused(self, r, url)
                        self.assertTrue(c.closed())
            self.assertFalse(os.path.exists(saved))
            self.assertTrue(p.wait_log(LOOP_LOG + "%s asked for 127.0.0.1:%d" % (LAN, p.port)))
            self.assertTrue(p.wait_log(LOOP_LOG + "%s asked for localhost:%d" % (LAN, p.port)))
            # Only the proxy's own port counts; the LAN reaches other servers,
            # and this machine still reaches the interface by its own name.
            with p.client(source=LAN) as c:
                r = c.ask(request(origin.url("/lan")))
                self.assertEqual((r.status, r.body), (200, HELLO))
            r = p.get("http://%s/xml" % HOST)
            self.assertEqual(r.status, 200)
            self.assertIn(b"<korvantel>", r.body)

    def test_connect_and_transparent_requests_to_the_proxy_are_refused(self):
        second = free_port()
        conf = (lan_reaches_this_machine().add("network/listen", comment="second", port=second, ip="127.0.0.1")
                .set("access/allow", 0, permissions="proxy,connect,transparent,origin"))
        p = Proxy(config=conf)
        conf.set("general/rule", cportrange="%d,%d" % (p.port, second))
        with p:
            for target in ("127.0.0.1:%d" % p.port, "localhost:%d" % second, "127.1:%d" % second):
                with self.subTest(connect=target), p.client(source=LAN) as c:
                    r = c.ask(("CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (target, target)).encode())
                    refused(self, r, target)
                    c.send(b"GET /%s/xml HTTP/1.1\r\nHost: %s\r\n\r\n" % (HOST.encode(), HOST.encode()))
                    self.assertTrue(c.closed())
            for host in ("127.0.0.1:%d" % p.port, "127.0.0.1:%d" % second, "localhost:%d" % second):
                with self.subTest(transparent=host), p.client(source=LAN) as c:
                    refused(self, c.ask(("GET /x HTTP/1.1\r\nHost: %s\r\n\r\n" % host).encode()), host)
            self.assertTrue(p.wait_log(LOOP_LOG + "%s asked for localhost:%d" % (LAN, second)))

    def test_a_listener_on_every_address_counts_for_every_local_address(self):
        wildcard = free_port()
        conf = lan_reaches_this_machine().add("network/listen", comment="every address", port=wildcard, ip="")
        with hello_origin() as origin, Proxy(config=conf) as p:
            for name in ("127.0.0.1", "127.0.0.5", "127.3.2.1", "0.0.0.0", "localhost"):
                url = "http://%s:%d/%s/xml" % (name, wildcard, HOST)
                with self.subTest(url=url), p.client(source=LAN) as c:
                    refused(self, c.ask(request(url)), url)
            self.assertTrue(p.wait_log(LOOP_LOG + "%s asked for 127.0.0.5:%d" % (LAN, wildcard)))
            with p.client(source=LAN) as c:
                self.assertEqual(c.ask(request(origin.url("/other"))).status, 200)

    def test_failed_logins_through_a_loop_do_not_lock_out_this_machine(self):
        conf = Config().set("access/allow", 1, interfaceuser="admin", interfacepassword="s3cret")
        with Proxy(config=conf) as p:
            for n in range(8):
                body = urllib.parse.urlencode({"username": "admin", "password": "guess%d" % n}).encode()
                with p.client(source=LAN) as c:
                    r = c.ask(request("http://127.0.0.1:%d/%s/stats" % (p.port, HOST),
                                      ["Referer: " + REFERER, "Content-Type: application/x-www-form-urlencoded"],
                                      method="POST", body=body))
                    refused(self, r, n)
            body = urllib.parse.urlencode({"username": "admin", "password": "s3cret"}).encode()
            r = p.get("http://%s/stats" % HOST, ["Referer: " + REFERER,
                                                  "Content-Type: application/x-www-form-urlencoded"],
                      method="POST", body=body)
            self.assertIn(b"Top Menu", r.body)
            self.assertNotIn("web interface login failed", p.log())

    def test_a_parent_proxy_that_is_this_proxy_is_refused(self):
        with hello_origin() as origin:
            p = Proxy()
            p.config = Config().add("forward/rule", host="127.0.0.1", port=p.port)
            with p:
                refused(self, p.get(origin.url("/through-itself")), "parent")
                self.assertEqual(len(origin.requests), 0)
                self.assertTrue(p.wait_log(LOOP_LOG + "127.0.0.1 asked for 127.0.0.1:%d, refused since its parent "
                                           "proxy is this proxy" % origin.port))


class Via(unittest.TestCase):
    def test_a_request_that_passed_this_proxy_is_refused(self):
        with hello_origin() as origin, Proxy(config=lan_reaches_this_machine()) as p:
            own = ["127.0.0.1:%d (Korvantel ntlm.RC2.0)" % p.port,
                   "1.1 squid.example, 127.0.0.1:%d (Korvantel ntlm.RC2.0)" % p.port,
                   "127.0.0.1:%d (Korvantel ntlm.RC2.0),1.0 squid.example" % p.port]
            for via in own:
                with self.subTest(via=via), p.client(source=LAN) as c:
                    refused(self, c.ask(request(origin.url("/looped"), ["Via: " + via])), via)
            self.assertEqual(len(origin.requests), 0)
            self.assertTrue(p.wait_log(LOOP_LOG + "%s asked for 127.0.0.1:%d, refused since it has passed this "
                                       "proxy already (Via)" % (LAN, origin.port)))
            # Other proxies on the way are no loop.
            for via in ("127.0.0.1:%d (Korvantel ntlm.RC2.0)" % origin.port, "1.0 proxy.example:3128",
                        "1.1 127.0.0.1:%d (squid)" % p.port):
                with self.subTest(via=via), p.client(source=LAN) as c:
                    r = c.ask(request(origin.url("/passed"), ["Via: " + via]))
                    self.assertEqual((r.status, r.body), (200, HELLO))

    def test_every_via_line_and_spelling_of_this_proxys_entry_counts(self):
        with hello_origin() as origin, Proxy(config=lan_reaches_this_machine()) as p:
            own = "127.0.0.1:%d" % p.port
            cases = [
                # several lines are one list: this proxy's entry on the first
                ["Via: %s %s" % (own, OWN), "Via: 1.1 squid.example"],
                ["Via: 1.0 a.example", "Via: %s %s" % (own, OWN), "Via: 1.1 b.example"],
                # another hop may have changed case and white space
                ["Via: %s (korvantel ntlm.RC2.0)" % own],
                ["Via: 1.1 %s (KORVANTEL)" % own],
                ["Via: %s  (Korvantel ntlm.RC2.0)" % own],
                ["Via: %s\t(Korvantel ntlm.RC2.0)" % own],
                ["Via: 1.1\t%s(  Korvantel ntlm.RC2.0 )" % own],
                # a comment left open ahead of it does not hide it
                ["Via: 1.1 a.example (open, %s %s" % (own, OWN)],
            ]
            for lines in cases:
                with self.subTest(via=lines), p.client(source=LAN) as c:
                    refused(self, c.ask(request(origin.url("/looped"), lines)), lines)
            self.assertEqual(len(origin.requests), 0)

    def test_a_long_via_keeps_this_proxys_own_entry(self):
        conf = lan_reaches_this_machine().set("general/rule", via=True)
        with hello_origin() as origin, Proxy(config=conf) as p:
            hops = ", ".join("1.1 hop%03d.example:3128 (squid/5.7)" % i for i in range(40))
            self.assertGreater(len(hops), 1100)
            with p.client(source=LAN) as c:
                r = c.ask(request(origin.url("/long"), ["Via: " + hops]))
                self.assertEqual((r.status, r.body), (200, HELLO))
            sent = origin.requests[0].header("Via")
            self.assertLessEqual(len(sent), 1023)
            # the oldest entries went, the newest and this proxy's stay
            self.assertTrue(sent.endswith("1.1 hop039.example:3128 (squid/5.7), 127.0.0.1:%d %s" % (p.port, OWN)),
                            sent)
            self.assertNotIn("hop000", sent)
            # Sent back in, it is a loop.
            with p.client(source=LAN) as c:
                refused(self, c.ask(request(origin.url("/again"), ["Via: " + sent])), sent)
            self.assertEqual(len(origin.requests), 1)

    def test_an_interface_request_that_passed_this_proxy_is_refused(self):
        with Proxy() as p:
            own = "127.0.0.1:%d %s" % (p.port, OWN)
            saved = os.path.join(p.dir, "saved-through-via.xml")
            save = "/%s/save?filename=%s" % (HOST, urllib.parse.quote(saved))
            cases = [
                request("http://%s/xml" % HOST, ["Via: " + own]),
                # as a parent on this machine hands it back: origin form, the
                # parent's entry after this proxy's
                ("GET /%s/xml HTTP/1.1\r\nHost: localhost:%d\r\nVia: %s, 1.1 localhost (squid/5.7)\r\n\r\n"
                 % (HOST, p.port, own)).encode(),
                ("GET %s HTTP/1.1\r\nHost: localhost:%d\r\nReferer: %s\r\nVia: 1.0 a\r\nVia: %s\r\n\r\n"
                 % (save, p.port, REFERER, own.lower())).encode(),
            ]
            for data in cases:
                with self.subTest(request=data), p.client() as c:
                    r = c.ask(data)
                    refused(self, r, data)
                    self.assertEqual(r.status, 403)
                    self.assertTrue(c.closed())
            self.assertFalse(os.path.exists(saved))
            self.assertTrue(p.wait_log(VIA_LOG % "127.0.0.1"))
            # Without it, this machine keeps its interface.
            r = p.get("http://%s/xml" % HOST, ["Via: 1.1 proxy.example"])
            self.assertEqual(r.status, 200)
            self.assertIn(b"<korvantel>", r.body)


class ThroughPeers(unittest.TestCase):
    """A parent proxy or SOCKS server on this machine that resolves a name to
    it sends a request for the proxy's own port straight back in, from
    127.0.0.1 with that address's rights: the proxy resolves the name
    itself, whatever the route."""

    NAMES = ["localhost", "LocalHost.", "127.0.0.1.", "127.0.0.1"] + hosts_file_names()

    def attempt_everything(self, p, peer, evil_url):
        """From the LAN, every name for the proxy's port, through the peer:
        the configuration export, a save and a load must all fail."""
        saved = os.path.join(p.dir, "saved-through-%s.xml" % peer)
        pages = ["/%s/xml" % HOST, "/%s/save?filename=%s" % (HOST, urllib.parse.quote(saved)),
                 "/%s/load?filename=%s&overwrite=yes" % (HOST, urllib.parse.quote(evil_url, safe=""))]
        for name in self.NAMES:
            for page in pages:
                url = "http://%s:%d%s" % (name, p.port, page)
                with self.subTest(peer=peer, url=url), p.client(source=LAN) as c:
                    refused(self, c.ask(request(url, ["Referer: " + REFERER])), url)
        self.assertFalse(os.path.exists(saved))
        r = p.get("http://%s/xml" % HOST)
        self.assertEqual(r.status, 200)
        self.assertNotIn(b"loaded through a loop", r.body)

    def test_no_name_leads_back_in_through_squid_or_dante(self):
        evil = Config().set("access/allow", 0, comment="loaded through a loop", permissions="interface,proxy,connect")
        with Squid() as squid, Dante() as dante, \
                StandinOrigin({"*": response(200, str(evil).encode(), [("Content-Type", "text/xml")])}) as evil_origin:
            peers = [("squid", dict(host="127.0.0.1", port=squid.port)),
                     ("socks5", dict(host="127.0.0.1", port=dante.port, type=2))]
            for peer, rule in peers:
                # As shipped, the LAN reaches nothing on this machine; when
                # the administrator lets it, a loop is still refused as one.
                for shipped in (True, False):
                    conf = Config() if shipped else lan_reaches_this_machine()
                    p = Proxy(config=conf.add("forward/rule", **rule))
                    with p:
                        self.attempt_everything(p, peer, evil_origin.url("/evil.xml"))
                        if shipped:
                            self.assertTrue(p.wait_log(LOCAL_LOG % (LAN, "localhost", p.port)))
                        else:
                            self.assertTrue(p.wait_log(LOOP_LOG + "%s asked for localhost.:%d, refused since its "
                                                       "server is this proxy" % (LAN, p.port)))
                            self.assertTrue(p.wait_log(LOOP_LOG + "%s asked for 127.0.0.1.:%d" % (LAN, p.port)))
            self.assertEqual([u for u in squid.urls() if HOST in u], [])
            self.assertEqual(evil_origin.requests, [])

    def test_a_name_only_the_parent_resolves_is_caught_by_via(self):
        # The parent asks a name server of its own, which this proxy never
        # asks: only this proxy's Via entry shows the request came back.
        if os.geteuid() != 0 or not os.path.exists(DNSMASQ):
            self.skipTest("needs root and dnsmasq for a name server of the parent's own")
        with Dnsmasq(["--address=/loop.test/127.0.0.1"]) as dns, Squid(dns=dns.address) as squid:
            conf = (lan_reaches_this_machine().set("general/rule", via=True)
                    .add("forward/rule", host="127.0.0.1", port=squid.port))
            with Proxy(config=conf) as p:
                url = "http://loop.test:%d/%s/xml" % (p.port, HOST)
                with p.client(source=LAN) as c:
                    refused(self, c.ask(request(url)), url)
                self.assertTrue(p.wait_log(VIA_LOG % "127.0.0.1"))
                self.assertTrue(wait_for(lambda: any("loop.test" in u for u in squid.urls())))


class ThisMachine(unittest.TestCase):
    """As shipped, servers that listen on this machine only are this
    machine's: the LAN does not reach them through the proxy by any name or
    route, while this machine still does."""

    MANAGER = "/squid-internal-mgr/info"

    def test_squids_cache_manager_stays_this_machines(self):
        with Squid() as squid:
            # squid itself refuses the LAN its cache manager.
            with connect(squid.port, source=LAN) as c:
                self.assertEqual(c.ask(request("http://127.0.0.1:%d%s" % (squid.port, self.MANAGER))).status, 403)
            routes = [("direct", None), ("parent", Config().add("forward/rule", host="127.0.0.1", port=squid.port))]
            for route, conf in routes:
                with Proxy(config=conf) as p:
                    for host in ("127.0.0.1", "localhost", "127.1", "2130706433", "127.0.0.1.", "127.3.2.1"):
                        url = "http://%s:%d%s" % (host, squid.port, self.MANAGER)
                        with self.subTest(route=route, url=url), p.client(source=LAN) as c:
                            r = c.ask(request(url))
                            self.assertEqual(r.status, 403)
                            self.assertNotIn(b"Squid Object Cache", r.body)
                            self.assertTrue(c.closed())
                    self.assertTrue(p.wait_log(LOCAL_LOG % (LAN, "127.0.0.1", squid.port)))
                    self.assertTrue(p.wait_log(LOCAL_LOG % (LAN, "localhost", squid.port)))
                    # This machine keeps it (squid as its own parent would
                    # take the URL for another server's and loop).
                    if route == "direct":
                        r = p.get("http://127.0.0.1:%d%s" % (squid.port, self.MANAGER))
                        self.assertEqual(r.status, 200)
                        self.assertIn(b"Squid Object Cache", r.body)

    def test_the_administrator_sees_and_changes_it_in_the_interface(self):
        with hello_origin() as origin, Proxy() as p:
            with p.client(source=LAN) as c:
                self.assertEqual(c.ask(request(origin.url("/before"))).status, 403)
            page = p.get("http://%s/config?section=access" % HOST, ["Referer: " + REFERER]).body.decode()
            self.assertIn("Destinations on this machine", page)
            lan = re.search(r'config\?section=access&amp;subsection=allow&amp;dialog=show&amp;id=(\d+)"', page)
            dialog = p.get("http://%s/config?section=access&subsection=allow&dialog=show&id=%s"
                           % (HOST, lan.group(1)), ["Referer: " + REFERER]).body.decode()
            self.assertIn("Destinations on this machine", dialog)
            self.assertIn("loopback network", dialog)
            form = {"section": "access", "subsection": "allow", "action": "edit", "id": lan.group(1),
                    "F0": "true", "F1": "LAN clients", "F2": "false", "F3": "", "F4": "", "F5": "127.0.0.2-127.0.0.20",
                    "F6": "rule", "F7": "", "F8": "", "F9_proxy": "on", "F9_connect": "on", "F11": "", "F12": "",
                    "F13": "", "F14": "1"}
            body = urllib.parse.urlencode(form).encode()
            p.get("http://%s/config" % HOST, ["Referer: " + REFERER, "Content-Type: application/x-www-form-urlencoded"],
                  method="POST", body=body)
            self.assertIn(b"<reachlocal>1</reachlocal>", p.get("http://%s/xml" % HOST).body)
            with p.client(source=LAN) as c:
                r = c.ask(request(origin.url("/after")))
                self.assertEqual((r.status, r.body), (200, HELLO))


if __name__ == "__main__":
    main()
