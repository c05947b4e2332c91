"""Upstream connections through the real daemon: the "https" URL command
towards openssl s_server (certificates verified against a test CA),
CONNECT tunnels, and every kind of parent chosen
by a forwarding rule against real peers on loopback (squid as HTTP parent,
plain and asking for Basic or NTLM credentials, and as a parent reached
through CONNECT; dante as SOCKS4 and SOCKS5 server), and an origin or parent
that never answers. A scenario skips when its peer program is not
installed."""
import re
import time
import unittest
import urllib.parse

from client import request
from harness import Config, Proxy, dead_port, main, wait_for
from peers import Dante, Squid, StandinOrigin, Stall, TestCa, TlsServer, hello_origin

URL_COMMANDS = "interface,proxy,connect,urlcommands"
INTERFACE = "http://korvantel.invalid"


def config(permissions=None, forward=(), cportrange=None):
    """The shipped configuration with the local allow rule's permissions,
    forwarding rules (dicts of field values) and the CONNECT ports set."""
    conf = Config()
    if permissions is not None:
        conf.set("access/allow", 1, permissions=permissions)
    if cportrange is not None:
        conf.set("general/rule", cportrange=cportrange)
    for rule in forward:
        conf.add("forward/rule", **dict({"host": "127.0.0.1"}, **rule))
    return conf


def status_of(out):
    """Status of the last response head curl printed (-i shows every head)."""
    codes = re.findall(rb"^HTTP/1\.[01] (\d{3})", out, re.M)
    return int(codes[-1]) if codes else None


def tls_config(ca=None, verify=True):
    """URL commands allowed for this machine, the general rule's
    certificate check on or off, and the CA file to trust besides the
    system's."""
    conf = config(permissions=URL_COMMANDS).set("general/rule", tlsverify=verify)
    if ca:
        conf.set("general", tlscafile=ca)
    return conf


class HttpsCommandTest(unittest.TestCase):
    def test_https_command_reaches_a_tls_origin(self):
        with TestCa() as ca, TlsServer(ca.issue("127.0.0.1")) as tls, Proxy(config=tls_config(ca.ca)) as p:
            code, out, err = p.curl("http://xx--https.127.0.0.1:%d/" % tls.port)
            self.assertEqual(code, 0, err)
            self.assertEqual(status_of(out), 200, out[:300])
            self.assertIn(b"s_server", out)

    def test_server_certificates_are_verified(self):
        """Every case asks for http://xx--https.localhost:PORT/ through a
        daemon that trusts the test CA besides the system's store."""
        with TestCa() as ca:
            sni = ca.issue("localhost")
            cases = [
                # (what, server certificate, s_server options, verify, status, in the page, native log line)
                ("self-signed for another name", ca.self_signed("bank.test"), (), True, 502,
                 "refused: self-signed certificate",
                 "security: tls: certificate of localhost:%d refused: self-signed certificate"),
                ("the CA's, for another name", ca.issue("bank.test"), (), True, 502,
                 "refused: hostname mismatch", "security: tls: certificate of localhost:%d refused: hostname mismatch"),
                ("the CA's, for this name", ca.issue("localhost"), (), True, 200, "s_server", None),
                ("a server of TLS 1.1 alone", ca.issue("localhost"), ("-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"),
                 True, 502, "was refused: ", "network: tls: handshake with localhost:%d failed: "),
                ("checks turned off by the rule", ca.self_signed("bank.test"), (), False, 200, "s_server", None),
                # s_server gives the localhost certificate only to a client that names localhost.
                ("the name is sent (SNI)", ca.issue("default.test"),
                 ("-servername", "localhost", "-cert2", sni[0], "-key2", sni[1]), True, 200, "s_server", None),
            ]
            for what, certificate, options, verify, status, text, log in cases:
                with self.subTest(what), TlsServer(certificate, options) as tls, \
                        Proxy(config=tls_config(ca.ca, verify)) as p:
                    r = p.get("http://xx--https.localhost:%d/" % tls.port)
                    self.assertEqual(r.status, status, r.body[:300])
                    self.assertIn(text.encode(), r.body)
                    self.assertTrue(p.wait_log("TCP_MISS/%d" % status, "access"), p.log("access"))
                    if log:
                        self.assertTrue(p.wait_log(log % tls.port), p.log())

    def test_ca_file_set_in_the_interface_is_trusted_at_once(self):
        with TestCa() as ca, TlsServer(ca.issue("localhost")) as tls, Proxy(config=tls_config()) as p:
            url = "http://xx--https.localhost:%d/" % tls.port
            r = p.get(url)
            self.assertEqual(r.status, 502)
            self.assertIn(b"unable to get local issuer certificate", r.body)

            referer = ["Referer: %s/" % INTERFACE]
            page = p.get(INTERFACE + "/config?section=general", referer).body
            self.assertIn(b"Trusted CA file", page)
            self.assertIn(b"Verify server certificates", page)
            shipped = Config()
            form = {"section": "general", "action": "global", "F5": ca.ca}
            for n, name in enumerate(("hostname", "tempdir", "linelength", "poolsize", "pooltimeout")):
                form["F%d" % n] = shipped.get("general", name)
            body = urllib.parse.urlencode(form).encode()
            p.ask(request(INTERFACE + "/config", referer + ["Content-Type: application/x-www-form-urlencoded"],
                          method="POST", body=body))
            self.assertIn(("<tlscafile>%s</tlscafile>" % ca.ca).encode(), p.get(INTERFACE + "/xml").body)

            r = p.get(url)
            self.assertEqual(r.status, 200, r.body[:300])
            self.assertIn(b"s_server", r.body)

    def test_without_permission_the_command_is_dropped(self):
        with TlsServer() as tls, Proxy() as p:
            code, out, err = p.curl("http://xx--https.127.0.0.1:%d/" % tls.port)
            # Plain HTTP to a TLS server: no usable answer.
            self.assertNotIn(b"s_server", out)


