#!/usr/bin/env python3
"""Checks the seam to the operating system and who may include whom.

- The rooms of src/ and what each may include are the table ROOMS below (the
  same order as CMakeLists.txt's libraries and ARCHITECTURE.md's drawing). A
  file includes headers of its own room and of the rooms its room lists, no
  other; a folder the table does not know is a breach, so a new room is
  placed on purpose.
- Operating-system headers (<unistd.h>, <fcntl.h>, <sys/*.h>, <termios.h>,
  <signal.h>, <poll.h> and their kin, and Windows' <windows.h>, <io.h>,
  <winhttp.h> and theirs) are included only by the platform halves
  (sys/posix/, sys/win32/, net/posix/, net/win32/) and by heavy/, the
  on-demand library, which is built on its own and wraps libraries whose
  interfaces use them. Only a platform half of net/ may include one of sys/'s.
- Headers of sys/ and net/ are platform-neutral: no operating-system header
  and no POSIX type (mode_t, pid_t, struct stat, termios, ...).
- Outside the OS room (sys/) and heavy/: no #if/#ifdef on a platform macro
  (_WIN32, __linux__, __APPLE__, __aarch64__, ...) and no call of getenv,
  gmtime_r, localtime_r and their kin; sys/ answers those questions.
- Outside sys/, base's error names are spelled base::Result, base::Status, ...
  (sys/ imports them unqualified; sys::Result would be a second spelling).

Usage: check_seam.py <src folder>. Prints every breach and exits 1 when there
is one.
"""

import pathlib
import re
import sys

OS_HEADER = re.compile(
    r"^(unistd|fcntl|termios|signal|csignal|poll|dirent|dlfcn|spawn|pwd|grp|netdb|strings|libgen|syslog"
    r"|sys/[\w/]+|arpa/\w+|netinet/\w+|linux/\w+"
    r"|windows|winhttp|bcrypt|io|conio|direct|winsock2|ws2tcpip|shlobj|knownfolders|aclapi|sddl|accctrl"
    r"|shellapi|processthreadsapi|winternl|winioctl|ntstatus)\.?h?$", re.I)
POSIX_TYPE = re.compile(r"\b(mode_t|pid_t|uid_t|gid_t|ssize_t|off_t|dev_t|ino_t|nlink_t|socklen_t"
                        r"|struct\s+stat|struct\s+termios|termios|struct\s+pollfd|sigset_t|siginfo_t)\b")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
CONDITION = re.compile(r"^\s*#\s*(?:if|ifdef|ifndef|elif|elifdef|elifndef)\b([^\n]*)", re.M)
PLATFORM_MACRO = re.compile(
    r"\b(_WIN32|_WIN64|__WIN32__|__MINGW32__|__MINGW64__|__CYGWIN__|_MSC_VER|__linux__|__linux|__gnu_linux__"
    r"|__APPLE__|__MACH__|__unix__|__unix|__FreeBSD__|__NetBSD__|__OpenBSD__|__ANDROID__"
    r"|__aarch64__|__x86_64__|__i386__|__arm__|_M_X64|_M_ARM64)\b")
OS_CALL = re.compile(r"(?<![\w.>:])(?:std::|::)?(getenv|secure_getenv|_wgetenv|_wgetenv_s|getenv_s|setenv|unsetenv"
                     r"|putenv|gmtime|gmtime_r|gmtime_s|localtime|localtime_r|localtime_s)\s*\(")
SYS_ERROR_NAME = re.compile(r"\bsys::(Error|Result|Status|Fail|Failf|Unexpected|Wrapf)\b")

