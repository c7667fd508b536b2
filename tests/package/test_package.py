#!/usr/bin/python3
"""Checks of the Debian packages and of docs/openapi.yaml:

    test_package.py build/package/varnhold_<version>_<arch>.deb \
        build/package/varnhold-relay_<version>_<arch>.deb OLD/varnhold_0.1.0_<arch>.deb

- the packages: names, control fields, contents (no file in both), lintian;
- the man pages: varnhold-relay(1), made from --help, lists every option of
  --help once; varnhold-server(8) names every config.toml key README.md names;
- the Node package's tarball in varnhold-relay: bundles ws, installs with no
  registry;
- varnhold.service: systemd-analyze verify and its offline exposure rating;
- the maintainer scripts: install, remove (state kept) and purge (state gone)
  into a separate root with dpkg; the seal key and its drop-in made once and
  purged with the state; the unit with that drop-in verifies and rates as well;
- varnhold-relay installed alone: no unit, no maintainer script, the relay runs;
- the upgrade from the last release's single varnhold package (0.1.0, which
  held the relay too) to the two packages, with no file conflict;
- the first administrator, made by the postinst: users.toml as the server
  writes it, the key in a file only root may read, the output naming that file
  and never the key; an existing users.toml left as it is; the packaged
  server's first start on that users.toml prints no key, and the key signs in;
- the packaged server run the way the unit runs it (service.py), within the
  unit's resource limits: a first start with no users.toml (the server then
  prints the administrator key), the web page, POST /api/login, the
  state files, the address from config.toml; the account cache sealed with the
  seal-key credential, so that a copy of the state directory holds no token;
- a real Prometheus (Debian's) scraping that server on its metrics listener
  and, with the token, on the main listener, varnhold_joins_total read back
  through Prometheus's query API;
- docs/openapi.yaml against that server: every route of the route table is
  described and every described operation is served, and the answers of calls
  to every described operation have a documented status and body.

Runs as root, inside a network namespace with only loopback and a private
mount namespace (scripts/test-package: unshare -n -m). Debian's Python, with
python3-yaml, python3-jsonschema and python3-seccomp; man-db, node and npm.
"""

import gzip
import hashlib
import io
import http.client
import json
import os
import pathlib
import re
import shutil
import socket
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest
import urllib.parse

import jsonschema
import yaml

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from service import PackagedServer, traversable_tempdir, unit_bytes, unit_settings  # noqa: E402

REPO = pathlib.Path(__file__).resolve().parents[2]
# Set by main(): the server's package, the relay's, and the last release's
# single package.
SERVER_DEB = RELAY_DEB = OLD_DEB = None
# The first version with varnhold-relay as a package of its own.
SPLIT_VERSION = "0.2.0"
# Where the postinst leaves the first administrator's API key.
ADMIN_KEY_FILE = "root/varnhold-initial-admin-key"


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, **kwargs)


def project_version():
    text = (REPO / "CMakeLists.txt").read_text()
    found = re.search(r"^project\(varnhold\s[^)]*VERSION\s+([0-9][0-9.]*)", text, re.M)
    if not found:
        raise AssertionError("no VERSION in CMakeLists.txt's project()")
    return found.group(1)


_extracted = None


def extracted_package():
    """Both packages' files, extracted once (dpkg-deb -x) into a root that an
    unprivileged user can traverse."""
    global _extracted
    if _extracted is None:
        _extracted = traversable_tempdir("varnhold-package-")
        for deb in (SERVER_DEB, RELAY_DEB):
            subprocess.run(["dpkg-deb", "-x", deb, str(_extracted)], check=True)
    return _extracted


def package_files(deb):
    """The paths of the regular files and links a package installs, without
    the leading ./"""
    data = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], capture_output=True,
                          check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(data)) as archive:
        return {member.name.removeprefix("./") for member in archive.getmembers()
                if not member.isdir()}


def control_members(deb):
    data = subprocess.run(["dpkg-deb", "--ctrl-tarfile", deb], capture_output=True,
                          check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(data)) as archive:
        return {member.name.removeprefix("./") for member in archive.getmembers()
                if not member.isdir()}


def control_fields(deb):
    text = run(["dpkg-deb", "-f", deb], check=True).stdout
    fields = {}
    for line in text.splitlines():
        if line and not line[0].isspace():
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    return fields


def node_package_version():
    return json.loads((REPO / "clients/node/package.json").read_text())["version"]


def rendered_man_page(path):
    """The page as man shows it, as plain text."""
    result = run(["man", "-P", "cat", "-l", str(path)],
                 env={**os.environ, "LC_ALL": "C.UTF-8", "MANWIDTH": "100"})
    if result.returncode != 0:
        raise AssertionError(f"man -l {path}: {result.stderr}")
    return re.sub(r".\x08", "", result.stdout)


# ---------------------------------------------------------------------------
# HTTP


class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # lower-case name -> list of values
        self.body = body

    def header(self, name):
        values = self.headers.get(name.lower())
        return values[0] if values else None

    def json(self):
        return json.loads(self.body)


def request(address, method, target, headers=None, body=None):
    host, port = address.rsplit(":", 1)
    connection = http.client.HTTPConnection(host.strip("[]"), int(port), timeout=30)
    try:
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
        connection.request(method, target, body=body, headers=headers or {})
        response = connection.getresponse()
        answer_headers = {}
        for name, value in response.getheaders():
            answer_headers.setdefault(name.lower(), []).append(value)
        return Answer(response.status, answer_headers, response.read())
    finally:
        connection.close()


def websocket_upgrade(address, target, headers):
    """Sends a WebSocket upgrade request and returns the answer's status line,
    headers and the body bytes received with them; then closes the connection."""
    host, port = address.rsplit(":", 1)
    with socket.create_connection((host.strip("[]"), int(port)), timeout=30) as sock:
        lines = [f"GET {target} HTTP/1.1", f"Host: {address}"]
        lines += [f"{name}: {value}" for name, value in headers.items()]
        sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(4096)
            if not chunk:
                break
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        status_line, *header_lines = head.decode().split("\r\n")
        answer_headers = {}
        for line in header_lines:
            name, _, value = line.partition(":")
            answer_headers.setdefault(name.strip().lower(), []).append(value.strip())
        status = int(status_line.split()[1])
        length = int(answer_headers.get("content-length", ["0"])[0])
        while status != 101 and len(rest) < length:
            chunk = sock.recv(4096)
            if not chunk:
                break
            rest += chunk
        return Answer(status, answer_headers, rest if status != 101 else b"")


# ---------------------------------------------------------------------------
# The package


