"""The harness's stand-ins for the tools the binary starts answer alike when
started as the binary starts them: natively by path, under Wine as .cmd files
through cmd.exe (which run the Linux stand-in and hand back its output, exit
status and working folder)."""
import json
import subprocess

import pytest

from norvane_test import RUNNER, UNDER_WINE, install_tool, tool_env, windows_path


@pytest.fixture
def tools(project, tmp_path):
    """A bin folder with stand-ins for bun, node, npm and npx, and their call log."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name in ("bun", "node", "npm", "npx"):
        install_tool(bin_dir, name)
    log = tmp_path / "calls.jsonl"

    class Tools:
        def start(self, name, *args, **env):
            """Runs stand-in `name` in the project folder, as the binary would."""
            if UNDER_WINE:
                argv = [*RUNNER, "cmd", "/d", "/c", windows_path(bin_dir / f"{name}.cmd"), *args]
            else:
                argv = [str(bin_dir / name), *args]
            return subprocess.run(argv, cwd=project, env=tool_env({"PATH": str(bin_dir), "SHIM_LOG": str(log), **env}),
                                  stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)

        def calls(self):
            return [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []

    return Tools()


@pytest.mark.parametrize("name, args, env, status, out, err", [
    ("node", ["--version"], {}, 0, "v20.0.0\n", ""),
    ("bun", ["--version"], {"SHIM_VERSION_BUN": "1.2.3"}, 0, "1.2.3\n", ""),
    ("npm", ["install"], {"SHIM_INSTALL": "fail"}, 1, "", "install exploded\n"),
    ("npx", ["--no-install", "vue-tsc", "--noEmit"], {"SHIM_TSC": "errors"}, 2,
     "src/pages/index.vue(3,7): error TS2322: Type 'number' is not assignable to type 'string'.\n"
     "src/pages/index.vue(4,7): error TS2322: Type 'string' is not assignable to type 'number'.\n", ""),
    # Text beyond ASCII passes as the same UTF-8 bytes.
    ("bun", ["x", "eslint", "."], {"SHIM_ESLINT": "warnings"}, 0,
     "/p/src/a.ts\n  1:1  warning  Unexpected console statement  no-console\n\n✖ 1 problem (0 errors, 1 warning)\n", ""),
    ("npm", ["install", "-g", "@norvane-space/cli@latest"], {"SHIM_GLOBAL_INSTALL": "fail"}, 1,
     "npm install -g @norvane-space/cli@latest: installing\n", "global install exploded\n"),
])
def test_stand_ins_answer_with_output_and_status(tools, project, name, args, env, status, out, err):
    r = tools.start(name, *args, **env)
    assert (r.returncode, r.stdout, r.stderr) == (status, out, err)
    assert tools.calls() == [{"name": name, "args": args, "cwd": str(project)}]


def test_a_build_writes_into_the_folder_it_was_started_in(tools, project):
    (project / "space.manifest.json").write_text('{"id": "demo"}')
    r = tools.start("npx", "vite", "build")
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout == "vite v6.0.0 building for production...\n✓ built in 12ms\n"
    assert (project / "dist" / "space-demo.iife.js").read_text() == "(function(){/* space demo */})();\n"
