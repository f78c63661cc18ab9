#!/usr/bin/python3
"""Stand-in for bun, node, npm, npx and go in CLI tests.

Installed under each of those names in a temporary bin folder. Every call is
appended to $SHIM_LOG as one JSON line (name, arguments, working folder).
`--version` prints $SHIM_VERSION_<NAME> (default v20.0.0 / 1.1.0); an install
creates node_modules (or fails with SHIM_INSTALL=fail); a Vite build follows
$SHIM_VITE (default "ok": write dist/space-<id>.iife.js for the manifest's id;
others fail, sleep, flood, leave a helper behind, write a line of 80 MB, ...);
with "--watch" it keeps rebuilding on changes under src/ (see watch_build).
vue-tsc and eslint follow $SHIM_TSC and $SHIM_ESLINT (eslint --fix removes what
"fixable" reports); global installs of the tool and `npm config get registry`
follow $SHIM_GLOBAL_INSTALL and $SHIM_NPM_REGISTRY (`npm config get
@norvane-space:registry` $SHIM_NPM_SCOPE_REGISTRY); `go env` prints $SHIM_GOBIN
and $SHIM_GOPATH.
"""
import json
import os
import signal
import subprocess
import sys
import time

name = os.path.basename(sys.argv[0])
args = sys.argv[1:]
log = os.environ.get("SHIM_LOG")
if log:
    with open(log, "a") as f:
        f.write(json.dumps({"name": name, "args": args, "cwd": os.getcwd()}) + "\n")

if args == ["--version"]:
    default = "1.1.0" if name == "bun" else "v20.0.0"
    print(os.environ.get("SHIM_VERSION_" + name.upper(), default))
    sys.exit(0)

if name == "npm" and args[:3] == ["config", "get", "@norvane-space:registry"]:
    # The scope's registry: $SHIM_NPM_SCOPE_REGISTRY, else none set.
    print(os.environ.get("SHIM_NPM_SCOPE_REGISTRY", "undefined"))
    sys.exit(0)

if name == "npm" and args[:3] == ["config", "get", "registry"]:
    # SHIM_NPM_REGISTRY: the answer; "fail" exits 1, "hang" never answers.
    answer = os.environ.get("SHIM_NPM_REGISTRY", "https://registry.npmjs.org/")
    if answer == "hang":
        time.sleep(120)
    if answer == "fail":
        sys.exit(1)
    print(answer)
    sys.exit(0)

if name == "go" and args[:1] == ["env"]:
    # `go env GOBIN GOPATH`: $SHIM_GOBIN (default empty) and $SHIM_GOPATH (default ~/go), one a line.
    values = {"GOBIN": os.environ.get("SHIM_GOBIN", ""),
              "GOPATH": os.environ.get("SHIM_GOPATH", os.path.expanduser("~/go"))}
    for key in args[1:]:
        print(values.get(key, ""))
    sys.exit(0)

if (name in ("npm", "bun") and args[:1] == ["install"] and "-g" in args) or (name == "go" and args[:1] == ["install"]):
    # A global install of the tool: SHIM_GLOBAL_INSTALL=fail makes it fail.
    print(f"{name} {' '.join(args)}: installing")
    if os.environ.get("SHIM_GLOBAL_INSTALL") == "fail":
        print("global install exploded", file=sys.stderr)
        sys.exit(1)
    sys.exit(0)

# "node <script> ..." or "bun <script> ...", the script being a project's own Vite
# (node_modules/vite/<its bin script>): the same Vite as through the launcher.
if name in ("node", "bun") and args and "/node_modules/vite/" in args[0].replace("\\", "/"):
    args = ["vite", *args[1:]]

