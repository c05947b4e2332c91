"""Settings that mean what they say: a value a field cannot hold is refused
with the field's message, in the interface's forms and when a configuration
document loads, and never silently stored as something else (another number,
"nothing selected", every address, no condition).
"""
import os
import subprocess
import unittest

from config import Config
from client import request
from harness import Proxy, main
from peers import hello_origin
from test_interface import call, xml

ORDER_MESSAGE = "must be a string among these values : denyfirst,allowfirst"


def only_this_machine(order="allowfirst", clients="127.0.0.1"):
    """One allow rule for this machine, no deny rule: the order alone decides
    whether an unknown client is admitted."""
    return (Config().set("access", order=order).clear("access/allow").clear("access/deny")
            .add("access/allow", comment="this machine", clients=clients,
                 permissions="interface,proxy,connect", reachlocal=1))


def fetch_from(proxy, url, source):
    """Status of a GET through the proxy from a client address."""
    with proxy.client(source=source) as c:
        return c.ask(request(url, version="HTTP/1.0")).status


def start_refused(config_text):
    """Starts the daemon on a document and returns (exit status, what it
    wrote to stderr/stdout plus its native log): it must not start."""
    p = Proxy(config=config_text)
    try:
        p.start(wait=False)
        try:
            p.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            pass
        return p.proc.poll(), p.output() + p.log()
    finally:
        p.stop(check=False)


def section_text(proxy, name):
    text = xml(proxy)
    return text[text.index("<%s>" % name):text.index("</%s>" % name)]


class SelectValues(unittest.TestCase):
    def test_form_takes_any_case_and_refuses_other_words(self):
        with hello_origin() as origin, Proxy(config=only_this_machine()) as p:
            page = call(p, "/config", form={"section": "access", "action": "global", "F0": "ALLOWFIRST",
                                            "F1": "false"}).body
            self.assertNotIn(ORDER_MESSAGE, page)
            self.assertIn("<order>ALLOWFIRST</order>", section_text(p, "access"))
            dialog = call(p, "/config?section=access").body
            self.assertRegex(dialog, r'value="allowfirst"[^>]*checked')
            self.assertEqual(fetch_from(p, origin.url("/"), "127.0.0.3"), 403)

            page = call(p, "/config", form={"section": "access", "action": "global", "F0": "allowlast",
                                            "F1": "false"}).body
            self.assertIn(ORDER_MESSAGE, page)
            self.assertIn("<order>ALLOWFIRST</order>", section_text(p, "access"))

            # What "Save settings" writes keeps the proxy closed after a restart.
            saved = os.path.join(p.dir, "saved.xml")
            self.assertIn("File saved", call(p, "/save", form={"filename": saved}).body)
            with open(saved) as f:
                text = f.read()
        self.assertIn("<order>ALLOWFIRST</order>", text)
        with hello_origin() as origin, Proxy(config=text) as p:
            self.assertEqual(fetch_from(p, origin.url("/"), "127.0.0.3"), 403)
            self.assertEqual(fetch_from(p, origin.url("/"), "127.0.0.1"), 200)

    def test_document_takes_any_case(self):
        for spelling in ("ALLOWFIRST", "allowFirst"):
            with self.subTest(spelling=spelling), hello_origin() as origin, \
                    Proxy(config=only_this_machine(order=spelling)) as p:
                self.assertEqual(fetch_from(p, origin.url("/"), "127.0.0.3"), 403)
                self.assertRegex(call(p, "/config?section=access").body, r'value="allowfirst"[^>]*checked')

    def test_document_with_no_choice_does_not_start(self):
        for word in ("allowlast", ""):
            with self.subTest(word=word):
                status, said = start_refused(only_this_machine(order=word).text())
                self.assertNotEqual(status, None, "the daemon started on order %r" % word)
                self.assertNotEqual(status, 0)
                self.assertIn("section access", said)
                self.assertIn("order " + ORDER_MESSAGE, said)

    def test_many_values_refuse_unknown_words(self):
        conf = only_this_machine()
        conf.set("access/allow", permissions="Interface,PROXY,nosuch")
        status, said = start_refused(conf.text())
        self.assertNotEqual(status, None)
        self.assertIn("permissions must be a list of strings among these values", said)
        conf.set("access/allow", permissions="Interface,PROXY,Connect")
        with hello_origin() as origin, Proxy(config=conf) as p:
            self.assertEqual(fetch_from(p, origin.url("/"), "127.0.0.1"), 200)
            self.assertEqual(call(p, "/stats").status, 200)  # "Interface" names the interface permission


ADDRESS_MESSAGE = "must be an IP range list (see manual)"


class AddressLists(unittest.TestCase):
    def test_empty_element_is_refused(self):
        for text in ("127.0.0.7,,127.0.0.8", ",127.0.0.7", "127.0.0.7,,"):
            with self.subTest(clients=text):
                status, said = start_refused(only_this_machine(clients=text).text())
                self.assertNotEqual(status, None, "the daemon started with clients %r" % text)
                self.assertIn("clients " + ADDRESS_MESSAGE, said)

    def test_form_refuses_empty_element(self):
        with hello_origin() as origin, Proxy(config=only_this_machine(clients="127.0.0.1")) as p:
            form = {"section": "access", "subsection": "allow", "action": "add", "F0": "true",
                    "F1": "typo", "F5": "127.0.0.7,,127.0.0.8", "F6": "rule", "F9_proxy": "on"}
            page = call(p, "/config", form=form).body
            self.assertIn(ADDRESS_MESSAGE, page)
            self.assertNotIn("typo", section_text(p, "access"))
            self.assertEqual(fetch_from(p, origin.url("/"), "127.0.0.3"), 403)

    def test_whole_empty_list_still_means_everyone(self):
        with hello_origin() as origin, Proxy(config=only_this_machine(clients="")) as p:
            self.assertEqual(fetch_from(p, origin.url("/"), "127.0.0.3"), 200)