class ConnectTest(unittest.TestCase):
    def tunnel(self, p, port):
        c = p.client()
        target = "127.0.0.1:%d" % port
        c.send(request(target, method="CONNECT", host=target))
        return c, c.head()

    def test_tunnel_through_an_http_parent(self):
        """The client gets this proxy's own confirmation, not the parent's."""
        with TlsServer() as tls, Squid("basic", {"user": "pass"}) as squid, \
                Proxy(config=config(cportrange=str(tls.port),
                                    forward=[{"port": squid.port, "user": "user", "password": "pass"}])) as p:
            c, head = self.tunnel(p, tls.port)
            self.assertEqual(head, b"HTTP/1.1 200 Connection Established\r\n\r\n")
            c.tls().send(b"GET / HTTP/1.0\r\n\r\n")
            self.assertTrue(c.rest().startswith(b"HTTP/1.0 200"))
            c.close()
            self.assertTrue(wait_for(lambda: "CONNECT 127.0.0.1:%d" % tls.port in squid.log_text(), 10))
            self.assertTrue(p.wait_log('"CONNECT connect://127.0.0.1:%d/" 200' % tls.port, "extended"),
                            p.log("extended"))

    def test_parent_refusing_the_tunnel(self):
        with TlsServer() as tls, Squid("basic", {"user": "pass"}) as squid, \
                Proxy(config=config(cportrange=str(tls.port),
                                    forward=[{"port": squid.port, "user": "user", "password": "wrong"}])) as p:
            c, head = self.tunnel(p, tls.port)
            self.assertTrue(head.startswith(b"HTTP/1.1 503"), head)
            c.close()
            self.assertTrue(p.wait_log("request: failed CONNECT to 127.0.0.1:%d" % tls.port), p.log())


