"""A program under the restrictions of a systemd service unit, as far as
they can be had without systemd, for testing a daemon the way its unit
runs it. As root only (skip otherwise: `available()` says why not).

    cmd = sandbox.command(unit_text, daemon_argv, writable=[dir], binds=[(src, dst)])

runs daemon_argv in a mount namespace of its own where `binds` are bound
over their targets, every mount but /proc, /sys, /dev and `writable` is
read-only (ProtectSystem=strict with ReadWritePaths), the capability
bounding set is the unit's (CapabilityBoundingSet), no new privileges can
be gained (NoNewPrivileges), and seccomp filters give the unit's system
call filter (SystemCallFilter, SystemCallErrorNumber,
SystemCallArchitectures=native), its address families
(RestrictAddressFamilies) and MemoryDenyWriteExecute. The program keeps the
process id of the command, as the daemon does under systemd.

Run as a script, this file is the launcher: it is started by unshare with
the Debian interpreter, which has python3-seccomp.
"""
import ctypes
import errno
import json
import os
import re
import shutil
import subprocess
import sys

SYSTEM_PYTHON = "/usr/bin/python3"
HERE = os.path.dirname(os.path.abspath(__file__))


def unit_setting(text, key):
    """The values of key in a unit file, continuation lines joined."""
    joined = re.sub(r"\\\n\s*", " ", text)
    return [line.split("=", 1)[1] for line in joined.splitlines() if line.startswith(key + "=")]


def available():
    """None when the sandbox can run here, else why not."""
    if os.geteuid() != 0:
        return "needs root"
    for program in ("unshare", "mount", "systemd-analyze", SYSTEM_PYTHON):
        if not shutil.which(program):
            return "%s is not installed" % program
    p = subprocess.run([SYSTEM_PYTHON, "-c", "import seccomp"], capture_output=True)
    if p.returncode != 0:
        return "python3-seccomp is not installed"
    p = subprocess.run(["unshare", "--mount", "true"], capture_output=True)
    if p.returncode != 0:
        return "no mount namespaces here: %s" % p.stderr.decode(errors="replace").strip()
    return None


def _group(name, seen):
    """The system calls of a systemd group (@name), nested groups expanded."""
    if name in seen:
        return set()
    seen.add(name)
    out = subprocess.run(["systemd-analyze", "syscall-filter", name], capture_output=True, text=True,
                         check=True).stdout
    calls = set()
    for line in out.splitlines()[1:]:
        word = line.strip()
        if not word or word.startswith("#"):
            continue
        calls |= _group(word, seen) if word.startswith("@") else {word}
    return calls


def syscall_filter(unit):
    """(allowed calls or None for every call, denied calls) of the unit's
    SystemCallFilter lines, in their order as systemd reads them."""
    allowed, denied = None, set()
    for value in unit_setting(unit, "SystemCallFilter"):
        words = value.split()
        negative = bool(words) and words[0].startswith("~")
        if negative:
            words[0] = words[0][1:]
        calls = set()
        for word in words:
            calls |= _group(word, set()) if word.startswith("@") else {word}
        if negative:
            if allowed is not None:
                allowed -= calls
            else:
                denied |= calls
        elif allowed is None:
            allowed = calls
        else:
            allowed |= calls
    return allowed, denied


def command(unit, argv, writable=(), binds=()):
    """The command line that runs argv under the unit's restrictions."""
    allowed, denied = syscall_filter(unit)
    spec = {
        "bounding": " ".join(unit_setting(unit, "CapabilityBoundingSet")).split(),
        "bounding_set": bool(unit_setting(unit, "CapabilityBoundingSet")),
        "no_new_privileges": unit_setting(unit, "NoNewPrivileges") == ["yes"],
        "mdwe": unit_setting(unit, "MemoryDenyWriteExecute") == ["yes"],
        "families": " ".join(unit_setting(unit, "RestrictAddressFamilies")).split(),
        "allowed": sorted(allowed) if allowed is not None else None,
        "denied": sorted(denied),
        "errno": (unit_setting(unit, "SystemCallErrorNumber") or [""])[-1],
        "read_only": unit_setting(unit, "ProtectSystem") == ["strict"],
        "writable": [os.path.realpath(p) for p in writable],
        "binds": [[src, dst] for src, dst in binds],
    }
    return ["unshare", "--mount", "--propagation", "private", SYSTEM_PYTHON, os.path.abspath(__file__),
            json.dumps(spec), "--"] + list(argv)


# ---- the launcher: runs in the new mount namespace, as root ---------------

PR_CAPBSET_DROP = 24
PR_SET_NO_NEW_PRIVS = 38
PROT_WRITE, PROT_EXEC = 0x2, 0x4
SHM_EXEC = 0o100000


