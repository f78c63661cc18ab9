#!/usr/bin/env bash
# Dev loop latency: `norvane dev` with a real `vite build --watch` on the test
# fixture project. Each of N saves of a page carries a new marker; the time is
# taken when the save is written, when Vite's "built in" line for it arrives
# and when the installed bundle in ~/.norvane/spaces/<id>/ first holds the
# marker. Prints p50/p95 of "built in" -> installed (target p95 <= debounce
# 200 ms + 60 ms) and of save -> installed, with Vite's own save -> "built in"
# as the baseline of the same run.
#   usage: bench/dev.sh [path/to/norvane] [saves] [project with node_modules]
# Without a project, the fixture project is laid out and installed with npm
# (from the local npm cache where it can).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bin=$(realpath "${1:-${NORVANE_BIN:-$here/build/norvane}}")
saves=${2:-30}
given=${3:-}
[[ -x $bin ]] || { echo "no executable at $bin (build first or pass its path)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

NORVANE_BIN=$bin SAVES=$saves GIVEN=$given WORK=$work SOURCE=$here python3 - <<'EOF'
import os, pathlib, shutil, subprocess, sys, threading, time

source = pathlib.Path(os.environ["SOURCE"])
work = pathlib.Path(os.environ["WORK"])
sys.path.insert(0, str(source / "tests" / "support" / "host"))
sys.path.insert(0, str(source / "tests" / "support"))
import harness  # noqa: E402

proj = work / "proj"
env = harness.npm_env()
if os.environ["GIVEN"]:
    shutil.copytree(os.environ["GIVEN"], proj, symlinks=True, ignore=shutil.ignore_patterns("dist"))
else:
    shutil.copytree(source / "tests" / "fixtures" / "space-basic", proj)
    packs = work / "packs"
    tarballs = {"@norvane-space/cli": harness.pack(harness.CLI_PACKAGE, packs),
                "@norvane-space/sdk": harness.pack(harness.SDK_PACKAGE, packs)}
    harness.point_vendor_packages(proj, tarballs)
    harness.run_checked(["npm", "install", "--prefer-offline", "--no-audit", "--no-fund"], cwd=proj, env=env,
                        timeout=900)

import json  # noqa: E402
space_id = json.loads((proj / "space.manifest.json").read_text())["id"]
home = work / "home"
home.mkdir()
env.update({"HOME": str(home), "NORVANE_PREVIEW_PORT": "off", "NO_COLOR": "1"})
installed = home / ".norvane" / "spaces" / space_id / f"space-{space_id}.iife.js"
page = proj / "src" / "pages" / "index.vue"
original = page.read_text()

built = []  # arrival times of "built in" lines
cv = threading.Condition()
proc = subprocess.Popen([os.environ["NORVANE_BIN"], "dev"], cwd=proj, env=env, stdin=subprocess.DEVNULL,
                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def read():
    for line in proc.stdout:
        if "built in" in line:
            with cv:
                built.append(time.monotonic())
                cv.notify_all()


threading.Thread(target=read, daemon=True).start()


def wait_installed(marker, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if marker in installed.read_text():
                return time.monotonic()
        except OSError:
            pass
        time.sleep(0.002)
    raise SystemExit(f"the install never held {marker!r}")


try:
    wait_installed("")  # the first build and install
    time.sleep(1.0)
    rows = []
    for i in range(int(os.environ["SAVES"])):
        marker = f"bench-marker-{i}-{time.time_ns()}"
        with cv:
            seen = len(built)
        saved = time.monotonic()
        page.write_text(original.replace("</template>", f"<p>{marker}</p>\n</template>", 1))
        done = wait_installed(marker)
        with cv:
            cv.wait_for(lambda: len(built) > seen, timeout=10)
            line = next((t for t in built[seen:] if t >= saved), None)
        if line is None:
            raise SystemExit(f"no 'built in' line for save {i}")
        rows.append((saved, line, done))
        time.sleep(0.8)  # let the last copies of this save settle
finally:
    proc.terminate()
    proc.wait(timeout=30)


def pct(values, p):
    s = sorted(values)
    k = max(0, min(len(s) - 1, round(p / 100 * len(s) + 0.5) - 1))
    return s[k] * 1000


line_to_install = [d - b for _, b, d in rows]
save_to_install = [d - s for s, _, d in rows]
save_to_line = [b - s for s, b, _ in rows]
print(f"{len(rows)} saves of {page.relative_to(proj)} with real vite build --watch")
print(f"vite save -> 'built in' (baseline): p50 {pct(save_to_line, 50):.0f} ms, p95 {pct(save_to_line, 95):.0f} ms")
print(f"'built in' -> installed:            p50 {pct(line_to_install, 50):.0f} ms, p95 {pct(line_to_install, 95):.0f} ms"
      f" (target p95 <= 260 ms: {'met' if pct(line_to_install, 95) <= 260 else 'NOT met'})")
print(f"save -> installed:                  p50 {pct(save_to_install, 50):.0f} ms, p95 {pct(save_to_install, 95):.0f} ms"
      f" ({pct(save_to_install, 95) / max(pct(save_to_line, 95), 1):.2f}x vite's own p95)")
EOF