class PackageTest(unittest.TestCase):
    def test_file_names_and_control_fields(self):
        version = project_version()
        arch = run(["dpkg", "--print-architecture"], check=True).stdout.strip()
        for deb, name in ((SERVER_DEB, "varnhold"), (RELAY_DEB, "varnhold-relay")):
            self.assertEqual(pathlib.Path(deb).name, f"{name}_{version}_{arch}.deb")
            self.assertEqual(pathlib.Path(deb).parent, REPO / "build" / "package")
            fields = control_fields(deb)
            self.assertEqual(fields["Package"], name)
            self.assertEqual(fields["Source"], "varnhold")
            self.assertEqual(fields["Version"], version)
            self.assertEqual(fields["Architecture"], arch)
            self.assertRegex(fields["Depends"], r"(^|, )libc6 ")
        server, relay = control_fields(SERVER_DEB), control_fields(RELAY_DEB)
        # Existing installs keep the relay.
        self.assertIn(f"varnhold-relay (= {version})", server["Depends"].split(", "))
        self.assertNotIn("varnhold", relay["Depends"])
        # The relay's files were the last release's varnhold's.
        self.assertEqual(relay["Replaces"], f"varnhold (<< {SPLIT_VERSION})")
        self.assertEqual(relay["Breaks"], f"varnhold (<< {SPLIT_VERSION})")

    def test_contents(self):
        root = extracted_package()
        files = package_files(SERVER_DEB)
        self.assertIn("usr/bin/varnhold-server", files)
        self.assertNotIn("usr/bin/varnhold-relay", files)
        self.assertTrue(os.access(root / "usr/bin/varnhold-server", os.X_OK))
        self.assertEqual((root / "lib/systemd/system/varnhold.service").read_bytes(),
                         (REPO / "packaging/varnhold.service").read_bytes())
        # The web interface, file for file.
        static = REPO / "static"
        packaged = root / "usr/share/varnhold/static"
        web = sorted(p.relative_to(static) for p in static.rglob("*") if p.is_file())
        self.assertEqual(web, sorted(p.relative_to(packaged) for p in packaged.rglob("*")
                                     if p.is_file()))
        for name in web:
            self.assertEqual((static / name).read_bytes(), (packaged / name).read_bytes(), name)
        doc = root / "usr/share/doc/varnhold"
        for name in ("README.md", "docs/api.md", "docs/tunnel-protocol.md", "docs/openapi.yaml",
                     "docs/operations.md", "docs/varnhold-alerts.yml", "docs/deployment.md"):
            self.assertEqual((doc / name).read_bytes(), (REPO / name).read_bytes(), name)
        self.assertIn("usr/share/man/man8/varnhold-server.8.gz", files)

    def test_the_relay_package_holds_the_relay_its_page_and_the_node_tarball_only(self):
        version = project_version()
        self.assertEqual(package_files(RELAY_DEB), {
            "usr/bin/varnhold-relay",
            "usr/share/man/man1/varnhold-relay.1.gz",
            f"usr/share/varnhold-relay/varnhold-client-{version}.tgz",
            "usr/share/doc/varnhold-relay/copyright",
            "usr/share/doc/varnhold-relay/changelog.gz",
        })
        # No maintainer script: installing it starts nothing.
        self.assertEqual(control_members(RELAY_DEB), {"control", "md5sums"})
        self.assertTrue(os.access(extracted_package() / "usr/bin/varnhold-relay", os.X_OK))

    def test_no_file_is_in_both_packages(self):
        self.assertEqual(package_files(SERVER_DEB) & package_files(RELAY_DEB), set())

    def test_each_package_has_the_copyright_and_the_changelog(self):
        root = extracted_package()
        for name in ("varnhold", "varnhold-relay"):
            doc = root / "usr/share/doc" / name
            copyright_text = (doc / "copyright").read_text()
            self.assertEqual(copyright_text, (REPO / "packaging/debian/copyright").read_text())
            self.assertTrue(copyright_text.startswith(
                "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
            self.assertRegex(copyright_text, r"(?m)^Files: \*\nCopyright: .+\nLicense: \S+")
            changelog = gzip.decompress((doc / "changelog.gz").read_bytes()).decode()
            self.assertTrue(changelog.startswith(f"varnhold ({project_version()}) "), name)

    def test_lintian_finds_nothing(self):
        for deb in (SERVER_DEB, RELAY_DEB):
            with self.subTest(pathlib.Path(deb).name):
                result = run(["lintian", "--fail-on", "error,warning", "--display-info", deb])
                sys.stderr.write(result.stdout)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertNotRegex(result.stdout, r"(?m)^[EW]: ")


# ---------------------------------------------------------------------------
# The man pages


def help_options(help_text):
    """The options --help describes: each line of an option list starts with
    two spaces and the option (and its short form), its argument and then two
    spaces before the description."""
    return option_tags(line for line in help_text.splitlines()
                       if re.match(r"  -", line) and not line.startswith("   "))


def option_tags(lines):
    options = []
    for line in lines:
        tag = line.strip().split("  ")[0]
        options += re.findall(r"(?:^|, )(--?[A-Za-z][A-Za-z0-9-]*)", tag)
    return options


class ManPageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        root = extracted_package()
        cls.relay = root / "usr/bin/varnhold-relay"
        cls.relay_page = rendered_man_page(root / "usr/share/man/man1/varnhold-relay.1.gz")
        cls.server_page = rendered_man_page(root / "usr/share/man/man8/varnhold-server.8.gz")

    def section(self, page, name):
        found = re.search(rf"(?ms)^{re.escape(name)}\n(.*?)(?=^\S)", page)
        self.assertIsNotNone(found, f"no {name} section in\n{page}")
        return found.group(1)

    def test_the_relay_page_lists_every_option_of_help_once(self):
        result = run([str(self.relay), "--help"])
        self.assertEqual(result.returncode, 0, result.stderr)
        from_help = help_options(result.stdout)
        self.assertIn("--server", from_help)
        self.assertIn("--listen", from_help)
        self.assertEqual(len(from_help), len(set(from_help)), from_help)
        # The options' items of the page: everything from OPTIONS to SEE ALSO
        # (help2man makes the option lists' headings subsections), a tag at the
        # items' indentation.
        listed = self.relay_page.split("\nOPTIONS\n", 1)[1].split("\nSEE ALSO\n", 1)[0]
        tags = option_tags(line for line in listed.splitlines()
                           if re.match(r" {7}-", line))
        self.assertEqual(sorted(tags), sorted(from_help), self.relay_page)

    def test_the_relay_page_names_the_program_and_its_version(self):
        self.assertEqual(self.section(self.relay_page, "NAME").strip(),
                         "varnhold-relay - join a Minecraft server through a Varnhold server")
        footer = self.relay_page.rstrip().splitlines()[-1]
        self.assertTrue(footer.startswith(f"varnhold-relay {project_version()} "), footer)
        version = run([str(self.relay), "--version"])
        self.assertEqual(version.stdout, f"varnhold-relay {project_version()}\n")
        self.assertIn("/usr/share/varnhold-relay/varnhold-client-*.tgz",
                      " ".join(self.section(self.relay_page, "SEE ALSO").split()))

    def test_the_server_page_names_every_config_key_of_the_readme(self):
        # README's table of the working directory's files: the config.toml row
        # names each key in backquotes, alone or as `key = value`.
        readme = (REPO / "README.md").read_text()
        rows = re.findall(r"(?m)^\| `config\.toml` \|.*$", readme)
        self.assertEqual(len(rows), 1, rows)
        keys = {found.group(1) for found in re.finditer(r"`([a-z_]+)(?: = [^`]*)?`", rows[0])}
        self.assertTrue({"host", "port"} <= keys, keys)
        # The page's config.toml item, up to the next file's.
        files = self.section(self.server_page, "FILES")
        item = re.search(r"(?ms)^ {7}config\.toml\n(.*?)(?=^ {7}\S)", files)
        self.assertIsNotNone(item, files)
        for key in sorted(keys):
            self.assertRegex(item.group(1), rf"(?<![\w-]){key}(?![\w-])", key)


# ---------------------------------------------------------------------------
# The Node package's tarball


class NodeTarballTest(unittest.TestCase):
    def tarball(self):
        return (extracted_package() / "usr/share/varnhold-relay" /
                f"varnhold-client-{node_package_version()}.tgz")

    def test_is_named_for_the_release_and_bundles_ws_as_locked(self):
        self.assertEqual(node_package_version(), project_version())
        with tarfile.open(self.tarball()) as archive:
            package = json.load(archive.extractfile("package/package.json"))
            ws = json.load(archive.extractfile("package/node_modules/ws/package.json"))
        self.assertEqual(package["name"], "varnhold-client")
        self.assertEqual(package["version"], project_version())
        self.assertEqual(package["bundleDependencies"], ["ws"])
        lock = json.loads((REPO / "clients/node/package-lock.json").read_text())
        self.assertEqual(ws["version"], lock["packages"]["node_modules/ws"]["version"])

    def test_installs_with_no_registry_and_loads(self):
        work = pathlib.Path(tempfile.mkdtemp(prefix="varnhold-npm-"))
        self.addCleanup(shutil.rmtree, work, True)
        project = work / "bot"
        project.mkdir()
        (project / "package.json").write_text('{"name": "bot", "private": true}\n')
        # An empty cache: nothing but the tarball can provide ws.
        result = run(["npm", "install", "--offline", f"--cache={work / 'cache'}", "--no-audit",
                      "--no-fund", "--no-update-notifier", "--loglevel=error",
                      str(self.tarball())], cwd=project)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        loaded = run(["node", "-e", """
            const client = require('varnhold-client')
            const from = require('node:module').createRequire(require.resolve('varnhold-client'))
            console.log(typeof client.relayJoin, typeof client.varnholdAuth, from.resolve('ws'))
        """], cwd=project)
        self.assertEqual(loaded.returncode, 0, loaded.stderr)
        self.assertEqual(loaded.stdout, "function function " + str(
            project / "node_modules/varnhold-client/node_modules/ws/index.js") + "\n")


# ---------------------------------------------------------------------------
# The unit


class UnitTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The package's files plus the system's own units, so that the unit's
        # dependencies (network-online.target, ...) resolve.
        cls.root = pathlib.Path(tempfile.mkdtemp(prefix="varnhold-unit-"))
        shutil.copytree(extracted_package(), cls.root, symlinks=True, dirs_exist_ok=True)
        units = cls.root / "lib/systemd/system"
        for unit in pathlib.Path("/lib/systemd/system").iterdir():
            if not (units / unit.name).exists() and not (units / unit.name).is_symlink():
                if unit.is_dir() and not unit.is_symlink():
                    shutil.copytree(unit, units / unit.name, symlinks=True)
                else:
                    shutil.copy2(unit, units / unit.name, follow_symlinks=False)
        # The system programs the unit runs besides the package's own (the
        # shell of ExecStartPre=), which every Debian system has.
        for program in ("bin/sh",):
            target = cls.root / program
            if not target.exists():
                target.parent.mkdir(parents=True, exist_ok=True)
                shutil.copy2(pathlib.Path("/") / program, target)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_systemd_analyze_verify_passes(self):
        # verify exits 0 on unknown keys and bad values; it reports them, so
        # any output is a failure too.
        result = run(["systemd-analyze", "verify", f"--root={self.root}", "varnhold.service"])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(result.stdout + result.stderr, "")

    def test_exposure_rating_is_at_most_2_0(self):
        result = run(["systemd-analyze", "security", "--offline=true", f"--root={self.root}",
                      "--threshold=20", "--no-pager", "varnhold.service"])
        found = re.search(r"Overall exposure level for varnhold\.service: ([0-9.]+) (\w+)",
                          result.stdout)
        self.assertIsNotNone(found, result.stdout + result.stderr)
        sys.stderr.write(f"\nexposure rating of varnhold.service: {found.group(1)} "
                         f"{found.group(2)}\n")
        self.assertLessEqual(float(found.group(1)), 2.0)
        self.assertEqual(result.returncode, 0, result.stderr)

    def exposure(self, root):
        result = run(["systemd-analyze", "security", "--offline=true", f"--root={root}",
                      "--threshold=100", "--no-pager", "varnhold.service"])
        found = re.search(r"Overall exposure level for varnhold\.service: ([0-9.]+) ",
                          result.stdout)
        self.assertIsNotNone(found, result.stdout + result.stderr)
        return float(found.group(1))

    def test_the_seal_key_drop_in_verifies_and_keeps_the_rating(self):
        # The drop-in and key as the postinst makes them (an install into
        # another root takes the plain key file).
        installed = DpkgRoot(self)
        installed.ok("--install", SERVER_DEB, RELAY_DEB)
        root = pathlib.Path(tempfile.mkdtemp(prefix="varnhold-unit-dropin-"))
        self.addCleanup(shutil.rmtree, root, True)
        shutil.copytree(self.root, root, symlinks=True, dirs_exist_ok=True)
        for path in ("etc/systemd/system/varnhold.service.d", "etc/varnhold"):
            shutil.copytree(installed.root / path, root / path, symlinks=True)
        result = run(["systemd-analyze", "verify", f"--root={root}", "varnhold.service"])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(result.stdout + result.stderr, "")
        self.assertLessEqual(self.exposure(root), self.exposure(self.root))

    def test_settings_the_operator_relies_on(self):
        unit = unit_settings(extracted_package() / "lib/systemd/system/varnhold.service")
        expected = {
            "ExecStart": "/usr/bin/varnhold-server",
            "StateDirectory": "varnhold",
            "StateDirectoryMode": "0700",
            "WorkingDirectory": "/var/lib/varnhold",
            "BindReadOnlyPaths": "/usr/share/varnhold/static:/var/lib/varnhold/static",
            "DynamicUser": "yes",
            "Restart": "on-failure",
            "UMask": "0077",
            "CapabilityBoundingSet": "",
            "RestrictAddressFamilies": "AF_INET AF_INET6 AF_UNIX",
            "WantedBy": "multi-user.target",
        }
        for key, value in expected.items():
            self.assertEqual(unit.get(key, [None])[-1], value, key)
        self.assertEqual(unit["SystemCallFilter"][0], "@system-service")


# ---------------------------------------------------------------------------
# The maintainer scripts


def library_packages():
    """The packages other than ours that the packages under test depend on."""
    names = set()
    for deb in (SERVER_DEB, RELAY_DEB, OLD_DEB):
        for alternative in re.split(r"[,|]", control_fields(deb).get("Depends", "")):
            name = alternative.split()[0].split(":")[0]
            if not name.startswith("varnhold"):
                names.add(name)
    return sorted(names)


class DpkgRoot:
    """A fresh root for dpkg --root whose package database holds, as the
    system has them, the libraries the programs depend on, so that dpkg checks
    every dependency and none needs forcing; the libraries' files stay
    outside."""

    def __init__(self, test):
        self.test = test
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="varnhold-dpkg-"))
        test.addCleanup(shutil.rmtree, self.root, True)
        admin = self.root / "var/lib/dpkg"
        (admin / "info").mkdir(parents=True)
        (admin / "updates").mkdir()
        stanzas = []
        for name in library_packages():
            found = run(["dpkg-query", "-s", name])
            test.assertEqual(found.returncode, 0, f"{name}: {found.stderr}")
            stanzas.append(found.stdout.strip())
            listed = run(["dpkg-query", "-W", "-f=${binary:Package}\n", name], check=True)
            for package in listed.stdout.split():
                (admin / "info" / f"{package}.list").touch()
        (admin / "status").write_text("\n\n".join(stanzas) + "\n\n")

    def dpkg(self, *args):
        """Runs dpkg on this root; the maintainer scripts run outside it with
        DPKG_ROOT set, so they touch no running system."""
        return run(["dpkg", f"--root={self.root}", "--force-script-chrootless",
                    "--log=/dev/null", *args])

    def ok(self, *args):
        result = self.dpkg(*args)
        self.test.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return result

    def installed(self, package):
        """The version of package if it is installed and configured, else None."""
        result = run(["dpkg-query", f"--admindir={self.root}/var/lib/dpkg", "-W",
                      "-f=${Status} ${Version}", package])
        found = re.fullmatch(r"install ok installed (\S+)", result.stdout)
        return found.group(1) if result.returncode == 0 and found else None

    def owner(self, path):
        result = run(["dpkg-query", f"--admindir={self.root}/var/lib/dpkg", "-S", path])
        return result.stdout.strip()


