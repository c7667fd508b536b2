"""The packaged server, run the way varnhold.service runs it.

From the unit file inside the extracted package it takes ExecStart=, the state
directory (StateDirectory=, StateDirectoryMode=, WorkingDirectory=), the
read-only web interface (BindReadOnlyPaths=), UMask= and the system-call
restrictions, and starts the program with them:

- the working directory is a fresh state directory owned by an unprivileged
  user (nobody), with the unit's mode;
- `static` in it is a read-only bind mount of the package's web interface (the
  caller runs in a private mount namespace: unshare -m);
- the program runs as that user with no_new_privs, an empty capability
  bounding set, no supplementary groups, the unit's umask, a clean
  environment, stdin from /dev/null, and under the unit's seccomp filters
  (confine.py);
- its resource limits: LimitNOFILE= for every process it starts, as systemd
  sets it before dropping privileges, and TasksMax= and MemoryMax= as a
  cgroup of its own holding them, where the cgroup v1 pids and memory
  hierarchies are mounted (systemd uses v2; elsewhere only the descriptor
  limit applies);
- its standard output and error are collected as the journal would be;
- the seal key that the postinst's drop-in hands the service as the
  credential seal-key (LoadCredential=) is where systemd puts credentials,
  /run/credentials/varnhold.service/seal-key: a file system of its own,
  the file read-only and owned by the service's user.

Everything that user reads (the package's files, the confinement script) is
copied into directories made for it, never read from the checkout: a checkout
in a directory that only its owner may enter is as good as any other.
"""

import os
import pathlib
import pwd
import re
import resource
import select
import shlex
import shutil
import signal
import subprocess
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
UNIT_PATH = "lib/systemd/system/varnhold.service"
SERVICE_USER = "nobody"
CREDENTIALS = pathlib.Path("/run/credentials") / pathlib.Path(UNIT_PATH).name


def unit_settings(path):
    """Key -> list of values, for every section of a unit file."""
    settings = {}
    for raw in pathlib.Path(path).read_text(encoding="utf-8").splitlines():
        line = raw.strip()
        if not line or line[0] in "#;[" or "=" not in line:
            continue
        key, value = line.split("=", 1)
        settings.setdefault(key.strip(), []).append(value.strip())
    return settings


def traversable_tempdir(prefix):
    """A fresh directory (mode 0755) under a temporary directory whose every
    ancestor others may traverse: TMPDIR when it qualifies, else /tmp."""
    base = pathlib.Path(tempfile.gettempdir()).resolve()
    if not all(os.stat(p).st_mode & 0o001 for p in [base, *base.parents]):
        base = pathlib.Path("/tmp")
    path = pathlib.Path(tempfile.mkdtemp(prefix=prefix, dir=base))
    os.chmod(path, 0o755)
    return path


def one(settings, key):
    values = settings.get(key)
    if not values:
        raise AssertionError(f"the unit has no {key}=")
    return values[-1]


# systemd's suffixes of byte sizes (MemoryMax=), powers of 1024.
SIZE_SUFFIXES = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30, "T": 1 << 40}


def unit_bytes(value):
    if value[-1:] in SIZE_SUFFIXES:
        return int(value[:-1]) * SIZE_SUFFIXES[value[-1]]
    return int(value)


def own_cgroup_v1(controller):
    """This process's cgroup in the v1 hierarchy of `controller`, or None
    when that hierarchy is not mounted."""
    base = pathlib.Path("/sys/fs/cgroup") / controller
    if not (base / "cgroup.procs").exists() or (base / "cgroup.controllers").exists():
        return None
    for line in pathlib.Path("/proc/self/cgroup").read_text().splitlines():
        _, controllers, path = line.split(":", 2)
        if controller in controllers.split(","):
            return base / path.lstrip("/")
    return None