# A project tool: "bun run <tool>", "bun x [--no-install] <tool>", "npx [--no-install] <tool>".
rest = args[1:] if name == "bun" and args[:1] in (["run"], ["x"]) else args if name == "npx" else []
tool = rest[1:2] if rest[:1] == ["--no-install"] else rest[:1]
if tool == ["vue-tsc"]:
    # SHIM_TSC: "ok", "errors" (two type errors, exit 2) or "sleep" (writes
    # tsc-started, then sleeps for a minute).
    if os.environ.get("SHIM_TSC") == "sleep":
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        with open("tsc-started", "w") as f:
            f.write(str(os.getpid()))
        time.sleep(60)
    if os.environ.get("SHIM_TSC", "ok") == "errors":
        print("src/pages/index.vue(3,7): error TS2322: Type 'number' is not assignable to type 'string'.")
        print("src/pages/index.vue(4,7): error TS2322: Type 'string' is not assignable to type 'number'.")
        sys.exit(2)
    sys.exit(0)
if tool == ["eslint"]:
    # SHIM_ESLINT: "ok", "warnings" (exit 0), "errors" (exit 1), with the linter's summary line, or
    # "fixable" (two errors that "--fix" removes: exit 1 without it, nothing left and exit 0 with it).
    mode = os.environ.get("SHIM_ESLINT", "ok")
    if mode == "fixable" and "--fix" not in args:
        print("/p/src/a.ts\n  1:1  error  'x' is never reassigned. Use 'const' instead  prefer-const\n")
        print("✖ 2 problems (2 errors, 0 warnings)")
        print("  2 errors and 0 warnings potentially fixable with the `--fix` option.")
        sys.exit(1)
    if mode == "warnings":
        print("/p/src/a.ts\n  1:1  warning  Unexpected console statement  no-console\n")
        print("✖ 1 problem (0 errors, 1 warning)")
    if mode == "errors":
        print("/p/src/a.ts\n  1:7  error  'x' is assigned a value but never used  no-unused-vars\n")
        print("✖ 3 problems (2 errors, 1 warning)")
        sys.exit(1)
    sys.exit(0)

if args[:1] == ["install"]:
    if os.environ.get("SHIM_INSTALL") == "fail":
        print("install exploded", file=sys.stderr)
        sys.exit(1)
    os.makedirs("node_modules", exist_ok=True)
    # SHIM_INSTALL_BINS: tools the install puts into node_modules/.bin.
    for tool_name in os.environ.get("SHIM_INSTALL_BINS", "").split():
        os.makedirs(os.path.join("node_modules", ".bin"), exist_ok=True)
        with open(os.path.join("node_modules", ".bin", tool_name), "w") as f:
            f.write("#!/bin/sh\n")
    print(f"{name} install done")
    sys.exit(0)

