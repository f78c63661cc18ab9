#!/usr/bin/env bash
# Dev loop latency: `norvane dev` with a real `vite build --watch` on the test
# fixture project. Each of N saves of a page carries a new marker; the time is
# taken when the save is written, when Vite's "built in" line for it arrives
# and when the installed bundle in ~/.norvane/spaces/<id>/ first holds the
# marker. Prints p50/p95 of "built in" -> installed (target p95 <= 40 ms) and
# of save -> installed (target p95 <= Vite's own p95 + 40 ms), with Vite's own
# save -> "built in" as the baseline of the same run, and how many of the
# bundles in dist/ were whole when their line arrived (what lets dev mode
# install on the line without waiting). Exits with 1 when a target is missed.
#   usage: bench/dev.sh [--quick] [path/to/norvane] [saves] [project with node_modules]
# --quick: 3 saves and no target check (CI runs it so that the script keeps working).
# Without a project, the fixture project is laid out and installed with npm
# (from the local npm cache where it can).
set -euo pipefail

quick=0
if [[ ${1:-} == --quick ]]; then
  quick=1
  shift
fi
here=$(cd "$(dirname "$0")/.." && pwd)
bin=$(realpath "${1:-${NORVANE_BIN:-$here/build/norvane}}")
saves=${2:-30}
((quick)) && saves=3
given=${3:-}
[[ -x $bin ]] || { echo "no executable at $bin (build first or pass its path)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

NORVANE_BIN=$bin SAVES=$saves GIVEN=$given WORK=$work SOURCE=$here QUICK=$quick python3 - <<'EOF'
import os, pathlib, shutil, subprocess, sys, threading, time

source = pathlib.Path(os.environ["SOURCE"])
work = pathlib.Path(os.environ["WORK"])
sys.path.insert(0, str(source / "tests" / "support" / "host"))
sys.path.insert(0, str(source / "tests" / "support"))
import harness  # noqa: E402

proj = work / "proj"
env = harness.npm_env()
if os.environ["GIVEN"]:
    given = pathlib.Path(os.environ["GIVEN"]).resolve()
    # The project's own dist/ only: node_modules/vite/dist is Vite itself.
    shutil.copytree(given, proj, symlinks=True,
                    ignore=lambda folder, names: ["dist"] if pathlib.Path(folder) == given else [])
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
in_dist = proj / "dist" / f"space-{space_id}.iife.js"
page = proj / "src" / "pages" / "index.vue"
original = page.read_text()

built = []  # arrival times of "built in" lines
at_line = []  # the bundle in dist/ as read right at each line's arrival
cv = threading.Condition()
proc = subprocess.Popen([os.environ["NORVANE_BIN"], "dev"], cwd=proj, env=env, stdin=subprocess.DEVNULL,
                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def read():
    for line in proc.stdout:
        print(line, end="", file=sys.stderr) if os.environ.get("BENCH_ECHO") else None
        if "built in" in line:
            arrived = time.monotonic()
            try:
                at_line.append(in_dist.read_bytes())
            except OSError:
                at_line.append(b"")
            with cv:
                built.append(arrived)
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


def whole(bundle):
    # Ends with the style injector, the last thing the space's Vite config
    # puts into the bundle, and parses.
    if not bundle.endswith(b"})();\n"):
        return False
    return subprocess.run(["node", "--check", "-"], input=bundle, capture_output=True).returncode == 0


line_to_install = [d - b for _, b, d in rows]
save_to_install = [d - s for s, _, d in rows]
save_to_line = [b - s for s, b, _ in rows]
vite_p95 = pct(save_to_line, 95)
line_p95 = pct(line_to_install, 95)
save_p95 = pct(save_to_install, 95)
whole_at_line = sum(whole(b) for b in at_line)
missed = []
if line_p95 > 40:
    missed.append("'built in' -> installed")
if save_p95 > vite_p95 + 40:
    missed.append("save -> installed")
print(f"{len(rows)} saves of {page.relative_to(proj)} with real vite build --watch")
print(f"vite save -> 'built in' (baseline): p50 {pct(save_to_line, 50):.0f} ms, p95 {vite_p95:.0f} ms")
print(f"'built in' -> installed:            p50 {pct(line_to_install, 50):.0f} ms, p95 {line_p95:.0f} ms"
      f" (target p95 <= 40 ms)")
print(f"save -> installed:                  p50 {pct(save_to_install, 50):.0f} ms, p95 {save_p95:.0f} ms"
      f" (target p95 <= vite's p95 + 40 = {vite_p95 + 40:.0f} ms; {save_p95 / max(vite_p95, 1):.2f}x vite's p95)")
print(f"bundles in dist/ whole at their line's arrival: {whole_at_line} of {len(at_line)}")
if os.environ["QUICK"] != "1" and missed:
    print("target missed: " + ", ".join(missed), file=sys.stderr)
    sys.exit(1)
EOF