class PackagedServer:
    """One state directory of the packaged server and the process serving it.
    `seal_key`: the 32 bytes of its seal-key credential (random when not
    given)."""

    def __init__(self, package_root, seal_key=None):
        self.root = pathlib.Path(package_root)
        self.unit_file = self.root / UNIT_PATH
        self.unit = unit_settings(self.unit_file)
        self.user = pwd.getpwnam(SERVICE_USER)
        # The state directory: StateDirectory=varnhold is /var/lib/varnhold,
        # the unit's WorkingDirectory.
        state_name = one(self.unit, "StateDirectory")
        self.working_directory = one(self.unit, "WorkingDirectory")
        if self.working_directory != f"/var/lib/{state_name}":
            raise AssertionError("WorkingDirectory is not the state directory")
        self.scratch = traversable_tempdir("varnhold-state-")
        self.confine = self.scratch / "confine.py"
        shutil.copyfile(HERE / "confine.py", self.confine)
        os.chmod(self.confine, 0o644)
        self.state = self.scratch / state_name
        self.state.mkdir(mode=int(one(self.unit, "StateDirectoryMode"), 8))
        os.chmod(self.state, int(one(self.unit, "StateDirectoryMode"), 8))
        os.chown(self.state, self.user.pw_uid, self.user.pw_gid)
        self.mounts = []
        for bind in self.unit.get("BindReadOnlyPaths", []):
            source, destination = bind.lstrip("-").split(":", 1)
            self._bind_read_only(self.root / source.lstrip("/"), self._in_state(destination))
        self.created = []
        self.seal_key = os.urandom(32) if seal_key is None else seal_key
        self._load_credentials()
        self.process = None
        self.stdout_lines = []
        self.stderr_text = ""
        self.address = None

    def _load_credentials(self):
        for directory in (CREDENTIALS.parent, CREDENTIALS):
            if not directory.exists():
                directory.mkdir(mode=0o755)
                self.created.append(directory)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0500,nosuid,nodev,noexec,size=1m",
                        "tmpfs", str(CREDENTIALS)], check=True)
        self.mounts.append(CREDENTIALS)
        os.chown(CREDENTIALS, self.user.pw_uid, self.user.pw_gid)
        key = CREDENTIALS / "seal-key"
        key.write_bytes(self.seal_key)
        os.chmod(key, 0o400)
        os.chown(key, self.user.pw_uid, self.user.pw_gid)

    def _in_state(self, path):
        if not path.startswith(self.working_directory + "/"):
            raise AssertionError(f"{path} is not inside the state directory")
        return self.state / path[len(self.working_directory) + 1:]

    def _bind_read_only(self, source, destination):
        if not source.is_dir():
            raise AssertionError(f"{source} is not in the package")
        destination.mkdir()
        subprocess.run(["mount", "--bind", str(source), str(destination)], check=True)
        subprocess.run(["mount", "-o", "remount,bind,ro", str(destination)], check=True)
        self.mounts.append(destination)

    def confined(self, *argv):
        return [
            "setpriv", f"--reuid={self.user.pw_uid}", f"--regid={self.user.pw_gid}",
            "--clear-groups", "--no-new-privs", "--bounding-set=-all", "--inh-caps=-all", "--",
            "/usr/bin/python3", str(self.confine), str(self.unit_file), "--", *argv,
        ]

    def command(self):
        exec_start = one(self.unit, "ExecStart").split()
        program = self.root / exec_start[0].lstrip("/")
        return self.confined(str(program), *exec_start[1:])

    def pre_commands(self):
        """ExecStartPre= lines, with the package's paths moved into the
        extracted package."""
        commands = []
        for line in self.unit.get("ExecStartPre", []):
            words = shlex.split(line.lstrip("-"))
            words = [w.replace("/usr/share/varnhold/", f"{self.root}/usr/share/varnhold/")
                     for w in words]
            commands.append(self.confined(*words))
        return commands

    # The cgroups (v1) that hold its processes: TasksMax= and MemoryMax=.
    cgroups = ()

    def _make_cgroups(self):
        if self.cgroups:
            return
        made = []
        for controller, key, file_name, value in (
                ("pids", "TasksMax", "pids.max", str),
                ("memory", "MemoryMax", "memory.limit_in_bytes", unit_bytes)):
            if key not in self.unit:
                continue
            parent = own_cgroup_v1(controller)
            if parent is None:
                continue
            group = parent / f"varnhold-{self.scratch.name}"
            group.mkdir()
            made.append(group)
            (group / file_name).write_text(str(value(one(self.unit, key))))
        self.cgroups = made

    def _enter_limits(self):
        """In a child about to run the unit's command, still root."""
        nofile = self.unit.get("LimitNOFILE")
        if nofile:
            soft, _, hard = nofile[-1].partition(":")
            resource.setrlimit(resource.RLIMIT_NOFILE, (int(soft), int(hard or soft)))
        for group in self.cgroups:
            (group / "cgroup.procs").write_text(str(os.getpid()))

    def start(self, timeout=20):
        """Starts the server and waits for its listen line."""
        self._make_cgroups()
        umask = int(one(self.unit, "UMask"), 8)
        env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
               "LANG": "C.UTF-8"}
        self.stdout_lines = []
        self.stderr_text = ""
        for pre in self.pre_commands():
            done = subprocess.run(pre, cwd=self.state, env=env, stdin=subprocess.DEVNULL,
                                  capture_output=True, umask=umask, timeout=timeout,
                                  preexec_fn=self._enter_limits)
            if done.returncode != 0:
                raise AssertionError(f"ExecStartPre failed: {pre!r}: {done.stderr!r}")
        self.process = subprocess.Popen(
            self.command(), cwd=self.state, env=env, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, umask=umask,
            preexec_fn=self._enter_limits)
        deadline = time.monotonic() + timeout
        buffer = b""
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.process.stdout], [], [], 0.2)
            if ready:
                chunk = os.read(self.process.stdout.fileno(), 65536)
                if not chunk:
                    break
                buffer += chunk
                *lines, buffer = buffer.split(b"\n")
                for line in lines:
                    self.stdout_lines.append(line.decode())
                    found = re.fullmatch(r"Listening on http://(.+)", self.stdout_lines[-1])
                    if found:
                        self.address = found.group(1)
                        return self.address
            elif self.process.poll() is not None:
                break
        self.stop()
        raise AssertionError(f"the server did not start: stdout {self.stdout_lines!r}, "
                             f"stderr {self.stderr_text!r}")

    def admin_key(self):
        prefix = "Initial admin API key (shown once): "
        keys = [line[len(prefix):] for line in self.stdout_lines if line.startswith(prefix)]
        return keys[0] if keys else None

    def write_state_file(self, name, text):
        """Writes a file into the state directory as its owner (as an operator's
        editor that keeps the owner would)."""
        path = self.state / name
        path.write_text(text, encoding="utf-8")
        os.chown(path, self.user.pw_uid, self.user.pw_gid)
        os.chmod(path, 0o600)

    def stop(self):
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            _, err = self.process.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            _, err = self.process.communicate()
        self.stderr_text += err.decode(errors="replace")
        self.process = None

    def close(self):
        self.stop()
        for group in self.cgroups:
            group.rmdir()
        self.cgroups = ()
        for mount in reversed(self.mounts):
            subprocess.run(["umount", str(mount)], check=False)
        self.mounts = []
        for directory in reversed(self.created):
            try:
                directory.rmdir()
            except OSError:
                pass
        self.created = []
        shutil.rmtree(self.scratch, ignore_errors=True)
