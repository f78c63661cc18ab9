"""Cases of the seam checker on small made-up trees: each rule fails on a
breach and stays quiet on the same code where it belongs."""

import importlib.util
import pathlib

import pytest

_spec = importlib.util.spec_from_file_location("check_seam", pathlib.Path(__file__).with_name("check_seam.py"))
check_seam = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(check_seam)


def breaches(tmp_path, files):
    for rel, text in files.items():
        path = tmp_path / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return check_seam.breaches(tmp_path)


@pytest.mark.parametrize("rel, text, expected", [
    ("cmd/root.cc", "#ifdef _WIN32\n#endif\n", "cmd/root.cc: tests the platform macro _WIN32 outside sys/"),
    ("ui/x.cc", "#if defined(__APPLE__) || defined(__linux__)\n#endif\n",
     "ui/x.cc: tests the platform macro __APPLE__ outside sys/"),
    ("ui/style.cc", 'const char* t = std::getenv("TERM");\n', "ui/style.cc: calls getenv outside sys/"),
    ("dist/dist.cc", "::gmtime_r(&now, &utc);\n", "dist/dist.cc: calls gmtime_r outside sys/"),
    ("ui/dashboard.cc", "localtime_r(&secs, &local);\n", "ui/dashboard.cc: calls localtime_r outside sys/"),
    ("cmd/build.cc", "sys::Status Run();\n", "cmd/build.cc: spells sys::Status; outside sys/ it is base::Status"),
    ("base/text.cc", '#include "sys/fs.h"\n', "base/text.cc: base/ includes sys/fs.h"),
    ("json/reader.cc", '#include "net/url.h"\n', "json/reader.cc: json/ includes net/url.h"),
    ("sys/fs.cc", '#include "net/url.h"\n', "sys/fs.cc: sys/ includes net/url.h"),
    ("publish/pack.cc", '#include "ui/style.h"\n', "publish/pack.cc: publish/ includes ui/style.h"),
    ("manifest/manifest.cc", '#include "cmd/cmd.h"\n', "manifest/manifest.cc: manifest/ includes cmd/cmd.h"),
    ("cmd/dev.cc", '#include "sys/win32/win.h"\n', "cmd/dev.cc: cmd/ includes sys/win32/win.h"),
    ("ui/dashboard.cc", '#include "dev/session.h"\n', "ui/dashboard.cc: ui/ includes dev/session.h"),
    ("dev/session.cc", '#include "cmd/cmd.h"\n', "dev/session.cc: dev/ includes cmd/cmd.h"),
    ("net/tcp.h", "#include <unistd.h>\n", "net/tcp.h: a net/ header includes the system header <unistd.h>"),
    ("ui/form.cc", "#include <termios.h>\n",
     "ui/form.cc: includes the system header <termios.h> outside the platform halves"),
    ("sys/fs.h", "mode_t Mode();\n", "sys/fs.h: a sys/ header uses the POSIX type mode_t"),
    ("attic/old.cc", "int x;\n", "attic/: a room the layering table does not know; place it in ROOMS"),
])
def test_a_breach_is_reported(tmp_path, rel, text, expected):
    assert expected in breaches(tmp_path, {rel: text})


@pytest.mark.parametrize("rel, text", [
    ("sys/env.cc", '#ifdef _WIN32\n#endif\nconst char* v = std::getenv("X");\n'),
    ("sys/clock.cc", "::gmtime_r(&when, &utc);\n"),
    ("heavy/mhd_api.h", "#ifndef _WIN32\n#endif\n#include <sys/socket.h>\n"),
    ("sys/posix/fs.cc", "#include <unistd.h>\n#include <sys/stat.h>\n"),
    ("net/posix/tcp.cc", '#include <netdb.h>\n#include "sys/fs.h"\n'),
    ("net/win32/tcp.cc", '#include <winsock2.h>\n#include "sys/win32/win.h"\n'),
    ("cmd/context.cc", "// the first counts, as for getenv\nconst char* Getenv(const char* name);\n"),
    ("ui/text.cc", 'const char* s = "getenv(\\"X\\") and _WIN32";\n'),
    ("sys/fs.cc", "Result<int> Stat();\nsys::Result<int> Other();\n"),
    ("cmd/root.cc", '#include "cli/parser.h"\n#include "sys/platform.h"\n#include "net/url.h"\n'),
    ("json/reader.cc", '#include "base/utf8.h"\n'),
    ("cmd/dev.cc", '#include "dev/session.h"\n'),
    ("dev/session.cc", '#include "dist/dist.h"\n#include "ui/dashboard.h"\n'),
])
def test_the_same_code_where_it_belongs_passes(tmp_path, rel, text):
    assert breaches(tmp_path, {rel: text}) == []


def test_the_win32_half_of_net_reaches_no_posix_half(tmp_path):
    found = breaches(tmp_path, {"net/win32/tcp.cc": '#include "sys/posix/x.h"\n'})
    assert found == ["net/win32/tcp.cc: net/ includes sys/posix/x.h"]
