"""The Debian package: built with cpack from the build tree into a temporary
directory, unpacked with dpkg-deb, its layout, maintainer scripts, units and
manual page checked, installed and upgraded with dpkg into a root of its
own, and the daemon started from the unpacked tree the way korvantel.service
starts it (under the unit's restrictions where the sandbox can run), with its
files in a temporary directory. Runs only where KORVANTEL_BUILD_DIR names a
plain build tree.

KORVANTEL_PREVIOUS_DEB may name the package of an earlier release (built
with scripts/package.sh from its sources) for the upgrade test; without it,
the test makes one of that release's layout from this package."""
import base64
import glob
import grp
import gzip
import os
import pwd
import re
import shlex
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest
import urllib.parse

import sandbox
from client import request
from config import Config
from harness import (SECTION_XML, Proxy, free_port, free_privileged_port, main, pid_alive, private_config,
                     wait_for)
from origin import StandinOrigin, response
from sandbox import unit_setting
from scanner_standins import SIGNATURE, ClamStreamStandin

BUILD = os.environ.get("KORVANTEL_BUILD_DIR")
PREVIOUS_DEB = os.environ.get("KORVANTEL_PREVIOUS_DEB")
ROOT_USER = os.geteuid() == 0
# The daemon's user and group in the test; the package's do not exist here.
RUN_USER, RUN_GROUP = "nobody", "nogroup"
# The one configuration file dpkg keeps; the administrator's files are made
# by the postinst from the shipped defaults.
CONFFILES = ["/etc/pam.d/korvantel"]
SHIPPED = {"/etc/korvantel/korvantel.xml": "/usr/share/korvantel/korvantel.xml",
           "/etc/default/korvantel": "/usr/share/korvantel/default"}
UNITS = ["korvantel.service", "korvantel-logrotate.service"]
STAMPED = re.compile(r"^\d{14}-(native|access|extended)\.log$")


def sh(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=300, **kw)


def text(path):
    with open(path) as f:
        return f.read()


def basic_proxy(user, password):
    return "Proxy-Authorization: Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


def accounts(root):
    """The account files of a fresh system under root."""
    os.makedirs(os.path.join(root, "etc"), exist_ok=True)
    for name, lines in (("passwd", "root:x:0:0:root:/root:/bin/bash\n"),
                        ("group", "root:x:0:\nshadow:x:42:\n"),
                        ("shadow", "root:*:19000:0:99999:7:::\n"), ("gshadow", "root:*::\nshadow:*::\n")):
        with open(os.path.join(root, "etc", name), "w") as f:
            f.write(lines)


