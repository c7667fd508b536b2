#!/usr/bin/python3
"""Runs a program under the system-call restrictions of a systemd unit, the way
systemd applies them just before it starts the service:

    confine.py UNIT-FILE -- PROGRAM [ARGS...]

From the unit it reads SystemCallFilter= (an allow list, minus the groups of
later "~" lines; systemd always allows @default), SystemCallErrorNumber=,
MemoryDenyWriteExecute= and RestrictAddressFamilies=, builds the same seccomp
filters with libseccomp, loads them and executes PROGRAM. Call it after
dropping privileges (setpriv --no-new-privs ...): loading a filter needs
no_new_privs or CAP_SYS_ADMIN, and the filter no longer allows setuid.
"""

import errno
import os
import socket
import subprocess
import sys

import seccomp

PROT_WRITE = 0x2
PROT_EXEC = 0x4
SHM_EXEC = 0o100000
AF_MAX = 46  # Linux 6.x: families above this do not exist


def unit_settings(path):
    """Every Key=Value of the [Service] section, values of repeated keys in order."""
    settings = {}
    section = None
    with open(path, encoding="utf-8") as unit:
        for raw in unit:
            line = raw.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                section = line.strip("[]")
                continue
            if section == "Service" and "=" in line:
                key, value = line.split("=", 1)
                settings.setdefault(key.strip(), []).append(value.strip())
    return settings


def syscall_groups():
    """systemd's named system-call groups: name -> members (names or @groups)."""
    text = subprocess.run(["systemd-analyze", "syscall-filter"], check=True,
                          capture_output=True, text=True).stdout
    groups, current = {}, None
    for line in text.splitlines():
        if line.startswith("@"):
            current = groups.setdefault(line.split()[0], [])
        elif line.startswith("    ") and current is not None:
            entry = line.strip()
            if entry and not entry.startswith("#"):
                current.append(entry)
        else:
            current = None
    return groups


def expand(names, groups, seen=None):
    seen = set() if seen is None else seen
    out = set()
    for name in names:
        if name.startswith("@"):
            if name in seen:
                continue
            seen.add(name)
            if name not in groups:
                sys.exit(f"confine: unknown system-call group {name}")
            out |= expand(groups[name], groups, seen)
        else:
            out.add(name.split(":")[0])
    return out


def allowed_syscalls(filter_lines, groups):
    allowed = None
    for line in filter_lines:
        invert = line.startswith("~")
        names = line.lstrip("~").split()
        if allowed is None:
            if invert:
                sys.exit("confine: only allow-list filters are emulated")
            allowed = expand(["@default"], groups)
        if invert:
            allowed -= expand(names, groups)
        else:
            allowed |= expand(names, groups)
    return allowed


def errno_number(settings):
    name = settings.get("SystemCallErrorNumber", ["EPERM"])[-1]
    return getattr(errno, name)


def add_rule(flt, action, name, *args):
    try:
        flt.add_rule(action, name, *args)
    except (RuntimeError, ValueError, OSError):
        pass  # a name this architecture or libseccomp does not know


def main():
    if len(sys.argv) < 4 or sys.argv[2] != "--":
        sys.exit("usage: confine.py UNIT-FILE -- PROGRAM [ARGS...]")
    settings = unit_settings(sys.argv[1])
    program = sys.argv[3:]

    # Loaded first: these only refuse, and the allow list below does not allow
    # loading further filters.
    extra = seccomp.SyscallFilter(defaction=seccomp.ALLOW)
    if settings.get("MemoryDenyWriteExecute", ["no"])[-1] == "yes":
        eperm = seccomp.ERRNO(errno.EPERM)
        add_rule(extra, eperm, "mmap", seccomp.Arg(2, seccomp.MASKED_EQ, PROT_WRITE | PROT_EXEC,
                                                     PROT_WRITE | PROT_EXEC))
        add_rule(extra, eperm, "mprotect", seccomp.Arg(2, seccomp.MASKED_EQ, PROT_EXEC, PROT_EXEC))
        add_rule(extra, eperm, "pkey_mprotect", seccomp.Arg(2, seccomp.MASKED_EQ, PROT_EXEC, PROT_EXEC))
        add_rule(extra, eperm, "shmat", seccomp.Arg(2, seccomp.MASKED_EQ, SHM_EXEC, SHM_EXEC))
    families = settings.get("RestrictAddressFamilies")
    if families:
        allowed_families = {int(getattr(socket, name)) for name in " ".join(families).split()}
        refuse = seccomp.ERRNO(errno.EAFNOSUPPORT)
        for family in range(AF_MAX + 1):
            if family not in allowed_families:
                add_rule(extra, refuse, "socket", seccomp.Arg(0, seccomp.EQ, family))
        add_rule(extra, refuse, "socket", seccomp.Arg(0, seccomp.GT, AF_MAX))
    extra.load()

    filter_lines = settings.get("SystemCallFilter")
    if filter_lines:
        allow_list = seccomp.SyscallFilter(defaction=seccomp.ERRNO(errno_number(settings)))
        for name in sorted(allowed_syscalls(filter_lines, syscall_groups())):
            add_rule(allow_list, seccomp.ALLOW, name)
        allow_list.load()

    os.execv(program[0], program)


if __name__ == "__main__":
    main()
