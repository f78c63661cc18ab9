#!/usr/bin/env python3
"""Checks the seam to the operating system and the direction of includes.

- Operating-system headers (<unistd.h>, <fcntl.h>, <sys/*.h>, <termios.h>,
  <signal.h>, <poll.h> and their kin, and Windows' <windows.h>, <io.h>,
  <winhttp.h> and theirs) are included only by the platform files in
  src/sys/posix/ and src/sys/win32/ and by src/heavy/, the on-demand library, which is built
  on its own and wraps libraries whose interfaces use them.
- Headers of sys/ are platform-neutral: no operating-system header and no
  POSIX type (mode_t, pid_t, struct stat, termios, ...).
- Includes point down: sys/ includes only sys/ and heavy/; heavy/ only
  heavy/; only sys/ reaches heavy/; nothing below cmd/ includes cmd/; only
  cmd/ includes dev/ (dev mode's session, between cmd/ and ui/); tui/
  includes no ui/ or module above it; the modules in the middle include no
  ui/ or tui/.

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

MIDDLE = {"auth", "publish", "preview", "watcher", "runtime", "copy", "brain", "dist", "entry", "manifest",
          "settings"}
BELOW_CMD = MIDDLE | {"sys", "tui", "ui", "heavy", "dev"}

# Files that may still include operating-system headers, and includes that
# break the layering, as (file, included). Both empty: keep them so.
OS_EXCEPTIONS = {}
LAYER_EXCEPTIONS = set()


def module_of(rel):
    parts = rel.split("/")
    return parts[0] if len(parts) > 1 else ""


def allowed_layer(module, target):
    """Whether a file of `module` may include a header of `target`."""
    if module == target or module in ("cmd", ""):
        return True
    if module == "heavy":
        return False
    if target == "heavy":
        return module == "sys"
    if module == "sys":
        return False
    if target in ("cmd", "dev"):
        return False
    if module == "tui":
        return target == "sys"
    if module in MIDDLE:
        return target not in ("ui", "tui")
    return True


def breaches(src):
    modules = {p.name for p in src.iterdir() if p.is_dir()}
    found = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cc") or not path.is_file():
            continue
        rel = path.relative_to(src).as_posix()
        text = path.read_text(encoding="utf-8", errors="replace")
        module = module_of(rel)
        platform_file = rel.startswith(("sys/posix/", "sys/win32/")) or module == "heavy"
        neutral_header = module == "sys" and path.suffix == ".h" and not platform_file
        for kind, name in INCLUDE.findall(text):
            if kind == "<" and OS_HEADER.match(name):
                if neutral_header:
                    found.append(f"{rel}: a sys/ header includes the system header <{name}>")
                elif not platform_file and rel not in OS_EXCEPTIONS:
                    found.append(f"{rel}: includes the system header <{name}> outside sys/posix/ and sys/win32/")
            elif kind == '"' and "/" in name:
                target = name.split("/")[0]
                if target in modules and not allowed_layer(module, target) and (rel, name) not in LAYER_EXCEPTIONS:
                    found.append(f"{rel}: {module}/ includes {name}")
        if neutral_header:
            code = re.sub(r"//[^\n]*", "", text)
            for m in sorted(set(POSIX_TYPE.findall(code))):
                found.append(f"{rel}: a sys/ header uses the POSIX type {m}")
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