class ParentTest(unittest.TestCase):
    def through(self, forward, check):
        """curl through the daemon to an origin with these forwarding
        rules; check(output, request lines the origin saw, proxy)."""
        with hello_origin() as origin, Proxy(config=config(forward=forward)) as p:
            code, out, err = p.curl(origin.url("/via-parent"))
            check(out, origin.lines(), p)

    def test_http_parent(self):
        with Squid() as squid:
            def check(out, seen, p):
                self.assertEqual(status_of(out), 200, out[:300])
                self.assertIn(b"hello from origin", out)
                self.assertEqual(seen, ["GET /via-parent HTTP/1.1"])
                self.assertTrue(wait_for(lambda: "/via-parent" in squid.log_text(), 10))
            self.through([{"port": squid.port}], check)

    def test_basic_credentials_answer_the_407(self):
        with Squid("basic", {"user": "pass"}) as squid:
            def check(out, seen, p):
                self.assertEqual(status_of(out), 200, out[:300])
                self.assertEqual(len(seen), 1)
            self.through([{"port": squid.port, "user": "user", "password": "pass"}], check)

    def test_wrong_credentials_pass_the_407_on_without_its_challenge(self):
        with Squid("basic", {"user": "pass"}) as squid:
            def check(out, seen, p):
                self.assertEqual(status_of(out), 407, out[:300])
                self.assertNotIn(b"proxy-authenticate", out.lower())
                self.assertEqual(seen, [])
            self.through([{"port": squid.port, "user": "user", "password": "wrong"}], check)

    def test_ntlm_credentials_answer_the_407(self):
        with Squid("ntlm") as squid:
            def check(out, seen, p):
                self.assertEqual(status_of(out), 200, out[:300])
                self.assertEqual(len(seen), 1)
            self.through([{"port": squid.port, "user": "alice", "password": "secret", "domain": "EXAMPLE"}],
                         check)

    def test_parent_reached_through_connect(self):
        with Squid() as squid:
            def check(out, seen, p):
                self.assertEqual(status_of(out), 200, out[:300])
                self.assertEqual(seen, ["GET /via-parent HTTP/1.1"])
            self.through([{"port": squid.port, "type": "3"}], check)
            # squid logs a tunnel when it closes, which the daemon's end did.
            self.assertTrue(wait_for(lambda: "CONNECT 127.0.0.1:" in squid.log_text(), 10), squid.log_text())
            self.assertNotIn("GET http://", squid.log_text())

    def test_socks4_and_socks5(self):
        with Dante() as dante:
            for kind in ("1", "2"):
                def check(out, seen, p):
                    self.assertEqual(status_of(out), 200, (kind, out[:300]))
                    self.assertEqual(seen, ["GET /via-parent HTTP/1.1"])
                self.through([{"port": dante.port, "type": kind}], check)

    def test_unreachable_parent(self):
        def check(out, seen, p):
            self.assertEqual(status_of(out), 503, out[:300])
            self.assertTrue(p.wait_log("network: connection to proxy server failed"), p.log())
            self.assertEqual(seen, [])
        self.through([{"port": dead_port()}], check)


class SilentPeerTest(unittest.TestCase):
    def test_a_silent_server_costs_the_time_out_once(self):
        # The peer reads the request and never answers: the client gets its
        # 503 once the general rule's time-out has passed, not twice that.
        cases = [
            # (the silent peer is an HTTP parent?, time-out in seconds)
            (False, 2), (False, 4), (True, 2), (True, 4),
        ]
        with hello_origin() as origin:
            for parent, timeout in cases:
                with self.subTest(parent=parent, timeout=timeout), \
                        StandinOrigin({"*": [Stall(timeout + 20)]}) as silent:
                    forward = [{"port": silent.port, "icpport": 0}] if parent else []
                    url = origin.url("/quiet") if parent else silent.url("/quiet")
                    with Proxy(config=config(forward=forward).set("general/rule", timeout=timeout)) as p:
                        started = time.monotonic()
                        answer = p.get(url, timeout=timeout + 20)
                        elapsed = time.monotonic() - started
                    self.assertEqual(503, answer.status)
                    self.assertEqual(1, len(silent.requests))
                    self.assertGreaterEqual(elapsed, timeout - 0.5)
                    self.assertLess(elapsed, timeout + 1.5)
                    self.assertEqual([], origin.lines())


if __name__ == "__main__":
    main()
