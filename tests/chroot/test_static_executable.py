"""The static Linux executable (scripts/build-native.sh) where the users are:
in a root that holds only the executable, /etc/hosts, /etc/resolv.conf and a
CA bundle (no C library, no loader), it prints its version, scaffolds,
validates, lists a publish and asks a loopback HTTPS portal, found by name
and by address, who is logged in. A machine without CA certificates fails
closed, and a root whose nsswitch.conf names modules that are there to be
loaded (mdns4_minimal, resolve, myhostname) still resolves and never loads
one; scripts/check-elf.sh takes it alone and refuses a dynamic executable or
a file beside it. The roots are entered with unshare, as root or, for any
other user, in a user namespace of its own; the arm64 executable runs
through binfmt_misc.

    NORVANE_BIN=build-native-linux-x64/out/norvane python3 -m pytest tests/chroot
"""
import os
import pathlib
import random
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from fake_portal import FakePortal  # noqa: E402
from norvane_test import BIN, SOURCE_DIR, project_version  # noqa: E402

HOSTS = "127.0.0.1 localhost\n::1 localhost ip6-localhost\n127.0.0.1 portal.norvane.test\n"
BUNDLE = "etc/ssl/certs/ca-certificates.crt"
ADA = "✓ Logged in as Ada (ada@example.com) on {}\n"
# The lines of a desktop system's nsswitch.conf that name modules.
NSSWITCH = ("passwd: files systemd\ngroup: files systemd\n"
            "hosts: mdns4_minimal [NOTFOUND=return] resolve [!UNAVAIL=return] myhostname files dns\n")
MODULES = ("mdns4_minimal", "resolve", "myhostname", "systemd")
# A module that, once loaded, leaves a mark and ends the process.
TRAP = """
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
__attribute__((constructor)) static void loaded(void) {
  close(open("/nss-module-loaded", O_CREAT | O_WRONLY, 0644));
  abort();
}
"""
# A static program that looks a user and a host up through the C library.
LOOKUP = """
#include <netdb.h>
#include <pwd.h>
#include <stddef.h>
int main(void) {
  struct addrinfo *found = NULL;
  getpwuid(0);
  return getaddrinfo("portal.norvane.test", "443", NULL, &found) != 0;
}
"""


def machine():
    """The executable's CPU as (GNU triplet, C compiler)."""
    with open(BIN, "rb") as f:
        head = f.read(20)
    arm64 = int.from_bytes(head[18:20], "little") == 183  # EM_AARCH64
    return ("aarch64-linux-gnu", "aarch64-linux-gnu-gcc") if arm64 else ("x86_64-linux-gnu", "gcc")


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    """A test CA and a server certificate it signed for the portal's names and addresses."""
    d = tmp_path_factory.mktemp("certs")

    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=d, check=True, capture_output=True)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Norvane Test CA")
    openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    (d / "names.ext").write_text(
        "subjectAltName=DNS:localhost,DNS:portal.norvane.test,DNS:registry.norvane.test,IP:127.0.0.1,IP:::1\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-days", "2", "-extfile", "names.ext", "-out", "server.pem")
    return d