def watch_build(space_id):
    """`vite build --watch`: a build now and after every change under src/,
    each ending in Vite's watch-mode line, until the process is ended.
    $SHIM_VITE: "ok", "idle" (never builds), "crash" (exit 3 after the first build), "exit" (exit 1
    before any build), "helper" (a child that stays in the group), "long-line" (one line of 80 MB
    first). A source holding "SYNTAX ERROR" fails its build the way Vite does: an error on standard
    error and no "built in" line; the next good save builds again."""
    mode = os.environ.get("SHIM_VITE", "ok")
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    with open("vite-started", "w") as f:
        f.write(str(os.getpid()))
    if mode == "helper":
        helper = subprocess.Popen(["/bin/sleep", "600"])
        with open("vite-helper", "w") as f:
            f.write(str(helper.pid))
    if mode == "long-line":
        sys.stdout.buffer.write(b"y" * (80 * 1024 * 1024) + b"\n")
    print("vite v6.0.0 building for production...", flush=True)
    print("watching for file changes...", flush=True)
    if mode == "exit":
        print("error when starting the watcher: config exploded", file=sys.stderr, flush=True)
        sys.exit(1)
    if mode == "idle":
        while True:
            time.sleep(1)

    def broken():
        for base, _, files in os.walk("src"):
            for name in files:
                try:
                    with open(os.path.join(base, name), encoding="utf-8") as f:
                        if "SYNTAX ERROR" in f.read():
                            return os.path.join(base, name)
                except OSError:
                    pass
        return None

    def sources():
        found = {}
        for base, _, files in os.walk("src"):
            for name in files:
                path = os.path.join(base, name)
                try:
                    found[path] = os.stat(path).st_mtime_ns
                except OSError:
                    pass
        return found

    builds = 0
    seen = None
    while True:
        now = sources()
        if now != seen:
            seen = now
            print("build started...", flush=True)
            bad = broken()
            if bad:
                print(f"[vite:vue] {bad} (1:1): SYNTAX ERROR: Element is missing end tag.", file=sys.stderr,
                      flush=True)
                continue
            builds += 1
            os.makedirs("dist", exist_ok=True)
            entry = ""
            if os.path.exists(os.path.join("src", "entry.ts")):
                with open(os.path.join("src", "entry.ts"), encoding="utf-8") as f:
                    entry = f.read()
            with open(os.path.join("dist", f"space-{space_id}.iife.js"), "w", encoding="utf-8") as f:
                f.write(f"/* build {builds} */\n/*{entry}*/\n")
            print(f"dist/space-{space_id}.iife.js  1.00 kB", flush=True)
            print(f"built in {10 + builds}ms.", flush=True)
            if mode == "crash":
                print("Error: the watcher crashed", file=sys.stderr, flush=True)
                sys.exit(3)
        time.sleep(0.1)


if args[:3] == ["vite", "build", "--watch"] or args[:4] == ["run", "vite", "build", "--watch"]:
    with open("space.manifest.json", encoding="utf-8") as f:
        watch_build(json.load(f)["id"])

if args[:2] == ["vite", "build"] or args[:3] == ["run", "vite", "build"]:
    mode = os.environ.get("SHIM_VITE", "ok")
    with open("space.manifest.json", encoding="utf-8") as f:
        space_id = json.load(f)["id"]
    bundle = os.path.join("dist", f"space-{space_id}.iife.js")
    os.makedirs("dist", exist_ok=True)
    print("vite v6.0.0 building for production...")
    if mode == "fail":
        print("error during build: boom", file=sys.stderr)
        sys.exit(1)
    if mode == "kill":
        os.kill(os.getpid(), signal.SIGKILL)
    if mode == "sleep":
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        with open("vite-started", "w") as f:
            f.write(str(os.getpid()))
        time.sleep(60)
    if mode == "helper":
        # A background helper that keeps standard output open for 25 s.
        helper = subprocess.Popen(["/bin/sleep", "25"])
        with open("vite-helper", "w") as f:
            f.write(str(helper.pid))
    if mode == "long-line":
        sys.stdout.flush()
        sys.stdout.buffer.write(b"x" * (80 * 1024 * 1024))
        sys.stdout.buffer.flush()
    if mode == "flood":
        chunk = "x" * 1023 + "\n"
        for _ in range(5 * 1024):
            sys.stdout.write(chunk)
            sys.stderr.write(chunk)
    content = os.environ.get("SHIM_BUNDLE", f"(function(){{/* space {space_id} */}})();\n")
    target = os.path.join("dist", "space-renamed.iife.js") if mode == "rename" else bundle
    with open(target, "w", encoding="utf-8") as f:
        f.write(content)
    if mode == "corrupt-manifest":
        with open("space.manifest.json", "w") as f:
            f.write('{"id": "demo", ')
    if mode == "delete-manifest":
        os.remove("space.manifest.json")
    if mode == "edit-manifest":
        with open("space.manifest.json", encoding="utf-8") as f:
            data = json.load(f)
        data["description"] = "changed while vite ran"
        with open("space.manifest.json", "w", encoding="utf-8") as f:
            json.dump(data, f)
    print("✓ built in 12ms")
    sys.exit(0)

print(f"shim {name}: unexpected arguments {args}", file=sys.stderr)
sys.exit(97)