class MaintainerScriptsTest(unittest.TestCase):
    def test_state_is_removed_on_purge_only(self):
        target = DpkgRoot(self)
        root = target.root
        target.ok("--install", SERVER_DEB, RELAY_DEB)
        self.assertTrue((root / "usr/bin/varnhold-server").exists())
        # The postinst's first administrator, in the layout systemd keeps for a
        # DynamicUser service's StateDirectory.
        private = root / "var/lib/private/varnhold"
        self.assertTrue((private / "users.toml").is_file())
        self.assertEqual(os.readlink(root / "var/lib/varnhold"), "private/varnhold")
        key_file = root / ADMIN_KEY_FILE

        target.ok("--remove", "varnhold")
        self.assertFalse((root / "usr/bin/varnhold-server").exists())
        self.assertTrue((root / "var/lib/varnhold/users.toml").exists())
        self.assertTrue(key_file.exists())
        # The relay is a package of its own and stays.
        self.assertTrue((root / "usr/bin/varnhold-relay").exists())

        target.ok("--purge", "varnhold")
        self.assertFalse(private.exists())
        self.assertFalse((root / "var/lib/varnhold").is_symlink())
        self.assertTrue((root / "var/lib/private").is_dir())
        self.assertFalse(key_file.exists())
        self.assertTrue((root / "root").is_dir())

    def test_an_upgrade_keeps_the_first_administrator(self):
        target = DpkgRoot(self)
        root = target.root
        target.ok("--install", SERVER_DEB, RELAY_DEB)
        users = root / "var/lib/varnhold/users.toml"
        key_file = root / ADMIN_KEY_FILE
        before = (users.read_bytes(), key_file.read_bytes(), os.stat(users).st_mtime_ns)
        again = target.ok("--install", SERVER_DEB)
        self.assertEqual((users.read_bytes(), key_file.read_bytes(), os.stat(users).st_mtime_ns),
                         before)
        self.assertNotIn(ADMIN_KEY_FILE, again.stdout + again.stderr)
        # Read and deleted, as the postinst asks: an upgrade makes no other.
        key_file.unlink()
        target.ok("--install", SERVER_DEB)
        self.assertFalse(key_file.exists())
        self.assertEqual(users.read_bytes(), before[0])

    def test_a_kept_state_directory_without_users_toml_gets_one_of_its_owner(self):
        # Left by an earlier install that systemd ran as a dynamic user, then
        # users.toml removed by hand: systemd would not look inside a
        # directory that is already the service's, so the file is made its.
        target = DpkgRoot(self)
        root = target.root
        private = root / "var/lib/private/varnhold"
        private.mkdir(parents=True, mode=0o700)
        os.chmod(root / "var/lib/private", 0o700)
        os.chown(private, 61234, 61234)
        (private / "config.toml").write_text('host = "127.0.0.1"\nport = 8080\n')
        (root / "var/lib/varnhold").symlink_to("private/varnhold")
        target.ok("--install", SERVER_DEB, RELAY_DEB)
        info = os.stat(private / "users.toml")
        self.assertEqual((info.st_uid, info.st_gid, info.st_mode & 0o7777), (61234, 61234, 0o600))
        self.assertEqual(os.readlink(root / "var/lib/varnhold"), "private/varnhold")
        self.assertEqual(os.stat(private).st_uid, 61234)
        self.assertTrue((root / ADMIN_KEY_FILE).is_file())

    def test_the_seal_key_is_made_once_kept_on_upgrade_and_purged_with_the_state(self):
        target = DpkgRoot(self)
        root = target.root
        target.ok("--install", SERVER_DEB, RELAY_DEB)
        key = root / "etc/varnhold/seal.key"
        # 32 random bytes only root may read, outside the state directory.
        self.assertEqual(os.stat(root / "etc/varnhold").st_mode & 0o7777, 0o700)
        self.assertEqual(os.stat(key).st_mode & 0o7777, 0o600)
        self.assertEqual(os.stat(key).st_uid, 0)
        first = key.read_bytes()
        self.assertEqual(len(first), 32)
        self.assertFalse((root / "etc/varnhold/seal-key.cred").exists())
        dropin = root / "etc/systemd/system/varnhold.service.d/seal-key.conf"
        self.assertEqual(unit_settings(dropin),
                         {"LoadCredential": ["seal-key:/etc/varnhold/seal.key"]})
        self.assertEqual(os.stat(dropin).st_mode & 0o777, 0o644)
        # The packaged config.toml names the credential it becomes.
        config = (extracted_package() / "usr/share/varnhold/config.toml").read_text()
        self.assertIn('seal_key_file = "/run/credentials/varnhold.service/seal-key"\n', config)

        target.ok("--install", SERVER_DEB)  # an upgrade (or reinstall) keeps the key
        self.assertEqual(key.read_bytes(), first)
        target.ok("--remove", "varnhold")
        self.assertEqual(key.read_bytes(), first)
        self.assertTrue(dropin.exists())
        target.ok("--purge", "varnhold")
        self.assertFalse((root / "etc/varnhold").exists())
        self.assertFalse(dropin.parent.exists())
        self.assertTrue((root / "etc/systemd/system").is_dir())

        # Installed again after the purge: a new key.
        target.ok("--install", SERVER_DEB)
        self.assertNotEqual(key.read_bytes(), first)

    def test_the_server_needs_the_relay_of_its_version(self):
        target = DpkgRoot(self)
        result = target.dpkg("--install", SERVER_DEB)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("varnhold-relay", result.stdout + result.stderr)
        self.assertIsNone(target.installed("varnhold"))