@unittest.skipUnless(BUILD, "the package is built and checked from the plain build tree only")
class PackageTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="korvantel-package-")
        out = os.path.join(cls.tmp, "out")
        p = sh(["cpack", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-G", "DEB", "-B", out],
               cwd=cls.tmp)
        debs = glob.glob(os.path.join(out, "*.deb"))
        if p.returncode != 0 or len(debs) != 1:
            shutil.rmtree(cls.tmp, ignore_errors=True)
            raise AssertionError("cpack failed:\n%s\n%s" % (p.stdout[-3000:], p.stderr[-3000:]))
        cls.deb = debs[0]
        cls.root = os.path.join(cls.tmp, "root")
        for args in (["-x", cls.deb, cls.root], ["-e", cls.deb, os.path.join(cls.root, "DEBIAN")]):
            p = sh(["dpkg-deb"] + args)
            if p.returncode != 0:
                raise AssertionError("dpkg-deb %s: %s" % (args[0], p.stderr))
        cls.control = {}
        with open(os.path.join(cls.root, "DEBIAN", "control")) as f:
            for line in f:
                if line[:1] not in " \t" and ":" in line:
                    key, value = line.split(":", 1)
                    cls.control[key] = value.strip()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def path(self, installed):
        return os.path.join(self.root, installed.lstrip("/"))

    def read(self, installed):
        with open(self.path(installed)) as f:
            return f.read()

    # the package itself ---------------------------------------------------

    def test_layout_and_control(self):
        version = self.control["Version"]
        self.assertEqual(os.path.basename(self.deb), "korvantel_%s_amd64.deb" % version)
        self.assertEqual(self.control["Package"], "korvantel")
        self.assertEqual(self.control["Architecture"], "amd64")
        # dependencies from the libraries the daemon links
        for library in ("libc6", "libssl3", "libtinyxml", "libldap", "libpam0g"):
            self.assertIn(library, self.control["Depends"])
        # -v names the same version
        p = sh([self.path("/usr/sbin/korvantel"), "-v"])
        self.assertTrue(p.stdout.startswith("korvantel-%s - VERSION - " % version), p.stdout)

        executables = ["/usr/sbin/korvantel", "/usr/lib/korvantel/korvantel-logclean"]
        files = CONFFILES + list(SHIPPED.values()) + [
            "/usr/share/korvantel/section.xml", "/lib/systemd/system/korvantel.service",
            "/lib/systemd/system/korvantel-logrotate.service", "/lib/systemd/system/korvantel-logrotate.timer",
            "/usr/share/doc/korvantel/copyright", "/usr/share/doc/korvantel/changelog.gz",
            "/usr/share/man/man8/korvantel.8.gz", "/usr/share/lintian/overrides/korvantel"]
        for name in executables + files:
            mode = os.lstat(self.path(name)).st_mode
            self.assertTrue(stat.S_ISREG(mode), name)
            self.assertEqual(bool(mode & 0o111), name in executables, name)
        self.assertTrue(os.path.isdir(self.path("/usr/lib/korvantel/modules")))
        # logs, cache and run-time files are the postinst's and the daemon's;
        # of /etc the package holds its one configuration file
        for name in ("var", "run", "opt", "usr/local"):
            self.assertFalse(os.path.exists(self.path(name)), name)
        in_etc = [os.path.join(d, f)[len(self.root):] for d, _, names in os.walk(self.path("/etc")) for f in names]
        self.assertEqual(in_etc, CONFFILES)
        with open(self.path("/DEBIAN/conffiles")) as f:
            self.assertEqual(sorted(f.read().split()), sorted(CONFFILES))
        with gzip.open(self.path("/usr/share/doc/korvantel/changelog.gz"), "rt") as f:
            self.assertTrue(f.readline().startswith("korvantel (%s) " % version))

        # the installed configuration keeps its cache in /var, the
        # checkout's stays as it is
        config = self.read("/usr/share/korvantel/korvantel.xml")
        self.assertIn("<path>/var/cache/korvantel</path>", config)
        self.assertEqual(self.read("/usr/share/korvantel/section.xml"),
                         text(os.path.join(os.environ["KORVANTEL_SOURCE_DIR"], "conf", "section.xml")))
        defaults = self.read("/usr/share/korvantel/default")
        self.assertIn("KORVANTEL_LOG_DAYS=14", defaults)
        self.assertIn("KORVANTEL_LISTEN=127.0.0.1:8080", defaults)
        # the PAM service of -x's default name, on the system's stacks
        self.assertEqual([line for line in self.read("/etc/pam.d/korvantel").splitlines()
                          if line and not line.startswith("#")], ["@include common-auth", "@include common-account"])

    def manual(self):
        with gzip.open(self.path("/usr/share/man/man8/korvantel.8.gz"), "rt") as f:
            return f.read()

    def test_manual_page(self):
        page = self.manual()
        self.assertTrue(page.startswith(".TH KORVANTEL 8 "), page[:80])
        # every option of the help, and nothing the daemon does not take
        p = sh([self.path("/usr/sbin/korvantel"), "-h"])
        options = set(re.findall(r"^ -([a-zA-Z]) ", p.stderr, re.M)) | {"r"}
        self.assertGreater(len(options), 25)
        documented = set(re.findall(r"^\.(?:B|BI|BR) \\-([a-zA-Z])\b", page, re.M))
        self.assertEqual(documented, options)
        for part in ("OPTIONS", "OPENING THE PROXY TO A LAN", "PAM", "THE SERVICE", "FILES", "SIGNALS",
                     "EXIT STATUS", "EXAMPLES"):
            self.assertIn("\n.SH %s\n" % part, page)
        for signal_name in ("SIGTERM", "SIGHUP", "SIGUSR1", "SIGUSR2", "SIGSEGV"):
            self.assertIn(signal_name, page)
        # the paths of this package
        for path in ("/usr/share/korvantel/section.xml", "/etc/korvantel/korvantel.xml", "/var/log/korvantel/",
                     "/usr/lib/korvantel/modules/"):
            self.assertIn(path, page)
        if not shutil.which("man"):
            self.skipTest("man is not installed")
        rendered = sh(["man", "--warnings", "-E", "UTF-8", "-l", self.path("/usr/share/man/man8/korvantel.8.gz")],
                      env=dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="0"))
        self.assertEqual((rendered.returncode, rendered.stderr), (0, ""))
        self.assertIn("korvantel - content-filtering caching proxy daemon", rendered.stdout)

    def test_readme_and_manual_agree(self):
        readme = text(os.path.join(os.environ["KORVANTEL_SOURCE_DIR"], "README.md"))
        page = re.sub(r"\\-", "-", self.manual())
        page = re.sub(r"\s+", " ", re.sub(r"^\.[A-Z]+ ?", "", page, flags=re.M))
        readme = re.sub(r"\s+", " ", readme)
        for fact in ("KORVANTEL_LISTEN=0.0.0.0:3128", "192.168.1.0-192.168.1.255", "systemctl restart korvantel",
                     "gpasswd -d korvantel shadow", "/etc/pam.d/korvantel", "pam_sss", "CAP_NET_BIND_SERVICE",
                     "/usr/share/korvantel", "KORVANTEL_OPTIONS=\"-d 58720256\""):
            with self.subTest(fact=fact):
                self.assertIn(fact, readme)
                self.assertIn(fact, page)
        self.assertIn("korvantel(8)", readme)

    def test_units(self):
        unit = self.read("/lib/systemd/system/korvantel.service")
        start = unit_setting(unit, "ExecStart")
        self.assertEqual(len(start), 1)
        args = shlex.split(start[0])
        self.assertEqual(args[0], "/usr/sbin/korvantel")
        self.assertIn("-f", args)
        for option, value in (("-c", "/etc/korvantel/korvantel.xml"), ("-s", "/usr/share/korvantel/section.xml"),
                              ("-l", "/var/log/korvantel/native.log"), ("-a", "/var/log/korvantel/access.log"),
                              ("-e", "/var/log/korvantel/extended.log"), ("-m", "/usr/lib/korvantel/modules"),
                              ("-u", "korvantel"), ("-g", "korvantel"), ("-L", "${KORVANTEL_LISTEN}")):
            self.assertIn(option, args)
            self.assertEqual(args[args.index(option) + 1], value, option)
        for key, value in (("Type", "simple"), ("Restart", "on-failure"), ("ProtectSystem", "strict"),
                           ("ProtectHome", "yes"), ("PrivateTmp", "yes"), ("NoNewPrivileges", "yes"),
                           ("EnvironmentFile", "-/etc/default/korvantel"), ("MemoryDenyWriteExecute", "yes"),
                           ("SystemCallFilter", "@system-service"), ("PrivateDevices", "yes"),
                           ("RestrictAddressFamilies", "AF_UNIX AF_INET AF_INET6 AF_NETLINK"), ("UMask", "0027"),
                           ("CapabilityBoundingSet", "CAP_SETUID CAP_SETGID CAP_NET_BIND_SERVICE")):
            self.assertEqual(unit_setting(unit, key), [value], key)
        # root before the drop, so no ambient capabilities: the daemon keeps
        # the binding one itself
        self.assertEqual(unit_setting(unit, "AmbientCapabilities"), [])
        self.assertEqual(sorted(unit_setting(unit, "ReadWritePaths")[0].split()),
                         ["/etc/korvantel", "/var/cache/korvantel", "/var/log/korvantel"])
        # SIGHUP does not reload, and in the foreground there is no PID file
        self.assertEqual(unit_setting(unit, "ExecReload"), [])
        self.assertEqual(unit_setting(unit, "PIDFile"), [])
        self.assertEqual(unit_setting(unit, "WantedBy"), ["multi-user.target"])

        rotate = self.read("/lib/systemd/system/korvantel-logrotate.service")
        # signalling the daemon asks the service manager, as root; the
        # clean-up runs as the logs' owner
        self.assertEqual(unit_setting(rotate, "ExecStart"), [
            "-+/bin/systemctl kill --kill-whom=main --signal=SIGUSR1 korvantel.service",
            "/usr/lib/korvantel/korvantel-logclean"])
        for key, value in (("User", "korvantel"), ("ReadWritePaths", "/var/log/korvantel"),
                           ("PrivateNetwork", "yes"), ("CapabilityBoundingSet", "")):
            self.assertEqual(unit_setting(rotate, key), [value], key)
        timer = self.read("/lib/systemd/system/korvantel-logrotate.timer")
        self.assertEqual(unit_setting(timer, "OnCalendar"), ["daily"])

    def test_units_exposure(self):
        analyze = shutil.which("systemd-analyze")
        if not analyze:
            self.skipTest("systemd-analyze is not installed")
        for name in UNITS:
            with self.subTest(unit=name):
                p = sh([analyze, "security", "--offline=yes", "--no-pager", self.path("/lib/systemd/system/" + name)])
                found = re.search(r"Overall exposure level for %s: (\d+\.\d)" % re.escape(name), p.stdout)
                self.assertTrue(found, p.stdout[-2000:] + p.stderr)
                self.assertLessEqual(float(found.group(1)), 4.0, p.stdout)

    def test_systemd_analyze_verify(self):
        analyze = shutil.which("systemd-analyze")
        if not analyze:
            self.skipTest("systemd-analyze is not installed")
        # The unpacked tree as root, with the system's units beside ours.
        units = self.path("/lib/systemd/system")
        for name in os.listdir("/lib/systemd/system"):
            source, target = os.path.join("/lib/systemd/system", name), os.path.join(units, name)
            if not os.path.lexists(target) and not os.path.isdir(source):
                shutil.copy(source, target, follow_symlinks=False)
        names = ["korvantel.service", "korvantel-logrotate.service", "korvantel-logrotate.timer"]
        # the manual page the units name, from the package
        p = sh([analyze, "verify", "--root=" + self.root] + ["/lib/systemd/system/" + n for n in names],
               env=dict(os.environ, MANPATH=self.path("/usr/share/man")))
        complaints = [line for line in (p.stdout + p.stderr).splitlines() if "korvantel" in line]
        self.assertEqual((p.returncode, complaints), (0, []), p.stdout + p.stderr)

    def test_lintian(self):
        lintian = shutil.which("lintian")
        if not lintian:
            self.skipTest("lintian is not installed")
        p = sh([lintian, "--fail-on", "warning", "--display-info", "--tag-display-limit", "0", self.deb])
        complaints = [line for line in p.stdout.splitlines() if line.startswith(("E:", "W:"))]
        self.assertEqual((p.returncode, complaints), (0, []), p.stdout + p.stderr)
        # built with the hardening flags: no hardening tag at any level
        self.assertNotIn("hardening", p.stdout)
        self.assertNotIn("no-manual-page", p.stdout)

    # maintainer scripts ----------------------------------------------------

    def test_maintainer_scripts(self):
        scripts = {name: self.path("/DEBIAN/" + name) for name in ("postinst", "prerm", "postrm")}
        for name, script in scripts.items():
            self.assertEqual(os.stat(script).st_mode & 0o777, 0o755, name)
            self.assertEqual(sh(["sh", "-n", script]).returncode, 0, name)
        if not ROOT_USER:
            self.skipTest("running the maintainer scripts needs root")
        # A root of its own, with the accounts of a fresh system, the
        # packaged files, and the scripts run as dpkg --root runs them.
        root = os.path.join(self.tmp, "scriptroot")
        shutil.copytree(self.root, root, symlinks=True, ignore=shutil.ignore_patterns("DEBIAN"))
        accounts(root)
        env = dict(os.environ, DPKG_ROOT=root, DPKG_MAINTSCRIPT_PACKAGE="korvantel")
        real_passwd = text("/etc/passwd")

        def run(name, *args):
            p = sh([scripts[name]] + list(args), env=dict(env, DPKG_MAINTSCRIPT_NAME=name))
            self.assertEqual(p.returncode, 0, "%s %s: %s%s" % (name, args, p.stdout, p.stderr))

        def account(table, name="korvantel"):
            with open(os.path.join(root, "etc", table)) as f:
                return [line.rstrip("\n").split(":") for line in f if line.startswith(name + ":")]

        def owner(installed):
            st = os.stat(os.path.join(root, installed.lstrip("/")))
            return st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)

        run("postinst", "configure")
        # the administrator's files, from the shipped defaults
        for installed, shipped in SHIPPED.items():
            self.assertEqual(text(os.path.join(root, installed[1:])), self.read(shipped), installed)
        self.assertEqual(owner("/etc/default/korvantel"), (0, 0, 0o644))
        # PAM logins of local users: the daemon's user reads the hashes
        self.assertEqual(account("group", "shadow")[0][3], "korvantel")
        # an upgrade runs it again: the same user, nothing doubled, and a
        # membership taken away stays away; the administrator's files stay
        with open(os.path.join(root, "etc/group")) as f:
            groups = f.read().replace("shadow:x:42:korvantel", "shadow:x:42:")
        with open(os.path.join(root, "etc/group"), "w") as f:
            f.write(groups)
        for installed in SHIPPED:
            with open(os.path.join(root, installed[1:]), "a") as f:
                f.write("<!-- the administrator's -->\n")
        run("postinst", "configure", "2.1")
        self.assertEqual(account("group", "shadow")[0][3], "")
        for installed in SHIPPED:
            self.assertTrue(text(os.path.join(root, installed[1:])).endswith("<!-- the administrator's -->\n"))
        users, groups = account("passwd"), account("group")
        self.assertEqual((len(users), len(groups)), (1, 1))
        uid, gid = int(users[0][2]), int(groups[0][2])
        self.assertEqual(int(users[0][3]), gid)
        self.assertTrue(0 < uid < 1000, uid)
        self.assertEqual(users[0][6].strip(), "/usr/sbin/nologin")
        self.assertEqual(owner("/var/log/korvantel"), (uid, gid, 0o750))
        self.assertEqual(owner("/var/cache/korvantel"), (uid, gid, 0o750))
        self.assertEqual(owner("/etc/korvantel"), (0, gid, 0o1770))
        self.assertEqual(owner("/etc/korvantel/korvantel.xml"), (uid, gid, 0o640))
        self.assertEqual(text("/etc/passwd"), real_passwd)

        run("prerm", "remove")
        # dpkg removes the conffiles before the purge; the daemon's own
        # files stay for the postrm
        for name in CONFFILES:
            os.unlink(os.path.join(root, name.lstrip("/")))
        for name in ("korvantel.key", "korvantel.xml.Ab12Cd", "section.xml.dpkg-bak"):
            open(os.path.join(root, "etc/korvantel", name), "w").close()
        open(os.path.join(root, "var/log/korvantel/native.log"), "w").close()
        run("postrm", "remove")
        self.assertTrue(os.path.isdir(os.path.join(root, "var/log/korvantel")))
        self.assertTrue(os.path.isfile(os.path.join(root, "etc/default/korvantel")))
        run("postrm", "purge")
        for name in ("var/log/korvantel", "var/cache/korvantel", "etc/korvantel", "etc/default/korvantel"):
            self.assertFalse(os.path.exists(os.path.join(root, name)), name)
        self.assertTrue(os.path.isfile(os.path.join(root, "usr/sbin/korvantel")))

    @unittest.skipUnless(ROOT_USER and shutil.which("unshare") and not os.path.isdir("/run/systemd/system"),
                         "needs root, unshare, and a machine where no systemd runs")
    def test_remove_stops_a_hand_started_daemon_without_systemd(self):
        # In a mount namespace of its own, /usr/sbin also shows the packaged
        # daemon (an overlay whose writable layer is this test's), as on a
        # machine where the package is installed; the daemon is started by
        # hand, and the prerm of a removal must stop it.
        d = tempfile.mkdtemp(dir=self.tmp)
        conf = os.path.join(d, "conf")
        os.mkdir(conf)
        config = private_config(conf)
        port = free_port()
        pidfile = os.path.join(d, "k.pid")
        daemon = ["/usr/sbin/korvantel", "-c", config, "-s", SECTION_XML, "-L", "127.0.0.1:%d" % port,
                  "-p", pidfile, "-l", os.path.join(d, "native.log"), "-a", os.path.join(d, "access.log"),
                  "-e", os.path.join(d, "extended.log"), "-m", os.path.join(d, "m"), "-y", d]
        layers = os.path.join(d, "layers")
        os.mkdir(layers)
        script = "\n".join([
            "set -e",
            "mount -t tmpfs tmpfs %s" % shlex.quote(layers),
            "mkdir %s/upper %s/work" % (layers, layers),
            "cp %s %s/upper/korvantel" % (shlex.quote(self.path("/usr/sbin/korvantel")), layers),
            "mount -t overlay overlay -o lowerdir=/usr/sbin,upperdir=%s/upper,workdir=%s/work /usr/sbin"
            % (layers, layers),
            " ".join(shlex.quote(a) for a in daemon),
            "kill -0 $(cat %s)" % shlex.quote(pidfile),
            "echo pid=$(cat %s)" % shlex.quote(pidfile),
            "%s remove" % shlex.quote(self.path("/DEBIAN/prerm")),
        ])
        p = sh(["unshare", "-m", "sh", "-c", script])
        # (a stopped daemon removes its PID file: the script names the pid)
        found = re.search(r"^pid=(\d+)$", p.stdout, re.M)
        pid = int(found.group(1)) if found else 0
        self.addCleanup(lambda: pid and pid_alive(pid) and os.kill(pid, signal.SIGKILL))
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertTrue(pid)
        self.assertTrue(wait_for(lambda: not pid_alive(pid), 20), "the daemon still runs")

    # installing and upgrading with dpkg --------------------------------------

    def dpkg_root(self):
        """An empty system for dpkg --root: accounts and a package database."""
        root = tempfile.mkdtemp(dir=self.tmp)
        accounts(root)
        admin = os.path.join(root, "var/lib/dpkg")
        for sub in ("info", "updates", "triggers"):
            os.makedirs(os.path.join(admin, sub))
        open(os.path.join(admin, "status"), "w").close()
        return root

    def dpkg(self, root, *args):
        """dpkg on that root with no terminal to ask at: a prompt fails."""
        p = sh(["dpkg", "--root=" + root, "--force-script-chrootless", "--force-depends", "--force-unsafe-io"]
               + list(args), stdin=subprocess.DEVNULL, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        self.assertEqual(p.returncode, 0, "dpkg %s:\n%s%s" % (" ".join(args), p.stdout, p.stderr))
        self.assertNotIn("Configuration file '", p.stdout + p.stderr)
        return p.stdout + p.stderr

    def repack(self, name, version, change):
        """A package made from this one's tree: change(tree) alters it."""
        tree = os.path.join(self.tmp, name)
        shutil.copytree(self.root, tree, symlinks=True)
        os.remove(os.path.join(tree, "DEBIAN/md5sums"))
        with open(os.path.join(tree, "DEBIAN/control")) as f:
            control = re.sub(r"(?m)^Version: .*$", "Version: " + version, f.read())
        with open(os.path.join(tree, "DEBIAN/control"), "w") as f:
            f.write(control)
        change(tree)
        deb = os.path.join(self.tmp, "korvantel_%s_amd64.deb" % version)
        p = sh(["dpkg-deb", "--root-owner-group", "-Zgzip", "-z1", "-b", tree, deb])
        self.assertEqual(p.returncode, 0, p.stderr)
        shutil.rmtree(tree)
        return deb

    def previous_release(self):
        """A package of release 2.0: its configuration, section definitions
        and service settings are configuration files in /etc, and its
        configuration has no trusted forwarders and its access rules no
        "logprofiles" yet."""
        if PREVIOUS_DEB:
            return PREVIOUS_DEB

        def layout(tree):
            etc = os.path.join(tree, "etc")
            os.makedirs(os.path.join(etc, "korvantel"))
            os.makedirs(os.path.join(etc, "default"))
            share = os.path.join(tree, "usr/share/korvantel")
            config = Config(os.path.join(share, "korvantel.xml")).drop("access", "forwarders")
            for index in range(len(config.root.findall("access/allow"))):
                config.drop("access/allow", "logprofiles", index=index)
            config.write(os.path.join(etc, "korvantel/korvantel.xml"))
            os.rename(os.path.join(share, "section.xml"), os.path.join(etc, "korvantel/section.xml"))
            os.rename(os.path.join(share, "default"), os.path.join(etc, "default/korvantel"))
            shutil.rmtree(share)
            shutil.rmtree(os.path.join(etc, "pam.d"))
            with open(os.path.join(tree, "DEBIAN/conffiles"), "w") as f:
                f.write("/etc/korvantel/korvantel.xml\n/etc/korvantel/section.xml\n/etc/default/korvantel\n")
        return self.repack("previous", "2.0", layout)

    @unittest.skipUnless(ROOT_USER and shutil.which("dpkg"), "installing with dpkg --root needs root")
    def test_upgrades_never_prompt_and_keep_the_administrators_files(self):
        root = self.dpkg_root()
        self.dpkg(root, "-i", self.previous_release())
        # The administrator opens the proxy to the office and saves (a 2.0
        # configuration's catch-all deny rule goes, as the README says).
        # The origin below is on this machine, which a LAN's servers are not.
        config_path = os.path.join(root, "etc/korvantel/korvantel.xml")
        (Config(config_path).clear("access/deny")
         .add("access/allow", comment="Office", clients="127.0.0.30-127.0.0.39", permissions="proxy,connect",
              reachlocal=1).write(config_path))
        default_path = os.path.join(root, "etc/default/korvantel")
        with open(default_path) as f:
            settings = f.read().replace("KORVANTEL_LISTEN=127.0.0.1:8080", "KORVANTEL_LISTEN=0.0.0.0:3128")
        with open(default_path, "w") as f:
            f.write(settings)
        mine = {path: text(path) for path in (config_path, default_path)}

        out = self.dpkg(root, "-i", self.deb)
        self.assertEqual({path: text(path) for path in mine}, mine, out)
        # the old definitions go; the new ones and the PAM service come
        self.assertFalse(os.path.exists(os.path.join(root, "etc/korvantel/section.xml")))
        self.assertTrue(os.path.isfile(os.path.join(root, "usr/share/korvantel/section.xml")))
        self.assertTrue(os.path.isfile(os.path.join(root, "etc/pam.d/korvantel")))
        query = sh(["dpkg-query", "--root=" + root, "-W", "-f=${Status}\n${Conffiles}\n", "korvantel"])
        self.assertTrue(query.stdout.startswith("install ok installed\n"), query.stdout + query.stderr)
        with open(os.path.join(root, "etc/group")) as f:
            self.assertIn("shadow:x:42:korvantel\n", f.read())

        # the daemon loads the administrator's configuration, whose missing
        # fields take their defaults, and serves the office
        with StandinOrigin({"*": response(body=b"upgraded")}) as o, \
                self.packaged_proxy(config=mine[config_path]) as p:
            with p.client(source="127.0.0.33") as c:
                r = c.ask(request(o.url("/office")))
            self.assertEqual((r.status, r.body), (200, b"upgraded"))
            self.assertIn("<forwarders></forwarders>", p.get("http://korvantel.invalid/xml").body.decode())

        # a later release with other shipped defaults: still no prompt, and
        # the administrator's files stay
        def changed_defaults(tree):
            for name in ("usr/share/korvantel/korvantel.xml", "usr/share/korvantel/default"):
                with open(os.path.join(tree, name), "a") as f:
                    f.write("\n<!-- changed by the next release -->\n" if name.endswith(".xml")
                            else "# changed by the next release\n")
        self.dpkg(root, "-i", self.repack("next", "2.2", changed_defaults))
        self.assertEqual({path: text(path) for path in mine}, mine)

        self.dpkg(root, "--purge", "korvantel")
        for name in ("etc/korvantel", "etc/default/korvantel", "etc/pam.d/korvantel", "var/log/korvantel",
                     "usr/share/korvantel"):
            self.assertFalse(os.path.exists(os.path.join(root, name)), name)

    @unittest.skipUnless(ROOT_USER and shutil.which("dpkg"), "installing with dpkg --root needs root")
    def test_first_installation_makes_the_administrators_files(self):
        root = self.dpkg_root()
        self.dpkg(root, "-i", self.deb)
        for installed, shipped in SHIPPED.items():
            self.assertEqual(text(os.path.join(root, installed[1:])), self.read(shipped), installed)
        query = sh(["dpkg-query", "--root=" + root, "-W", "-f=${Conffiles}", "korvantel"])
        self.assertEqual([line.split()[0] for line in query.stdout.splitlines() if line.strip()], CONFFILES)

    # PAM logins --------------------------------------------------------------

    def test_system_login_through_pam(self):
        # The package's PAM service and the system's pam_unix, with accounts
        # of the test's own shown over /etc in the sandbox: a local user's
        # password is checked once the daemon has dropped to its user, whom
        # the shadow group lets read the hashes. Without the membership the
        # setgid helper checks only its caller's own password, and no new
        # privileges are allowed anyway: the login fails. (pam_wrapper would
        # move the service file only: libpam still reads its @include files,
        # and pam_unix /etc/shadow, from the system.)
        if not ROOT_USER:
            self.skipTest("needs root")
        why = sandbox.available()
        if why:
            self.skipTest(why)
        if not os.path.isfile("/etc/pam.d/common-auth") or not shutil.which("openssl"):
            self.skipTest("needs the system's PAM stacks and openssl")
        d = tempfile.mkdtemp(dir=self.tmp)
        os.chmod(d, 0o755)
        taken = {entry.pw_uid for entry in pwd.getpwall()} | {entry.gr_gid for entry in grp.getgrall()}
        uid = next(n for n in range(61000, 62000) if n not in taken and n + 1 not in taken)
        shadow_gid = grp.getgrnam("shadow").gr_gid
        hashed = sh(["openssl", "passwd", "-6", "s3cret"]).stdout.strip()
        files = {
            "passwd": text("/etc/passwd") + "kvdaemon:x:%d:%d::/nonexistent:/usr/sbin/nologin\n"
                                            "kvuser:x:%d:%d::/nonexistent:/usr/sbin/nologin\n" % (uid, uid, uid + 1, uid),
            "shadow": text("/etc/shadow") + "kvuser:%s:19000:0:99999:7:::\n" % hashed,
        }
        for member in (True, False):
            lines = text("/etc/group").splitlines()
            lines = [line + ("," if line.split(":")[3] else "") + "kvdaemon" if member and line.startswith("shadow:")
                     else line for line in lines]
            files["group-%s" % member] = "\n".join(lines) + "\nkvdaemon:x:%d:\n" % uid
        for name, content in files.items():
            with open(os.path.join(d, name), "w") as f:
                f.write(content)
        os.chown(os.path.join(d, "shadow"), 0, shadow_gid)
        os.chmod(os.path.join(d, "shadow"), 0o640)
        pam_dir = os.path.join(d, "pam.d")
        shutil.copytree("/etc/pam.d", pam_dir)
        shutil.copy(self.path("/etc/pam.d/korvantel"), pam_dir)

        conf = (Config(self.path("/usr/share/korvantel/korvantel.xml")).clear("access/allow")
                .add("access/allow", comment="Local users", clients="127.0.0.1", mode="system", permissions="proxy",
                     reachlocal=1))
        for member, status in ((True, 200), (False, 407)):
            binds = [(os.path.join(d, "passwd"), "/etc/passwd"), (os.path.join(d, "group-%s" % member), "/etc/group"),
                     (os.path.join(d, "shadow"), "/etc/shadow"), (pam_dir, "/etc/pam.d")]
            with self.subTest(shadow_member=member), StandinOrigin({"*": response(body=b"logged in")}) as o:
                p = self.packaged_proxy(config=conf.text(), user=("kvdaemon", "kvdaemon", uid, uid),
                                        restricted=True, binds=binds)
                with p:
                    r = p.get(o.url("/pam"), [basic_proxy("kvuser", "s3cret")])
                    self.assertEqual(status, r.status, p.log())
                    self.assertEqual(407, p.get(o.url("/pam"), [basic_proxy("kvuser", "wrong")]).status)
                    if member:
                        self.assertTrue(p.wait_log("PAM: authentication succeeded for kvuser"), p.log())
                    else:
                        self.assertTrue(p.wait_log("PAM_AUTH_ERR"), p.log())

    # log clean-up ------------------------------------------------------------

    def test_logclean_removes_only_old_stamped_logs(self):
        logs = tempfile.mkdtemp(dir=self.tmp)
        old = time.strftime("%Y%m%d%H%M%S", time.localtime(time.time() - 20 * 86400))
        recent = time.strftime("%Y%m%d%H%M%S", time.localtime(time.time() - 10 * 86400))
        cases = [  # name, kind, kept with 14 days
            (old + "-native.log", "file", False),
            (old + "-access.log", "file", False),
            ("20000101000000-extended.log", "file", False),
            (recent + "-native.log", "file", True),
            ("native.log", "file", True),
            (old + "-native.log.gz", "file", True),
            (old + "-native.log.1", "file", False),
            (old + "-native.log.12", "file", False),
            (old + "-native.log.1x", "file", True),
            (old + "-native.log.", "file", True),
            (old[:-1] + "-native.log", "file", True),
            ("x" + old + "-native.log", "file", True),
            (old + "-.log", "file", True),
            (old + "-notes.txt", "file", True),
            ("20000101000001-link.log", "link", True),
            ("20000101000002-dir.log", "dir", True),
        ]
        outside = os.path.join(self.tmp, "outside.log")
        open(outside, "w").close()
        for name, kind, _ in cases:
            path = os.path.join(logs, name)
            if kind == "file":
                open(path, "w").close()
            elif kind == "link":
                os.symlink(outside, path)
            else:
                os.mkdir(path)
        clean = self.path("/usr/lib/korvantel/korvantel-logclean")
        p = sh([clean, logs, "14"])
        self.assertEqual(p.returncode, 0, p.stderr)
        for name, _, kept in cases:
            self.assertEqual(os.path.lexists(os.path.join(logs, name)), kept, name)
        self.assertTrue(os.path.exists(outside))
        # fewer days reach the recent one too; a bad count changes nothing
        self.assertNotEqual(sh([clean, logs, "1x"]).returncode, 0)
        self.assertTrue(os.path.exists(os.path.join(logs, recent + "-native.log")))
        self.assertEqual(sh([clean, logs, "5"]).returncode, 0)
        self.assertFalse(os.path.exists(os.path.join(logs, recent + "-native.log")))
        self.assertTrue(os.path.exists(os.path.join(logs, "native.log")))
        # no directory: nothing to do
        self.assertEqual(sh([clean, os.path.join(logs, "missing"), "14"]).returncode, 0)

    # the daemon from the package ---------------------------------------------

    def packaged_proxy(self, config=None, user=(RUN_USER, RUN_GROUP), restricted=False, binds=()):
        """A Proxy running the unpacked daemon with the unit's command line,
        the packaged configuration (or config) in its directory, which is
        also its log and cache directory, owned as the postinst leaves them.
        user: the -u and -g names, or (name, group, uid, gid) of an account
        that only binds (source, target) show. restricted: under the unit's
        restrictions (the sandbox), the directory the one writable place."""
        unit = self.read("/lib/systemd/system/korvantel.service")
        args = shlex.split(unit_setting(unit, "ExecStart")[0])
        root = self.root
        if config is None:
            config = self.read("/usr/share/korvantel/korvantel.xml")
        test = self

        class PackagedProxy(Proxy):
            def command(self):
                places = {"/etc/korvantel": self.dir, "/var/log/korvantel": self.dir}
                cmd = []
                for arg in args:
                    if arg == "$KORVANTEL_OPTIONS":
                        continue
                    arg = arg.replace("${KORVANTEL_LISTEN}", "127.0.0.1:%d" % self.port)
                    for installed, here in places.items():
                        if arg.startswith(installed + "/"):
                            arg = here + arg[len(installed):]
                    if arg.startswith(("/usr/", "/lib/")):
                        arg = os.path.join(root, arg[1:])
                    cmd.append(arg)
                if ROOT_USER:
                    cmd[cmd.index("-u") + 1], cmd[cmd.index("-g") + 1] = user[:2]
                else:
                    for option in ("-u", "-g"):
                        i = cmd.index(option)
                        del cmd[i:i + 2]
                test.command = cmd
                if restricted:
                    cmd = sandbox.command(unit, cmd, writable=[self.dir], binds=binds)
                return cmd

        p = PackagedProxy(config=config)
        self.addCleanup(shutil.rmtree, p.dir, True)
        if ROOT_USER:
            if len(user) == 4:
                uid, gid = user[2:]
            else:
                uid, gid = pwd.getpwnam(user[0]).pw_uid, grp.getgrnam(user[1]).gr_gid
            for path in (self.tmp, self.root):
                os.chmod(path, 0o755)
            os.chown(p.dir, 0, gid)
            os.chmod(p.dir, 0o1770)
            open(p.config_path, "w").close()
            os.chown(p.config_path, uid, gid)
            os.chmod(p.config_path, 0o640)
        return p

    def restrictions(self):
        """Whether the daemon runs under the unit's restrictions here."""
        why = sandbox.available()
        if why:
            print("the daemon runs without the unit's restrictions: %s" % why)
        return not why

    def test_daemon_from_package(self):
        # Where the sandbox runs, under the unit's restrictions, listening on
        # a port below 1024 as the unprivileged user; with the keyword
        # filter, whose patterns cannot be compiled to machine code there,
        # and a virus scanner on a Unix socket.
        restricted = ROOT_USER and self.restrictions()
        page = b"<html><body>packaged</body></html>"
        html = [("Content-Type", "text/html")]
        routes = {"/page.html": response(body=page, headers=html),
                  "/casino.html": response(body=b"<html>Casino night</html>", headers=html),
                  "/virus.txt": response(body=b"x " + SIGNATURE, headers=[("Content-Type", "text/plain")])}
        with StandinOrigin(routes) as o, ClamStreamStandin("clean") as clam:
            os.chmod(clam.dir, 0o755)
            os.chmod(clam.path, 0o777)
            p = self.packaged_proxy(restricted=restricted)
            if restricted:
                p.port = free_privileged_port()
            conf = (Config(self.path("/usr/share/korvantel/korvantel.xml"))
                    .set("general", tempdir=p.dir).set("keywords-filtering", enabled=True, threshold=100)
                    .add("keywords-filtering/rule", keyword="casino", score=100, mime="^text/html")
                    .set("clamav", enabled=True, address=clam.path).add("clamav/rule"))
            p.config = conf.text()
            with p:
                self.assertIn("-f", self.command)
                r = p.get(o.url("/page.html"))
                self.assertEqual((r.status, r.body), (200, page))
                self.assertTrue(p.wait_log("/page.html", "access"))
                self.assertEqual(403, p.get(o.url("/casino.html")).status)
                r = p.get(o.url("/virus.txt"), ["Connection: close"])
                self.assertIn(b"Test.Stream.Sig", r.body)
                self.assertIn(b"x " + SIGNATURE, [seen.get("data") for seen in clam.seen])
                if ROOT_USER:
                    # of root's capabilities only the binding one is left,
                    # and nothing the daemon starts inherits it
                    with open("/proc/%d/status" % p.pid) as f:
                        caps = dict(line.split(":\t") for line in f if line.startswith("Cap"))
                    bind = 1 << 10
                    self.assertEqual([int(caps[k], 16) for k in ("CapEff", "CapPrm", "CapInh", "CapAmb")],
                                     [bind, bind, 0, 0])

                # the key was made as root before the drop
                key = os.stat(os.path.join(p.dir, "korvantel.key"))
                self.assertEqual(stat.S_IMODE(key.st_mode), 0o600)
                if ROOT_USER:
                    self.assertEqual(key.st_uid, 0)
                    self.assertEqual(os.stat(p.native_log).st_uid, pwd.getpwnam(RUN_USER).pw_uid)
                    with open("/proc/%d/status" % p.pid) as f:
                        uids = [line.split()[1:] for line in f if line.startswith("Uid:")][0]
                    self.assertEqual(set(uids), {str(pwd.getpwnam(RUN_USER).pw_uid)})

                # the interface, and a save into the configuration directory
                r = p.get("http://korvantel.invalid/")
                self.assertEqual(r.status, 200)
                self.assertIn(b"Korvantel", r.body)
                before = os.stat(p.config_path)
                form = urllib.parse.urlencode({"filename": p.config_path}).encode()
                r = p.get("http://korvantel.invalid/save", method="POST", body=form,
                          headers=["Content-Type: application/x-www-form-urlencoded",
                                   "Referer: http://korvantel.invalid/save"])
                self.assertIn(b"File saved", r.body)
                after = os.stat(p.config_path)
                self.assertNotEqual(after.st_ino, before.st_ino)
                self.assertEqual((after.st_uid, stat.S_IMODE(after.st_mode)),
                                 (before.st_uid, stat.S_IMODE(before.st_mode)))
                self.assertEqual(glob.glob(p.config_path + ".*"), [])

                # SIGUSR1 renames the logs with a stamp at their next line
                os.kill(p.pid, signal.SIGUSR1)

                def native_logs():
                    found = ""
                    for name in sorted(n for n in os.listdir(p.dir) if n.endswith("native.log")):
                        try:
                            found += text(os.path.join(p.dir, name))
                        except FileNotFoundError:  # renamed meanwhile
                            pass
                    return found
                # the line goes into the old file, which a later line may rename
                self.assertTrue(wait_for(lambda: "Recieved Signal for Log Rotation" in native_logs()))
                r = p.get(o.url("/page.html"))
                self.assertEqual(r.status, 200)
                stamped = lambda: sorted(m.group(1) for m in map(STAMPED.match, os.listdir(p.dir)) if m)
                self.assertEqual(wait_for(lambda: stamped() == ["access", "extended", "native"], 10) and stamped(),
                                 ["access", "extended", "native"])
                self.assertTrue(p.wait_log("/page.html", "access"))
                # a clean-up keeps what was rotated today
                clean = self.path("/usr/lib/korvantel/korvantel-logclean")
                self.assertEqual(sh([clean, p.dir, "14"]).returncode, 0)
                self.assertEqual(stamped(), ["access", "extended", "native"])
                self.assertIsNone(p.proc.poll())


if __name__ == "__main__":
    main()