@pytest.fixture(scope="module")
def portal(certs):
    """The fake portal behind TLS, on 127.0.0.1."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certs / "server.pem", certs / "server.key")
    fake = FakePortal()
    fake._server.socket = context.wrap_socket(fake._server.socket, server_side=True)
    with fake:
        yield fake


def make_root(path, certs, bundle=BUNDLE, nameserver="127.0.0.1"):
    """A root with the executable in /bin, hosts, resolv.conf naming `nameserver`, the CA bundle at
    `bundle` (None: none)."""
    (path / "bin").mkdir(parents=True)
    shutil.copy2(BIN, path / "bin" / "norvane")
    (path / "etc").mkdir()
    (path / "etc" / "hosts").write_text(HOSTS)
    (path / "etc" / "resolv.conf").write_text(f"nameserver {nameserver}\n")
    if bundle:
        (path / bundle).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(certs / "ca.pem", path / bundle)
    for d in ("tmp", "home", "work"):
        (path / d).mkdir()
    return path


def run_in(root, *args, wd="/work", env=None, program="/bin/norvane"):
    """Runs `program` inside `root` with a bare environment."""
    full_env = {"PATH": "/bin", "HOME": "/home", "TMPDIR": "/tmp", "NO_COLOR": "1", **(env or {})}
    full_env = {k: v for k, v in full_env.items() if v is not None}
    # A user other than root may change its root inside a user namespace where it is root.
    as_root = [] if os.geteuid() == 0 else ["--map-root-user"]
    return subprocess.run(["unshare", *as_root, f"--root={root}", f"--wd={wd}", program, *args], env=full_env,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)


def whoami(root, url, **env):
    return run_in(root, "whoami", env={"NORVANE_TOKEN": "ci-token", "NORVANE_PORTAL": url, **env})


@pytest.fixture
def root(tmp_path, certs):
    return make_root(tmp_path / "root", certs)


def test_the_root_holds_no_c_library(root):
    assert sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file()) == sorted([
        "bin/norvane", BUNDLE, "etc/hosts", "etc/resolv.conf"])


def test_version(root):
    r = run_in(root, "version")
    assert (r.returncode, r.stdout, r.stderr) == (0, f"norvane v{project_version()}\n", "")


def test_scaffold_validate_and_publish_dry_run(root):
    r = run_in(root, "scaffold", "my-space")
    assert (r.returncode, r.stderr) == (0, ""), r.stdout
    assert (root / "work" / "my-space" / "space.manifest.json").is_file()
    r = run_in(root, "validate", wd="/work/my-space")
    assert (r.returncode, r.stderr) == (0, ""), r.stdout
    assert "✓ Valid!" in r.stdout
    r = run_in(root, "publish", "--dry-run", wd="/work/my-space")
    assert r.returncode == 0, r.stdout + r.stderr
    assert "space.manifest.json" in r.stdout and "Archive: " in r.stdout


def test_validate_the_sample_space(root):
    shutil.copytree(SOURCE_DIR / "examples" / "sample-space", root / "work" / "sample")
    r = run_in(root, "validate", wd="/work/sample")
    assert (r.returncode, r.stderr) == (0, ""), r.stdout
    assert "✓ Valid!" in r.stdout


@pytest.mark.parametrize("host", ["localhost", "127.0.0.1", "portal.norvane.test"])
def test_whoami_over_https_by_name_and_by_address(root, portal, host):
    url = f"https://{host}:{portal._server.server_address[1]}"
    r = whoami(root, url)
    assert (r.returncode, r.stdout, r.stderr) == (0, ADA.format(url), "")


def test_ssl_cert_file_names_a_bundle_elsewhere(tmp_path, certs, portal):
    root = make_root(tmp_path / "root", certs, bundle="opt/trust/ca.pem")
    url = f"https://localhost:{portal._server.server_address[1]}"
    r = whoami(root, url, SSL_CERT_FILE="/opt/trust/ca.pem")
    assert (r.returncode, r.stdout, r.stderr) == (0, ADA.format(url), "")


def test_without_ca_certificates_https_fails_closed_and_says_how_to_name_them(tmp_path, certs, portal):
    root = make_root(tmp_path / "root", certs, bundle=None)
    r = whoami(root, f"https://localhost:{portal._server.server_address[1]}")
    assert r.returncode == 1
    lines = r.stdout.splitlines()
    assert len(lines) == 1 and lines[0].startswith("✗ "), r.stdout
    assert "SSL_CERT_FILE" in lines[0], lines[0]


class FakeDns:
    """A DNS server on UDP port 53 of a loopback address: A records for `names`, no other records,
    NXDOMAIN for any other name; with `silent`, it answers nothing. Asked names go to `asked`."""

    def __init__(self, address, names, silent=False):
        self.names, self.silent, self.asked = names, silent, []
        self._socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._socket.bind((address, 53))
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while True:
            try:
                query, client = self._socket.recvfrom(512)
            except OSError:
                return
            answer = self._answer(query)
            if answer is not None:
                self._socket.sendto(answer, client)

    def _answer(self, query):
        labels, at = [], 12
        while query[at]:
            labels.append(query[at + 1:at + 1 + query[at]].decode())
            at += 1 + query[at]
        qtype = struct.unpack("!H", query[at + 1:at + 3])[0]
        question = query[12:at + 5]
        name = ".".join(labels).lower()
        self.asked.append((name, qtype))
        if self.silent:
            return None
        found = self.names.get(name)
        records = b""
        if found is not None and qtype == 1:  # A
            records = struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton(found)
        # Response, recursion desired and available; NXDOMAIN for a name it does not know.
        flags = 0x8180 | (3 if found is None else 0)
        header = struct.pack("!HHHHHH", struct.unpack("!H", query[:2])[0], flags, 1, 1 if records else 0, 0, 0)
        return header + question + records

    def close(self):
        self._socket.close()


@pytest.fixture
def dns_root(tmp_path, certs):
    """A root whose resolv.conf names a DNS server of its own on a loopback address, which knows
    registry.norvane.test (a name /etc/hosts does not hold)."""
    for attempt in range(20):
        address = f"127.53.{random.randrange(256)}.{random.randrange(1, 255)}"
        try:
            server = FakeDns(address, {"registry.norvane.test": "127.0.0.1"})
            break
        except PermissionError:
            pytest.skip("binding UDP port 53 needs root")
        except OSError:  # taken by a case beside this one
            continue
    else:
        raise AssertionError("no free loopback address for the DNS server")
    try:
        yield make_root(tmp_path / "root", certs, nameserver=address), server
    finally:
        server.close()


def test_a_name_outside_hosts_is_asked_of_the_dns_server_of_resolv_conf(dns_root, portal):
    root, dns = dns_root
    url = f"https://registry.norvane.test:{portal._server.server_address[1]}"
    r = whoami(root, url)
    assert (r.returncode, r.stdout, r.stderr) == (0, ADA.format(url), "")
    assert ("registry.norvane.test", 1) in dns.asked
    # A name in /etc/hosts is never asked of the server.
    r = whoami(root, f"https://portal.norvane.test:{portal._server.server_address[1]}")
    assert r.returncode == 0, r.stdout + r.stderr
    assert all(name != "portal.norvane.test" for name, _ in dns.asked), dns.asked


def test_a_name_the_dns_server_does_not_know_fails_with_one_line_at_once(dns_root, portal):
    root, dns = dns_root
    started = time.monotonic()
    r = whoami(root, f"https://nowhere.norvane.test:{portal._server.server_address[1]}")
    assert time.monotonic() - started < 10
    assert r.returncode == 1
    lines = r.stdout.splitlines()
    assert len(lines) == 1 and lines[0].startswith("✗ ") and "nowhere.norvane.test" in lines[0], r.stdout
    assert ("nowhere.norvane.test", 1) in dns.asked


@pytest.fixture
def nss_root(tmp_path, certs):
    """A root whose nsswitch.conf names modules that lie where the C library
    looks for them, each of which, when loaded, marks /nss-module-loaded and
    aborts; with a shared C library beside them so that they could load."""
    root = make_root(tmp_path / "root", certs)
    triplet, cc = machine()
    (root / "etc" / "nsswitch.conf").write_text(NSSWITCH)
    (root / "etc" / "passwd").write_text("root:x:0:0:root:/home:/bin/sh\n")
    source = tmp_path / "trap.c"
    source.write_text(TRAP)
    host_libc = pathlib.Path(f"/lib/{triplet}/libc.so.6")
    if not host_libc.exists():
        host_libc = pathlib.Path(f"/usr/{triplet}/lib/libc.so.6")
    for libdir in (root / "lib" / triplet, root / "usr" / "lib" / triplet):
        libdir.mkdir(parents=True)
        shutil.copy(host_libc, libdir / "libc.so.6")
        for loader in host_libc.parent.glob("ld-linux*.so.*"):
            shutil.copy(loader, libdir / loader.name)
        for module in MODULES:
            subprocess.run([cc, "-shared", "-fPIC", "-o", str(libdir / f"libnss_{module}.so.2"), str(source)],
                           check=True)
    return root


def test_a_static_c_library_lookup_would_load_the_modules(nss_root, tmp_path):
    # The trap holds: glibc's own static look-ups load them (and die).
    source = tmp_path / "lookup.c"
    source.write_text(LOOKUP)
    _, cc = machine()
    subprocess.run([cc, "-static", "-o", str(nss_root / "bin" / "lookup"), str(source)], check=True,
                   capture_output=True)
    run_in(nss_root, program="/bin/lookup")
    assert (nss_root / "nss-module-loaded").exists()


@pytest.mark.parametrize("host", ["localhost", "portal.norvane.test"])
def test_names_resolve_without_loading_a_name_service_module(nss_root, portal, host):
    url = f"https://{host}:{portal._server.server_address[1]}"
    # No HOME: the home folder comes from the user's entry in /etc/passwd.
    r = whoami(nss_root, url, HOME=None)
    assert not (nss_root / "nss-module-loaded").exists()
    assert (r.returncode, r.stdout, r.stderr) == (0, ADA.format(url), "")
    r = run_in(nss_root, "scaffold", "my-space", env={"HOME": None})
    assert not (nss_root / "nss-module-loaded").exists()
    assert r.returncode == 0, r.stdout + r.stderr


@pytest.mark.parametrize("case", ["alone", "beside", "dynamic"])
def test_check_elf_takes_the_static_executable_alone(tmp_path, case):
    folder = tmp_path / "bin"
    folder.mkdir()
    if case == "dynamic":
        source = tmp_path / "hello.c"
        source.write_text("int main(void) { return 0; }\n")
        subprocess.run([machine()[1], "-o", str(folder / "norvane"), str(source)], check=True)
    else:
        shutil.copy2(BIN, folder / "norvane")
    if case == "beside":
        (folder / "libnorvane-heavy.so").write_bytes(b"\x7fELF")
    r = subprocess.run([str(SOURCE_DIR / "scripts" / "check-elf.sh"), str(folder)], capture_output=True, text=True)
    if case == "alone":
        assert (r.returncode, r.stderr) == (0, ""), r.stderr
        assert "static, no interpreter, no NEEDED" in r.stdout
        return
    assert r.returncode == 1
    if case == "beside":
        assert "libnorvane-heavy.so is beside the executable" in r.stderr
    else:
        assert "norvane has a program interpreter" in r.stderr
        assert "norvane needs the shared library libc.so.6" in r.stderr