# ---------------------------------------------------------------------------
# varnhold-relay alone, as a bot's machine installs it


class RelayAloneTest(unittest.TestCase):
    def test_installs_alone_and_runs_with_no_service(self):
        target = DpkgRoot(self)
        root = target.root
        target.ok("--install", RELAY_DEB)
        self.assertEqual(target.installed("varnhold-relay"), project_version())
        self.assertIsNone(target.installed("varnhold"))
        # No unit anywhere systemd looks, and no maintainer script that could
        # start one.
        for place in ("lib/systemd", "usr/lib/systemd", "etc/systemd", "etc/init.d", "run"):
            self.assertFalse((root / place).exists(), place)
        scripts = [p.name for p in (root / "var/lib/dpkg/info").iterdir()
                   if p.name.startswith("varnhold-relay.")
                   and p.suffix in (".preinst", ".postinst", ".prerm", ".postrm")]
        self.assertEqual(scripts, [])
        version = run([str(root / "usr/bin/varnhold-relay"), "--version"])
        self.assertEqual((version.returncode, version.stdout),
                         (0, f"varnhold-relay {project_version()}\n"), version.stderr)
        self.assertTrue((root / "usr/share/man/man1/varnhold-relay.1.gz").is_file())

        target.ok("--purge", "varnhold-relay")
        self.assertFalse((root / "usr/bin/varnhold-relay").exists())


# ---------------------------------------------------------------------------
# The upgrade from the last release's single package


class UpgradeTest(unittest.TestCase):
    def installed_old_release(self):
        target = DpkgRoot(self)
        target.ok("--install", OLD_DEB)
        self.assertEqual(target.installed("varnhold"), "0.1.0")
        self.assertEqual(target.owner("/usr/bin/varnhold-relay"),
                         "varnhold: /usr/bin/varnhold-relay")
        # Its state, which the upgrade keeps.
        private = target.root / "var/lib/private/varnhold"
        private.mkdir(parents=True)
        (private / "users.toml").write_text("[[user]]\n")
        (target.root / "var/lib/varnhold").symlink_to("private/varnhold")
        return target

    def check_upgraded(self, target, result):
        output = result.stdout + result.stderr
        self.assertEqual(result.returncode, 0, output)
        self.assertNotIn("trying to overwrite", output)
        version = project_version()
        self.assertEqual(target.installed("varnhold"), version)
        self.assertEqual(target.installed("varnhold-relay"), version)
        for path in ("/usr/bin/varnhold-relay", "/usr/share/man/man1/varnhold-relay.1.gz"):
            self.assertEqual(target.owner(path), f"varnhold-relay: {path}")
            self.assertTrue((target.root / path.lstrip("/")).is_file(), path)
        self.assertEqual(target.owner("/usr/bin/varnhold-server"),
                         "varnhold: /usr/bin/varnhold-server")
        self.assertEqual((target.root / "var/lib/varnhold/users.toml").read_text(), "[[user]]\n")
        self.assertFalse((target.root / ADMIN_KEY_FILE).exists())
        relay = run([str(target.root / "usr/bin/varnhold-relay"), "--version"])
        self.assertEqual(relay.stdout, f"varnhold-relay {version}\n")

    def test_dpkg_install_of_both_new_packages(self):
        # The server first: dpkg refuses to unpack the relay while the old
        # server, which it breaks, is still installed, unless told that it may
        # deconfigure it, as apt tells it (below).
        target = self.installed_old_release()
        self.check_upgraded(target, target.dpkg("--install", SERVER_DEB, RELAY_DEB))

    def test_as_apt_does_it(self):
        # apt unpacks a package that breaks an installed one with
        # --auto-deconfigure, and configures everything afterwards.
        target = self.installed_old_release()
        unpacked = target.dpkg("--unpack", "--auto-deconfigure", RELAY_DEB, SERVER_DEB)
        self.assertEqual(unpacked.returncode, 0, unpacked.stdout + unpacked.stderr)
        self.check_upgraded(target, target.dpkg("--configure", "--pending"))
        self.assertNotIn("trying to overwrite", unpacked.stdout + unpacked.stderr)


# ---------------------------------------------------------------------------
# The packaged server, run as the unit runs it


class ServiceRunTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = PackagedServer(extracted_package())
        cls.address = cls.server.start()
        cls.key = cls.server.admin_key()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def test_first_start_prints_the_key_and_listens_on_the_default_address(self):
        self.assertEqual(self.address, "127.0.0.1:8080")
        self.assertIsNotNone(self.key, self.server.stdout_lines)
        self.assertGreaterEqual(len(self.key), 32)

    def test_serves_the_web_page(self):
        answer = request(self.address, "GET", "/")
        self.assertEqual(answer.status, 200)
        self.assertTrue(answer.header("content-type").startswith("text/html"))
        self.assertEqual(answer.body, (extracted_package() /
                                       "usr/share/varnhold/static/index.html").read_bytes())
        script = request(self.address, "GET", "/js/app.js")
        self.assertEqual(script.status, 200)

    def test_login_with_the_first_key(self):
        answer = request(self.address, "POST", "/api/login",
                         {"Content-Type": "application/json"}, {"api_key": self.key})
        self.assertEqual(answer.status, 200, answer.body)
        self.assertEqual(answer.json(), {"username": "admin", "uuids": [], "admin": True})
        self.assertRegex(answer.header("set-cookie"), r"^varnhold_session=[A-Za-z0-9]{48};")
        wrong = request(self.address, "POST", "/api/login", {"Content-Type": "application/json"},
                        {"api_key": "x" * 40})
        self.assertEqual(wrong.status, 401)

    def test_state_files_belong_to_the_service_user_only(self):
        for name in ("config.toml", "users.toml"):
            info = os.stat(self.server.state / name)
            self.assertEqual(info.st_uid, self.server.user.pw_uid, name)
            self.assertEqual(info.st_mode & 0o077, 0, name)
        self.assertEqual((self.server.state / "config.toml").read_text(),
                         'host = "127.0.0.1"\nport = 8080\noperator_log = true\n'
                         'activity = true\n'
                         'seal_key_file = "/run/credentials/varnhold.service/seal-key"\n')

    def test_the_operator_log_is_on(self):
        answer = request(self.address, "POST", "/api/add_user",
                         {"Content-Type": "application/json",
                          "Authorization": f"Bearer {self.key}"},
                         {"username": "logged", "api_key": "L" * 40, "uuids": []})
        self.assertEqual(answer.status, 200, answer.body)
        self.server.stop()
        self.assertRegex(self.server.stderr_text, r"(?m)^\S+Z user-added by=admin user=logged ")
        self.server.start()

    def test_runs_confined(self):
        status = pathlib.Path(f"/proc/{self.server.process.pid}/status").read_text()
        fields = dict(line.split(":\t", 1) for line in status.splitlines() if ":\t" in line)
        self.assertEqual(fields["Uid"].split()[0], str(self.server.user.pw_uid))
        self.assertEqual(int(fields["CapBnd"], 16), 0)
        self.assertEqual(int(fields["CapEff"], 16), 0)
        self.assertEqual(fields["NoNewPrivs"].strip(), "1")
        self.assertEqual(fields["Seccomp"].strip(), "2")  # filtered
        mount_flags = os.statvfs(self.server.state / "static").f_flag
        self.assertTrue(mount_flags & os.ST_RDONLY)

    def test_runs_with_the_units_descriptor_limit(self):
        limits = pathlib.Path(f"/proc/{self.server.process.pid}/limits").read_text()
        found = re.search(r"(?m)^Max open files +(\d+) +(\d+) ", limits)
        self.assertIsNotNone(found, limits)
        self.assertEqual(found.groups(), (self.server.unit["LimitNOFILE"][-1],) * 2)

    def test_runs_within_the_units_task_and_memory_caps(self):
        if len(self.server.cgroups) != 2:
            self.skipTest("no cgroup v1 pids and memory hierarchies here")
        pid = self.server.process.pid
        pids, memory = self.server.cgroups
        self.assertIn(str(pid), (pids / "cgroup.procs").read_text().split())
        self.assertIn(str(pid), (memory / "cgroup.procs").read_text().split())
        tasks_max = int(self.server.unit["TasksMax"][-1])
        self.assertEqual(int((pids / "pids.max").read_text()), tasks_max)
        self.assertEqual(int((memory / "memory.limit_in_bytes").read_text()),
                         unit_bytes(self.server.unit["MemoryMax"][-1]))
        # One thread per processor and a few more, far from the cap.
        self.assertLessEqual(int((pids / "pids.current").read_text()),
                             os.cpu_count() + 16)


class FirstAdministratorTest(unittest.TestCase):
    """The first install: the postinst makes users.toml and the key file; the
    service's first start (its users.toml given to the service's user, as
    systemd does with the state directory) prints no key and takes the key."""

    @classmethod
    def setUpClass(cls):
        cls.holder = unittest.TestCase()
        cls.addClassCleanup(cls.holder.doCleanups)
        target = DpkgRoot(cls.holder)
        cls.root = target.root
        installed = target.ok("--install", SERVER_DEB, RELAY_DEB)
        cls.postinst_output = installed.stdout + installed.stderr
        cls.key_file = cls.root / ADMIN_KEY_FILE
        cls.key = cls.key_file.read_text().rstrip("\n")
        cls.users_path = cls.root / "var/lib/varnhold/users.toml"
        cls.users = cls.users_path.read_text()

        server = PackagedServer(extracted_package())
        try:
            server.write_state_file("users.toml", cls.users)
            address = server.start()
            cls.session = request(address, "GET", "/api/session",
                                  {"Authorization": f"Bearer {cls.key}"})
            # A change makes the server write users.toml itself.
            cls.added = request(address, "POST", "/api/add_user",
                                {"Content-Type": "application/json",
                                 "Authorization": f"Bearer {cls.key}"},
                                {"username": "second", "api_key": "S" * 40, "uuids": []})
            cls.rewritten = (server.state / "users.toml").read_text()
            server.stop()
            cls.stdout_lines = server.stdout_lines
            cls.journal = "\n".join(server.stdout_lines) + "\n" + server.stderr_text
        finally:
            server.close()

    def test_the_key_file_is_roots_alone_outside_the_state(self):
        info = os.stat(self.key_file)
        self.assertEqual((info.st_uid, info.st_gid, info.st_mode & 0o7777), (0, 0, 0o600))
        self.assertEqual(os.stat(self.key_file.parent).st_mode & 0o077, 0)
        self.assertRegex(self.key_file.read_text(), r"^[A-Za-z0-9]{40}\n$")
        state = (self.root / "var/lib/varnhold").resolve()
        self.assertFalse(self.key_file.resolve().is_relative_to(state))

    def test_users_toml_is_the_first_administrator_as_the_server_writes_it(self):
        found = re.fullmatch(r'\[\[user\]\]\nusername = "admin"\n'
                             r'api_key_hash = "([0-9a-f]{64})"\nsalt = "([A-Za-z0-9]{32})"\n'
                             r'uuids = \[\]\nadmin = true\n', self.users)
        self.assertIsNotNone(found, self.users)
        digest, salt = found.groups()
        self.assertEqual(hashlib.sha256((salt + self.key).encode()).hexdigest(), digest)
        # Byte for byte what the server writes for that user.
        self.assertEqual(self.added.status, 200, self.added.body)
        self.assertTrue(self.rewritten.startswith(self.users + "\n[[user]]\n"), self.rewritten)
        # Only root until the first start hands the state directory over.
        info = os.stat(self.users_path)
        self.assertEqual((info.st_uid, info.st_mode & 0o7777), (0, 0o600))
        self.assertEqual(os.readlink(self.root / "var/lib/varnhold"), "private/varnhold")
        for directory in ("var/lib/private", "var/lib/private/varnhold"):
            info = os.stat(self.root / directory)
            self.assertEqual((info.st_uid, info.st_mode & 0o7777), (0, 0o700), directory)

    def test_the_key_signs_in_to_the_service(self):
        self.assertEqual(self.session.status, 200, self.session.body)
        self.assertEqual(self.session.json()["username"], "admin")
        self.assertIs(self.session.json()["admin"], True)

    def test_the_first_start_shows_no_key(self):
        self.assertNotIn(self.key, self.journal)
        self.assertNotIn("users.toml not found, creating default", self.stdout_lines)
        self.assertFalse(any(line.startswith("Initial admin API key") for line in
                             self.stdout_lines), self.stdout_lines)
        self.assertIn("Listening on http://127.0.0.1:8080", self.stdout_lines)

    def test_the_postinst_names_the_file_and_never_the_key(self):
        self.assertIn(str(self.key_file), self.postinst_output)
        self.assertNotIn(self.key, self.postinst_output)


class ServiceRestartTest(unittest.TestCase):
    """The second start: the state is kept, the address comes from config.toml."""

    @classmethod
    def setUpClass(cls):
        cls.server = PackagedServer(extracted_package())
        cls.server.start()
        cls.key = cls.server.admin_key()
        cls.server.stop()
        cls.server.write_state_file("config.toml", 'host = "127.0.0.1"\nport = 8181\n')
        cls.address = cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def test_listens_on_the_address_of_config_toml(self):
        self.assertEqual(self.address, "127.0.0.1:8181")

    def test_keeps_the_first_key_and_prints_no_other(self):
        self.assertIsNone(self.server.admin_key())
        answer = request(self.address, "GET", "/api/session",
                         {"Authorization": f"Bearer {self.key}"})
        self.assertEqual(answer.status, 200)
        self.assertEqual(answer.json()["username"], "admin")