def _mount(*args):
    subprocess.run(["mount"] + list(args), check=True)


def _mount_points():
    points = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            point = line.split()[4]
            points.append(re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), point))
    return points


def _under(path, top):
    return path == top or path.startswith(top.rstrip("/") + "/")


def _file_system(spec):
    for src, dst in spec["binds"]:
        _mount("--bind", src, dst)
    if not spec["read_only"]:
        return
    for path in spec["writable"]:
        _mount("--bind", path, path)
    for point in _mount_points():
        if any(_under(point, top) for top in ("/proc", "/sys", "/dev")) or point in spec["writable"]:
            continue
        # Mounts under a path made writable stay as they are.
        if any(_under(point, path) for path in spec["writable"]):
            continue
        subprocess.run(["mount", "-o", "remount,bind,ro", point], check=False, stderr=subprocess.DEVNULL)


def _capabilities(spec, libc):
    if not spec["bounding_set"]:
        return
    names = {"CAP_" + n.upper() for n in _cap_names()}
    keep = {name.upper() for name in spec["bounding"]}
    unknown = keep - names
    if unknown:
        raise SystemExit("unknown capabilities: %s" % ", ".join(sorted(unknown)))
    for number, name in enumerate(_cap_names()):
        if "CAP_" + name.upper() not in keep and libc.prctl(PR_CAPBSET_DROP, number, 0, 0, 0) != 0:
            raise SystemExit("cannot drop %s from the bounding set" % name)


def _cap_names():
    # capability(7) order; the kernel's last one bounds the list.
    names = ["chown", "dac_override", "dac_read_search", "fowner", "fsetid", "kill", "setgid", "setuid",
             "setpcap", "linux_immutable", "net_bind_service", "net_broadcast", "net_admin", "net_raw",
             "ipc_lock", "ipc_owner", "sys_module", "sys_rawio", "sys_chroot", "sys_ptrace", "sys_pacct",
             "sys_admin", "sys_boot", "sys_nice", "sys_resource", "sys_time", "sys_tty_config", "mknod",
             "lease", "audit_write", "audit_control", "setfcap", "mac_override", "mac_admin", "syslog",
             "wake_alarm", "block_suspend", "audit_read", "perfmon", "bpf", "checkpoint_restore"]
    with open("/proc/sys/kernel/cap_last_cap") as f:
        last = int(f.read())
    return names[:last + 1]


def _filters(spec):
    import seccomp  # the Debian interpreter's

    action = seccomp.ERRNO(getattr(errno, spec["errno"])) if spec["errno"] else seccomp.KILL_PROCESS
    filters = []
    if spec["allowed"] is not None or spec["denied"]:
        f = seccomp.SyscallFilter(action if spec["allowed"] is not None else seccomp.ALLOW)
        for name in spec["allowed"] or spec["denied"]:
            try:
                f.add_rule(seccomp.ALLOW if spec["allowed"] is not None else action, name)
            except (RuntimeError, ValueError, OSError):
                pass  # not a call of this architecture
        filters.append(f)
    if spec["mdwe"]:
        f = seccomp.SyscallFilter(seccomp.ALLOW)
        eperm = seccomp.ERRNO(errno.EPERM)
        both = PROT_WRITE | PROT_EXEC
        f.add_rule(eperm, "mmap", seccomp.Arg(2, seccomp.MASKED_EQ, both, both))
        for name in ("mprotect", "pkey_mprotect"):
            f.add_rule(eperm, name, seccomp.Arg(2, seccomp.MASKED_EQ, PROT_EXEC, PROT_EXEC))
        f.add_rule(eperm, "shmat", seccomp.Arg(2, seccomp.MASKED_EQ, SHM_EXEC, SHM_EXEC))
        filters.append(f)
    if spec["families"]:
        import socket
        allowed = {getattr(socket, name) for name in spec["families"]}
        f = seccomp.SyscallFilter(seccomp.ALLOW)
        for family in range(0, 64):
            if family not in allowed:
                f.add_rule(seccomp.ERRNO(errno.EAFNOSUPPORT), "socket", seccomp.Arg(0, seccomp.EQ, family))
        filters.append(f)
    return filters


def launch(spec, argv):
    libc = ctypes.CDLL(None, use_errno=True)
    _file_system(spec)
    _capabilities(spec, libc)
    # Loading filters without CAP_SYS_ADMIN needs it; the unit sets it too.
    if spec["no_new_privileges"] or spec["allowed"] is not None:
        if libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0:
            raise SystemExit("cannot set no_new_privs")
    # The system call filter last: it may not allow loading another.
    for f in reversed(_filters(spec)):
        f.load()
    os.execv(argv[0], argv)


if __name__ == "__main__":
    launch(json.loads(sys.argv[1]), sys.argv[3:])