# (where, field, text): values that do not fit their field.
OUT_OF_RANGE = [
    ("cache", "maxsize", "4g"),                # 32-bit file size: would be 0
    ("cache", "maxsize", "-1"),
    ("general/rule", "timeout", "99999999999"),  # int
    ("general/rule", "timeout", "-99999999999"),
    ("general/rule", "maxdbuffer", "5G"),
]


class Numbers(unittest.TestCase):
    def test_out_of_range_values_are_refused_at_load(self):
        cases = list(OUT_OF_RANGE)
        cases += [("cache", "cleaninterval", "-1"), ("cache", "cleaninterval", "4294967296")]
        for where, field, text in cases:
            section, _, entry = where.partition("/")
            with self.subTest(where=where, field=field, text=text):
                conf = Config()
                conf.set(where, **{field: text})
                status, said = start_refused(conf.text())
                self.assertNotEqual(status, None, "the daemon started with %s %s=%s" % (where, field, text))
                self.assertIn("%s must be" % field, said)
                self.assertIn("given value %s" % text, said)

    def test_limit_maximum_and_quota_refused_in_forms(self):
        cases = [({"F12": "5", "F10": "2500"}, True), ({"F12": "-5"}, False), ({"F10": "5G"}, False),
                 ({"F12": "4294967296"}, False)]
        with Proxy() as p:
            for n, (fields, accepted) in enumerate(cases):
                form = {"section": "limits", "subsection": "limit", "action": "add", "F0": "true",
                        "F1": "rule%d" % n, "F3": "0", "F10": "0", "F11": "0", "F12": "0", "F13": "0"}
                form.update(fields)
                page = call(p, "/config", form=form).body
                with self.subTest(fields=fields):
                    self.assertEqual(" must be " not in page, accepted, page[-3000:])
                    self.assertEqual("rule%d" % n in xml(p), accepted)

    def test_large_sizes_still_fit_where_the_field_is_64_bits(self):
        conf = Config()
        if conf.root.find("cache/store") is None:
            conf.add("cache/store")
        conf.set("cache/store", maxsize="5G")
        with Proxy(config=conf) as p:
            self.assertIn("<maxsize>5G</maxsize>", section_text(p, "cache"))


class Patterns(unittest.TestCase):
    def test_profile_pattern_that_does_not_compile_is_refused(self):
        conf = Config().add("profiles/profile", comment="broken", host="(", add="everyone")
        status, said = start_refused(conf.text())
        self.assertNotEqual(status, None, "the daemon started with a broken profile pattern")
        self.assertIn("host must be a valid regular expression", said)

    def test_other_sections_refuse_broken_patterns(self):
        cases = [
            Config().set("general/rule", encodemime="(["),
            Config().set("access/allow", index=1, mode="system", user="(bad"),
        ]
        for conf in cases:
            with self.subTest(conf=conf.text()[:0]):
                status, said = start_refused(conf.text())
                self.assertNotEqual(status, None)
                self.assertIn("must be a valid regular expression", said)

    def test_form_refuses_broken_profile_pattern(self):
        with hello_origin() as origin, Proxy() as p:
            form = {"section": "profiles", "subsection": "profile", "action": "add", "F0": "true",
                    "F1": "broken", "F5": "(", "F19": "everyone"}
            page = call(p, "/config", form=form).body
            self.assertIn("must be a valid regular expression", page)
            self.assertNotIn("broken", section_text(p, "profiles") if "<profiles>" in xml(p) else "")


class EarlierDocuments(unittest.TestCase):
    def test_fields_a_document_lacks_take_their_defaults(self):
        # A configuration saved before these fields existed: the daemon
        # starts, every missing field takes the definition's default, and
        # the next save writes them.
        conf = (only_this_machine()
                .drop("access", "order", "ntlm")
                .drop("access/allow", "enabled", "logprofiles", "mode", "bypass")
                .drop("general/rule", "compressout", "via", "cportrange"))
        with hello_origin() as origin, Proxy(config=conf) as p:
            self.assertEqual(fetch_from(p, origin.url("/"), "127.0.0.1"), 200)
            # no order: allow first, so a client no rule names is refused
            self.assertEqual(fetch_from(p, origin.url("/"), "127.0.0.3"), 403)
            access, general = section_text(p, "access"), section_text(p, "general")
            self.assertIn("<order>allowfirst</order>", access)
            self.assertIn("<ntlm>false</ntlm>", access)
            for text, (section, entry, names) in ((access, ("access", "allow", ("enabled", "logprofiles", "mode",
                                                                                 "bypass"))),
                                                  (general, ("general", "rule", ("compressout", "via",
                                                                                  "cportrange")))):
                defaults = {name: default for name, default, _ in conf.template(section, entry)}
                for name in names:
                    self.assertIn("<%s>%s</%s>" % (name, defaults[name], name), text)

    def test_a_present_element_must_still_hold_a_value(self):
        status, said = start_refused(only_this_machine().set("access", ntlm="").text())
        self.assertNotEqual(status, None)
        self.assertNotEqual(status, 0)
        self.assertIn("ntlm must be true or false", said)


if __name__ == "__main__":
    main()