class SealedStateTest(unittest.TestCase):
    """The packaged service seals the account cache with its seal-key
    credential: the state directory, copied elsewhere, holds no token in
    clear, and the service starts again on the sealed file."""

    @staticmethod
    def accounts():
        out = []
        for index, (name, uuid) in enumerate(ACCOUNTS):
            record = cached_account(index, name, uuid)
            record["msa"]["data"]["access_token"] = f"SealedStateMsaAccessToken{index}"
            record["msa"]["data"]["refresh_token"] = f"SealedStateMsaRefreshToken{index}"
            record["xbl"]["data"]["token"] = f"SealedStateXboxUserToken{index}"
            record["mca"]["data"]["access_token"] = f"SealedStateMinecraftToken{index}"
            out.append(record)
        return out

    @staticmethod
    def secrets(record):
        return [record["msa"]["data"]["access_token"], record["msa"]["data"]["refresh_token"],
                record["xbl"]["data"]["token"], record["mca"]["data"]["access_token"]]

    @classmethod
    def setUpClass(cls):
        cls.server = PackagedServer(extracted_package())
        cls.server.start()
        cls.admin = cls.server.admin_key()
        cls.server.stop()
        cls.server.write_state_file("accounts_cache.json", json.dumps(cls.accounts()))
        # This start seals the clear cache (the first start with a key does).
        cls.address = cls.server.start()
        cls.server.stop()
        cls.sealed = (cls.server.state / "accounts_cache.json").read_text()
        cls.copy = pathlib.Path(tempfile.mkdtemp(prefix="varnhold-stolen-"))
        shutil.copytree(cls.server.state, cls.copy / "varnhold", symlinks=True,
                        ignore=shutil.ignore_patterns("static"))
        cls.address = cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        shutil.rmtree(cls.copy, ignore_errors=True)

    def test_a_copy_of_the_state_directory_holds_no_token_in_clear(self):
        files = [p for p in (self.copy / "varnhold").rglob("*") if p.is_file()]
        self.assertIn(self.copy / "varnhold/accounts_cache.json", files)
        tokens = [t for record in self.accounts() for t in self.secrets(record)]
        for path in files:
            data = path.read_bytes()
            for token in tokens:
                self.assertNotIn(token.encode(), data, path)
            self.assertNotIn(self.server.seal_key, data, path)
        # Sealed in place: the accounts are still there by name, their tokens "vh1:…".
        stored = json.loads((self.copy / "varnhold/accounts_cache.json").read_text())
        self.assertEqual([r["profile"]["name"] for r in stored], [n for n, _ in ACCOUNTS])
        for record in stored:
            for value in self.secrets(record):
                self.assertRegex(value, r"^vh1:[A-Za-z0-9_-]+$")

    def test_the_service_starts_on_the_sealed_file_and_serves_its_accounts(self):
        self.assertEqual((self.server.state / "accounts_cache.json").read_text(), self.sealed)
        answer = request(self.address, "GET", "/api/get_accounts",
                         {"Authorization": f"Bearer {self.admin}"})
        self.assertEqual(answer.status, 200, answer.body)
        self.assertEqual(sorted(a["name"] for a in answer.json()), sorted(n for n, _ in ACCOUNTS))
        self.assertNotIn(b"SealedState", answer.body)

    def test_the_copy_without_its_key_does_not_start(self):
        for key, line in (
                (os.urandom(32),
                 "server failed: accounts_cache.json: msa.data.access_token of account "
                 f"{ACCOUNTS[0][1]} does not open with the seal key (a wrong key, or the file "
                 "was altered)\n"),
                (b"short",
                 "server failed: seal key file /run/credentials/varnhold.service/seal-key holds "
                 "5 bytes; a seal key is exactly 32 random bytes\n")):
            with self.subTest(line=line):
                thief = PackagedServer(extracted_package(), seal_key=key)
                try:
                    for name in ("config.toml", "users.toml", "accounts_cache.json"):
                        thief.write_state_file(name,
                                               (self.copy / "varnhold" / name).read_text())
                    with self.assertRaises(AssertionError):
                        thief.start()
                    self.assertEqual(thief.stderr_text, line)
                    self.assertEqual((thief.state / "accounts_cache.json").read_text(),
                                     self.sealed)
                finally:
                    thief.close()


# ---------------------------------------------------------------------------
# docs/openapi.yaml against the server

ACCOUNTS = [
    ("Steve", "0123456789abcdef0123456789abcdef"),
    ("Alex", "fedcba9876543210fedcba9876543210"),
]
BOB_KEY = "bob-key-0123456789abcdefghijklmnopqrstuv"
CAROL_KEY = "carol-key-0123456789abcdefghijklmnopqrst"


def cached_account(index, name, uuid):
    far_future = 4102444800  # nothing needs a refresh
    hyphenated = f"{uuid[:8]}-{uuid[8:12]}-{uuid[12:16]}-{uuid[16:20]}-{uuid[20:]}"
    return {
        "cache_key": f"cachekey{index}",
        "msa": {"expires_at": far_future,
                "data": {"token_type": "bearer", "expires_in": 3600,
                         "scope": "XboxLive.signin offline_access",
                         "access_token": f"msa{index}", "refresh_token": f"refresh{index}",
                         "user_id": f"user{index}"}},
        "xbl": {"expires_at": far_future, "data": {"token": f"xbl{index}",
                                                   "user_hash": f"uhs{index}"}},
        "mca": {"expires_at": far_future,
                "data": {"username": f"mc{index}", "roles": [], "access_token": f"mca{index}",
                         "token_type": "Bearer", "expires_in": 86400}},
        "profile": {"id": hyphenated, "name": name, "skins": [], "capes": []},
    }


METHODS = {"get", "put", "post", "delete", "options", "head", "patch", "trace"}


def described_routes(document):
    return {(method.upper(), path) for path, item in document["paths"].items()
            for method in item if method in METHODS}


def route_table_routes():
    """The routes of the server's route table, read from its source: every
    get/post/del call of src/app/routes.cpp, under the prefix of its one nest().
    Any other path literal in that file is a form this reader does not know."""
    source = (REPO / "src/app/routes.cpp").read_text()
    source = re.sub(r"//[^\n]*", "", source)
    prefixes = re.findall(r'\.nest\(\s*"(/[^"]*)"', source)
    if len(prefixes) != 1:
        raise AssertionError(f"expected one nest() in routes.cpp, found {prefixes}")
    verbs = {"get": "GET", "post": "POST", "del": "DELETE"}
    calls = re.findall(r'\.(\w+)\(\s*"(/[^"]*)"', source)
    routes = set()
    for call, path in calls:
        if call == "nest":
            continue
        if call not in verbs:
            raise AssertionError(f"routes.cpp: unknown route call .{call}(\"{path}\")")
        routes.add((verbs[call], prefixes[0] + path))
    literals = re.findall(r'"(/[^"]*)"', source)
    if len(literals) != len(calls):
        raise AssertionError("routes.cpp has path literals outside get/post/del/nest calls")
    return routes


class ApiDescriptionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.document = yaml.safe_load((REPO / "docs/openapi.yaml").read_text())
        cls.server = PackagedServer(extracted_package())
        cls.server.start()
        cls.admin = cls.server.admin_key()
        cls.server.stop()
        cls.server.write_state_file("config.toml",
                                    'host = "127.0.0.1"\nport = 0\nactivity = true\n')
        cls.server.write_state_file("accounts_cache.json", json.dumps(
            [cached_account(i, name, uuid) for i, (name, uuid) in enumerate(ACCOUNTS)]))
        cls.address = cls.server.start()
        cls.called = set()
        answer = request(cls.address, "POST", "/api/add_user",
                         {"Authorization": f"Bearer {cls.admin}",
                          "Content-Type": "application/json"},
                         {"username": "bob", "api_key": BOB_KEY, "uuids": [ACCOUNTS[0][1]]})
        if answer.status != 200:
            raise AssertionError(f"could not add bob: {answer.status}")

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    # -- the description itself

    def resolve(self, node):
        while isinstance(node, dict) and "$ref" in node:
            ref = node["$ref"]
            self.assertTrue(ref.startswith("#/"), ref)
            node = self.document
            for part in ref[2:].split("/"):
                node = node[part]
        return node

    def test_description_is_openapi_3_1_with_both_security_schemes(self):
        document = self.document
        self.assertRegex(document["openapi"], r"^3\.1\.\d+$")
        self.assertEqual(document["info"]["version"], project_version())
        schemes = document["components"]["securitySchemes"]
        bearer = [s for s in schemes.values() if s["type"] == "http" and s["scheme"] == "bearer"]
        cookie = [s for s in schemes.values() if s["type"] == "apiKey" and s["in"] == "cookie"]
        self.assertEqual(len(bearer), 1)
        self.assertEqual([s["name"] for s in cookie], ["varnhold_session"])
        names = set(schemes)
        self.assertEqual({name for req in document["security"] for name in req}, names)
        operation_ids = []
        for path, item in document["paths"].items():
            for method, operation in item.items():
                if method not in METHODS:
                    continue
                operation_ids.append(operation["operationId"])
                self.assertTrue(operation["responses"], f"{method} {path}")
                for requirement in operation.get("security", []):
                    self.assertTrue(set(requirement) <= names)
        self.assertEqual(len(operation_ids), len(set(operation_ids)))
        # Only the login is public.
        public = [(m, p) for p, item in document["paths"].items() for m, op in item.items()
                  if m in METHODS and op.get("security") == []]
        self.assertEqual(public, [("post", "/api/login")])

    def test_every_reference_resolves_and_every_schema_is_valid(self):
        def walk(node):
            if isinstance(node, dict):
                if "$ref" in node:
                    self.resolve(node)
                for value in node.values():
                    walk(value)
            elif isinstance(node, list):
                for value in node:
                    walk(value)
        walk(self.document)
        for name, schema in self.document["components"]["schemas"].items():
            jsonschema.Draft202012Validator.check_schema(schema)

    def test_the_tunnel_points_to_its_protocol(self):
        operation = self.document["paths"]["/api/authenticate"]["get"]
        target = operation["externalDocs"]["url"]
        self.assertTrue((REPO / "docs" / target).is_file(), target)
        self.assertIn("101", operation["responses"])

    # -- described routes against the route table

    def test_every_route_is_described_and_every_description_is_a_route(self):
        self.assertEqual(route_table_routes(), described_routes(self.document))

    def test_the_server_serves_every_described_route_with_exactly_its_methods(self):
        by_path = {}
        for method, path in described_routes(self.document):
            by_path.setdefault(path, set()).add(method)
        for path, methods in by_path.items():
            answer = request(self.address, "PATCH", path,
                             {"Authorization": f"Bearer {self.admin}"})
            self.assertEqual(answer.status, 405, path)
            allowed = {m.strip() for m in answer.header("allow").split(",")}
            if "GET" in methods:
                methods = methods | {"HEAD"}
            self.assertEqual(allowed, methods, path)
        # A path that is not a route falls to the web interface's files,
        # without authentication.
        self.assertEqual(request(self.address, "GET", "/api/no_such_route").status, 404)

    # -- answers against the description

    def check_answer(self, method, path, answer):
        """The answer's status is documented for the operation, and its
        headers and body match the documented response."""
        operation = self.document["paths"][path][method.lower()]
        responses = operation["responses"]
        where = f"{method} {path} -> {answer.status}"
        response = responses.get(str(answer.status), responses.get("default"))
        self.assertIsNotNone(response, f"{where}: status not described")
        response = self.resolve(response)
        for name, header in response.get("headers", {}).items():
            value = answer.header(name)
            self.assertIsNotNone(value, f"{where}: header {name} missing")
            self.validate(value, header["schema"], f"{where}: header {name}")
        content = response.get("content")
        if not answer.body:
            if content:
                text = content.get("text/plain")
                self.assertIsNotNone(text, f"{where}: empty body where {list(content)} described")
                self.validate("", text["schema"], f"{where}: empty body")
            return
        self.assertIsNotNone(content, f"{where}: body {answer.body[:80]!r} where none described")
        media_type = (answer.header("content-type") or "").split(";")[0].strip()
        self.assertIn(media_type, content, f"{where}: content type {media_type}")
        schema = content[media_type]["schema"]
        if media_type == "application/json":
            self.validate(json.loads(answer.body), schema, f"{where}: body")
        else:
            self.validate(answer.body.decode(), schema, f"{where}: body")

    def validate(self, value, schema, where):
        validator = jsonschema.Draft202012Validator(
            schema, resolver=jsonschema.RefResolver("", self.document))
        errors = [error.message for error in validator.iter_errors(value)]
        self.assertEqual(errors, [], f"{where}: {value!r}")

    def call(self, expected, method, path, query="", key=None, headers=None, body=None):
        """Calls the server and checks the answer against the description and
        against the expected status."""
        all_headers = dict(headers or {})
        if key:
            all_headers["Authorization"] = f"Bearer {key}"
        if isinstance(body, (dict, list)):
            all_headers.setdefault("Content-Type", "application/json")
        answer = request(self.address, method, path + query, all_headers, body)
        with self.subTest(f"{method} {path}{query} -> {expected}"):
            self.assertEqual(answer.status, expected, answer.body[:200])
            self.check_answer(method, path, answer)
        type(self).called.add((method, path))
        return answer

    def upgrade(self, expected, query, key=None, extra=None, drop=()):
        headers = {"Connection": "Upgrade", "Upgrade": "websocket",
                   "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version": "13"}
        if key:
            headers["Authorization"] = f"Bearer {key}"
        headers.update(extra or {})
        for name in drop:
            headers.pop(name)
        answer = websocket_upgrade(self.address, "/api/authenticate" + query, headers)
        with self.subTest(f"upgrade {query} -> {expected}"):
            self.assertEqual(answer.status, expected, answer.body[:200])
            self.check_answer("GET", "/api/authenticate", answer)
        type(self).called.add(("GET", "/api/authenticate"))
        return answer

    def test_answers_match_the_description(self):
        admin, bob = self.admin, BOB_KEY
        steve, alex = ACCOUNTS[0][1], ACCOUNTS[1][1]
        json_type = {"Content-Type": "application/json"}
        text_type = {"Content-Type": "text/plain"}

        # Sessions.
        login = self.call(200, "POST", "/api/login", body={"api_key": admin})
        cookie = login.header("set-cookie").split(";")[0]
        self.call(401, "POST", "/api/login", body={"api_key": "short"})
        self.call(415, "POST", "/api/login", headers=text_type, body='{"api_key":"x"}')
        self.call(400, "POST", "/api/login", headers=json_type, body="{not json")
        self.call(422, "POST", "/api/login", body={})
        self.call(413, "POST", "/api/login", headers=json_type,
                  body='{"api_key":"' + "a" * (3 * 1024 * 1024) + '"}')
        self.call(200, "GET", "/api/session", key=bob)
        self.call(200, "GET", "/api/session", headers={"Cookie": cookie})
        self.call(401, "GET", "/api/session")
        self.call(204, "POST", "/api/logout", headers={"Cookie": cookie})
        self.call(401, "GET", "/api/session", headers={"Cookie": cookie})
        self.call(401, "POST", "/api/logout")
        # A cookie-authenticated unsafe request from a foreign origin.
        cookie = self.call(200, "POST", "/api/login", body={"api_key": bob}).header(
            "set-cookie").split(";")[0]
        foreign = {"Cookie": cookie, "Origin": "https://elsewhere.example"}
        self.call(403, "POST", "/api/logout", headers=foreign)
        self.call(403, "POST", "/api/certificates", f"?uuid={steve}", headers=foreign)
        self.upgrade(403, f"?uuid={steve}&server_id=abc", extra=foreign)
        self.call(204, "POST", "/api/logout",
                  headers={"Cookie": cookie, "Origin": f"http://{self.address}"})

        # Users.
        names = self.call(200, "GET", "/api/get_users", key=admin).json()
        self.assertEqual(names, ["admin", "bob"])
        self.call(403, "GET", "/api/get_users", key=bob)
        self.call(401, "GET", "/api/get_users")
        self.call(200, "GET", "/api/get_user", "?name=bob", key=admin)
        self.call(200, "GET", "/api/get_user", "?name=bob", key=bob)
        self.call(400, "GET", "/api/get_user", "?name=", key=admin)
        self.call(400, "GET", "/api/get_user", "", key=admin)
        self.call(403, "GET", "/api/get_user", "?name=admin", key=bob)
        self.call(404, "GET", "/api/get_user", "?name=nobody", key=admin)
        self.call(200, "POST", "/api/add_user", key=admin,
                  body={"username": "carol", "api_key": CAROL_KEY, "uuids": [], "admin": False})
        self.call(400, "POST", "/api/add_user", key=admin, body={"username": "dave"})
        self.call(400, "POST", "/api/add_user", key=admin, headers=json_type, body="[")
        self.call(403, "POST", "/api/add_user", key=bob, body={"username": "erin"})
        self.call(415, "POST", "/api/add_user", key=admin, headers=text_type, body="{}")
        self.call(422, "POST", "/api/add_user", key=admin, body={"api_key": CAROL_KEY})
        self.call(200, "DELETE", "/api/remove_user", "?name=carol", key=admin)
        self.call(404, "DELETE", "/api/remove_user", "?name=carol", key=admin)
        self.call(400, "DELETE", "/api/remove_user", "?name=", key=admin)
        self.call(400, "DELETE", "/api/remove_user", "", key=admin)
        self.call(403, "DELETE", "/api/remove_user", "?name=bob", key=bob)
        self.call(409, "DELETE", "/api/remove_user", "?name=admin", key=admin)

        # Accounts.
        listed = self.call(200, "GET", "/api/get_accounts", key=admin).json()
        self.assertEqual(listed, [{"name": n, "uuid": u} for n, u in ACCOUNTS])
        self.assertEqual(self.call(200, "GET", "/api/get_accounts", key=bob).json(),
                         [{"name": "Steve", "uuid": steve}])
        self.call(401, "GET", "/api/get_accounts")
        # The Minecraft services are out of reach here (loopback only).
        self.call(502, "POST", "/api/certificates", f"?uuid={steve.upper()}", key=admin)
        self.call(404, "POST", "/api/certificates", f"?uuid={alex}", key=bob)
        self.call(404, "POST", "/api/certificates", "?uuid=not-a-uuid", key=admin)
        self.call(400, "POST", "/api/certificates", "", key=admin)
        self.call(401, "POST", "/api/certificates", f"?uuid={steve}")
        self.call(500, "POST", "/api/add_account", key=admin, body={})
        self.call(403, "POST", "/api/add_account", key=bob, body={})
        self.call(415, "POST", "/api/add_account", key=admin, headers=text_type, body="{}")
        self.call(400, "POST", "/api/add_account", key=admin, headers=json_type, body="{")
        self.call(422, "POST", "/api/add_account", key=admin, body=[])
        self.call(401, "POST", "/api/add_account", body={})
        sign_ins = self.call(200, "GET", "/api/sign_ins", key=admin).json()
        self.assertEqual(sign_ins[0]["started_by"], "admin")
        self.call(403, "GET", "/api/sign_ins", key=bob)
        self.call(401, "GET", "/api/sign_ins")
        self.call(403, "DELETE", "/api/remove_account", f"?uuid={alex}", key=bob)
        self.call(400, "DELETE", "/api/remove_account", "?uuid=not-a-uuid", key=admin)
        self.call(400, "DELETE", "/api/remove_account", "", key=admin)
        self.call(404, "DELETE", "/api/remove_account", "?uuid=" + "0" * 32, key=admin)

        # The tunnel (the relaying itself is tunnel-protocol.md's business).
        self.upgrade(101, f"?uuid={steve}&server_id=abc", key=bob)
        self.upgrade(401, f"?uuid={steve}&server_id=abc")
        self.upgrade(404, f"?uuid={alex}&server_id=abc", key=bob)
        self.upgrade(400, f"?uuid={alex}&server_id=" + "x" * 129, key=admin)
        self.upgrade(400, f"?uuid={alex}", key=admin)
        self.upgrade(400, f"?uuid={alex}&server_id=abc", key=admin, drop=["Sec-WebSocket-Key"])

        self.call(200, "DELETE", "/api/remove_account", f"?uuid={alex}", key=admin)
        self.assertEqual(len(self.call(200, "GET", "/api/get_accounts", key=admin).json()), 1)

        # The activity record (on in this server's config.toml).
        page = self.call(200, "GET", "/api/activity", key=admin).json()
        self.assertIn("login", [event["kind"] for event in page["events"]])
        self.call(200, "GET", "/api/activity", "?kind=join,login&limit=5", key=bob)
        self.call(422, "GET", "/api/activity", "?limit=0", key=bob)
        self.call(400, "GET", "/api/activity", "?limit=1&limit=2", key=bob)
        self.call(401, "GET", "/api/activity")

        # Every described operation was called.
        self.assertEqual(described_routes(self.document) - type(self).called, set())