# Who may include whom: each room and the rooms its files may include besides
# its own. "" is src/ itself (main.cc).
ROOMS = {
    "base": set(),
    "settings": set(),
    "heavy": set(),
    "json": {"base"},
    "sys": {"base", "heavy"},
    "net": {"base", "sys", "heavy"},
    "templates": {"base"},
    "project": {"base", "sys"},
    "manifest": {"base", "json", "sys", "project", "settings"},
    "entry": {"base", "json", "sys", "project", "manifest"},
    "runtime": {"base", "json", "sys", "project", "manifest"},
    "brain": {"base", "sys"},
    "copy": {"base", "sys"},
    "watcher": {"base", "sys"},
    "dist": {"base", "json", "sys", "project", "manifest", "brain"},
    "preview": {"base", "json", "sys", "net", "project", "settings"},
    "auth": {"base", "json", "sys", "net", "settings"},
    "publish": {"base", "json", "sys", "net", "heavy", "project", "manifest", "auth", "settings"},
    "scaffold": {"base", "settings"},
    "cli": {"base", "settings"},
    "tui": {"base", "sys"},
    "ui": {"base", "sys", "tui"},
    "dev": {"base", "json", "sys", "project", "manifest", "entry", "copy", "watcher", "dist", "preview", "tui", "ui"},
    "cmd": {"base", "json", "sys", "net", "settings", "templates", "project", "manifest", "entry", "runtime", "brain", "copy",
            "watcher", "dist", "preview", "auth", "publish", "scaffold", "cli", "tui", "ui", "dev"},
    "": {"base", "sys", "cmd", "templates", "settings"},
}
PLATFORM_HALVES = ("sys/posix/", "sys/win32/", "net/posix/", "net/win32/")
NEUTRAL_ROOMS = ("sys", "net")
# Rooms that may ask the system directly (platform macros, getenv, the time calls).
OS_ROOMS = ("sys", "heavy")

# Files that may still include operating-system headers, and includes that
# break the layering, as (file, included). Both empty: keep them so.
OS_EXCEPTIONS = {}
LAYER_EXCEPTIONS = set()


def room_of(rel):
    parts = rel.split("/")
    return parts[0] if len(parts) > 1 else ""


def allowed_include(rel, room, name):
    """Whether the file `rel` of `room` may include the header `name` of ours."""
    target = name.split("/")[0]
    if name.startswith(("sys/posix/", "sys/win32/")) and room != "sys":
        return rel.startswith(("net/posix/", "net/win32/")) and name.startswith("sys/" + rel.split("/")[1] + "/")
    return target == room or target in ROOMS.get(room, set())


def without_comments(text):
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    text = re.sub(r"//[^\n]*", "", text)
    return re.sub(r'"(?:\\.|[^"\\\n])*"', '""', text)


def breaches(src):
    found = []
    for path in sorted(src.iterdir()):
        if path.is_dir() and path.name not in ROOMS:
            found.append(f"{path.name}/: a room the layering table does not know; place it in ROOMS")
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cc") or not path.is_file():
            continue
        rel = path.relative_to(src).as_posix()
        text = path.read_text(encoding="utf-8", errors="replace")
        room = room_of(rel)
        platform_file = rel.startswith(PLATFORM_HALVES) or room == "heavy"
        neutral_header = room in NEUTRAL_ROOMS and path.suffix == ".h" and not platform_file
        for kind, name in INCLUDE.findall(text):
            if kind == "<" and OS_HEADER.match(name):
                if neutral_header:
                    found.append(f"{rel}: a {room}/ header includes the system header <{name}>")
                elif not platform_file and rel not in OS_EXCEPTIONS:
                    found.append(f"{rel}: includes the system header <{name}> outside the platform halves")
            elif kind == '"' and "/" in name and name.split("/")[0] in ROOMS:
                if not allowed_include(rel, room, name) and (rel, name) not in LAYER_EXCEPTIONS:
                    found.append(f"{rel}: {room or 'src'}/ includes {name}")
        code = without_comments(text)
        if neutral_header:
            for m in sorted(set(POSIX_TYPE.findall(code))):
                found.append(f"{rel}: a {room}/ header uses the POSIX type {m}")
        if room not in OS_ROOMS:
            macros = {m for condition in CONDITION.findall(code) for m in PLATFORM_MACRO.findall(condition)}
            for m in sorted(macros):
                found.append(f"{rel}: tests the platform macro {m} outside sys/")
            for m in sorted(set(OS_CALL.findall(code))):
                found.append(f"{rel}: calls {m} outside sys/")
        if room != "sys":
            for m in sorted(set(SYS_ERROR_NAME.findall(code))):
                found.append(f"{rel}: spells sys::{m}; outside sys/ it is base::{m}")
    for rel in OS_EXCEPTIONS:
        if not (src / rel).exists():
            found.append(f"{rel}: listed as an exception but gone; drop it from the list")
    for rel, name in LAYER_EXCEPTIONS:
        if not (src / rel).exists() or f'"{name}"' not in (src / rel).read_text(encoding="utf-8"):
            found.append(f"{rel}: the exception for {name} no longer applies; drop it from the list")
    return found


def main():
    if len(sys.argv) != 2:
        print("usage: check_seam.py <src folder>", file=sys.stderr)
        return 2
    found = breaches(pathlib.Path(sys.argv[1]))
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