# ---------------------------------------------------------------------------
# A real Prometheus scraping the packaged server, both ways


METRICS_TOKEN = "PackageMetricsToken0123456789"


def free_loopback_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class PrometheusScrapeTest(unittest.TestCase):
    """Debian's Prometheus, on loopback with its storage in a temporary
    directory, scrapes the packaged server (run as the unit runs it) on the
    metrics listener and, with the token, on the main listener; the joins
    counter is read back through Prometheus's own query API."""

    @classmethod
    def setUpClass(cls):
        cls.server = PackagedServer(extracted_package())
        cls.server.start()
        cls.server.stop()
        config = (cls.server.state / "config.toml").read_text()
        cls.metrics_port = free_loopback_port()
        cls.server.write_state_file(
            "config.toml", config + f'metrics_listen = "127.0.0.1:{cls.metrics_port}"\n'
            'metrics_token_file = "metrics.token"\n')
        cls.server.write_state_file("metrics.token", METRICS_TOKEN + "\n")
        cls.address = cls.server.start()
        cls.scratch = pathlib.Path(tempfile.mkdtemp(prefix="varnhold-prometheus-"))
        token_file = cls.scratch / "token"
        token_file.write_text(METRICS_TOKEN + "\n")
        config_file = cls.scratch / "prometheus.yml"
        config_file.write_text(yaml.safe_dump({
            "global": {"scrape_interval": "1s", "scrape_timeout": "1s"},
            "scrape_configs": [
                {"job_name": "listener",
                 "static_configs": [{"targets": [f"127.0.0.1:{cls.metrics_port}"]}]},
                {"job_name": "token",
                 "authorization": {"credentials_file": str(token_file)},
                 "static_configs": [{"targets": [cls.address]}]},
            ]}))
        cls.prometheus_port = free_loopback_port()
        cls.prometheus_log = open(cls.scratch / "prometheus.log", "wb")
        cls.prometheus = subprocess.Popen(
            ["prometheus", f"--config.file={config_file}",
             f"--storage.tsdb.path={cls.scratch / 'data'}",
             f"--web.listen-address=127.0.0.1:{cls.prometheus_port}"],
            stdin=subprocess.DEVNULL, stdout=cls.prometheus_log, stderr=subprocess.STDOUT)

    @classmethod
    def tearDownClass(cls):
        cls.prometheus.terminate()
        try:
            cls.prometheus.wait(timeout=20)
        except subprocess.TimeoutExpired:
            cls.prometheus.kill()
            cls.prometheus.wait()
        cls.prometheus_log.close()
        shutil.rmtree(cls.scratch, ignore_errors=True)
        cls.server.close()

    def query(self, expression):
        """The query's result vector, or None while Prometheus cannot answer."""
        target = "/api/v1/query?" + urllib.parse.urlencode({"query": expression})
        try:
            answer = request(f"127.0.0.1:{self.prometheus_port}", "GET", target)
        except OSError:
            return None
        if answer.status != 200:
            return None
        document = answer.json()
        return document["data"]["result"] if document.get("status") == "success" else None

    def until(self, expression, done, limit=90):
        """Queries until `done(result)` holds; the last result. Bounded by `limit` seconds."""
        deadline = time.monotonic() + limit
        result = None
        while time.monotonic() < deadline:
            result = self.query(expression)
            if result is not None and done(result):
                return result
            time.sleep(0.5)
        log = (self.scratch / "prometheus.log").read_text(errors="replace")
        self.fail(f"{expression}: {result!r}\nprometheus: {log[-3000:]}")

    def test_prometheus_reads_the_joins_counter_back_from_both_scrapes(self):
        results = ("ok", "handshake", "timeout", "write", "read", "status", "other")
        for job in ("listener", "token"):
            found = self.until(f'varnhold_joins_total{{job="{job}"}}',
                               lambda r: len(r) == len(results))
            self.assertEqual(sorted(s["metric"]["result"] for s in found), sorted(results))
            for series in found:
                self.assertEqual(series["value"][1], "0", series)
                self.assertNotIn("user", series["metric"])
        up = self.until("up", lambda r: len(r) == 2 and all(s["value"][1] == "1" for s in r))
        self.assertEqual(sorted(s["metric"]["job"] for s in up), ["listener", "token"])

    def test_the_process_metrics_work_under_the_units_confinement(self):
        for name in ("process_start_time_seconds", "process_resident_memory_bytes",
                     "process_open_fds", "process_cpu_seconds_total"):
            found = self.until(f'{name}{{job="listener"}}', lambda r: len(r) == 1)
            self.assertGreater(float(found[0]["value"][1]), 0, name)
        start = float(self.until('process_start_time_seconds{job="listener"}',
                                 lambda r: len(r) == 1)[0]["value"][1])
        self.assertLess(abs(start - time.time()), 600)

    def test_a_login_moves_the_counter_prometheus_reads(self):
        answer = request(self.address, "POST", "/api/login",
                         {"Content-Type": "application/json"}, {"api_key": "x" * 40})
        self.assertEqual(answer.status, 401)
        self.until('varnhold_logins_total{job="token",outcome="failed"}',
                   lambda r: len(r) == 1 and float(r[0]["value"][1]) >= 1)
        wrong = request(self.address, "GET", "/metrics", {"Authorization": "Bearer wrong"})
        self.assertEqual(wrong.status, 401)


def main():
    global SERVER_DEB, RELAY_DEB, OLD_DEB
    if len(sys.argv) != 4:
        sys.exit("usage: test_package.py VARNHOLD.deb VARNHOLD-RELAY.deb OLD-VARNHOLD.deb")
    SERVER_DEB, RELAY_DEB, OLD_DEB = (str(pathlib.Path(arg).resolve()) for arg in sys.argv[1:])
    if os.geteuid() != 0:
        sys.exit("test_package.py: needs root (dpkg --root, bind mounts, setpriv)")
    loader = unittest.TestLoader()
    suite = unittest.TestSuite(loader.loadTestsFromTestCase(case) for case in (
        PackageTest, ManPageTest, NodeTarballTest, UnitTest, MaintainerScriptsTest,
        RelayAloneTest, UpgradeTest, ServiceRunTest, FirstAdministratorTest,
        ServiceRestartTest, SealedStateTest,
        ApiDescriptionTest, PrometheusScrapeTest))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if _extracted is not None:
        shutil.rmtree(_extracted, ignore_errors=True)
    # A test with failing subtests is one failed test.
    failed = len({getattr(test, "test_case", test).id()
                  for test, _ in result.failures + result.errors})
    print(f"package: {result.testsRun - failed} passed, {failed} failed")
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
