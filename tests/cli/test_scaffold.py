"""scaffold: a new project from the built-in templates."""
import json
import os
import re
import stat
import subprocess
import time

import pytest

from norvane_test import BIN, project_version, run
from tmux_session import TmuxSession

MANIFEST = """{
  "id": "my-space",
  "name": "My Space",
  "version": "0.1.0",
  "description": "My Space space for Norvane",
  "author": {
    "name": "Your Name"
  },
  "icon": "i-lucide-box",
  "scope": "both",
  "minNorvaneVersion": "0.2.0",
  "navigation": {
    "label": "My Space",
    "icon": "i-lucide-box",
    "to": "my-space",
    "order": 100
  },
  "pages": [
    {
      "path": "",
      "label": "Home",
      "icon": "i-lucide-home",
      "default": true
    }
  ],
  "toolbar": [
    {
      "id": "my-space-new",
      "icon": "i-lucide-plus",
      "label": "New My Space",
      "action": "createMySpace"
    }
  ],
  "keywords": [
    "my-space"
  ],
  "agent": "brain/agent.md",
  "skills": [
    "brain/skills/default.md"
  ]
}
"""

PACKAGE = """{
  "name": "@norvane-spaces/my-space",
  "version": "0.1.0",
  "private": true,
  "type": "module",
  "scripts": {
    "generate-entry": "norvane space build --entry-only",
    "build": "norvane space build",
    "dev": "norvane space dev",
    "check": "vue-tsc --noEmit && eslint .",
    "validate": "norvane space validate"
  },
  "peerDependencies": {
    "vue": "^3.5.0",
    "pinia": "^3.0.0",
    "@vueuse/core": "^14.0.0"
  },
  "dependencies": {},
  "devDependencies": {
    "@norvane-space/sdk": "^0.2.2",
    "@norvane-space/cli": "^TOOL_VERSION",
    "vite": "^6.3.5",
    "@vitejs/plugin-vue": "^5.2.3",
    "typescript": "^5.9.3",
    "vue-tsc": "^3.2.5",
    "eslint": "^10.0.0",
    "eslint-plugin-vue": "^10.8.0",
    "@typescript-eslint/parser": "^8.0.0"
  }
}
""".replace("TOOL_VERSION", project_version())  # a new project asks for the tool that made it

VITE_CONFIG = """import { createSpaceBuildConfig } from '@norvane-space/cli/vite'

export default createSpaceBuildConfig('my-space')
"""

GITIGNORE = "node_modules/\ndist/\nsrc/entry.ts\n*.local\n.DS_Store\n"

FOLDERS = ["src", "src/pages", "src/components", "src/composables", "brain", "brain/skills", ".github",
           ".github/workflows"]
FILES = ["space.manifest.json", "package.json", "vite.config.ts", "src/pages/index.vue", "brain/agent.md",
         "brain/skills/default.md", ".github/workflows/build.yml", "tsconfig.json", ".gitignore", "README.md",
         "eslint.config.js", "src/env.d.ts"]
TEST_FILES = ["playwright.config.ts", "e2e/space.spec.ts"]

INVALID_NAME = "✗ Invalid name: must be lowercase alphanumeric with hyphens, starting with a letter\n"


def closing(name, display, with_tests=False):
    lines = [f"● Creating space: {display}"]
    if with_tests:
        lines.append("● E2E testing boilerplate added (Playwright)")
    lines += [f"✓ Space '{name}' created!", "", f"  cd {name}", "  bun install", "  norvane space dev", ""]
    return "\n".join(lines) + "\n"


def tree(root):
    """Every folder and file under root, relative, sorted."""
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        for n in dirnames + filenames:
            out.append(os.path.relpath(os.path.join(dirpath, n), root))
    return sorted(out)


def snapshot(root):
    return {p: (root / p).read_bytes() if (root / p).is_file() else None for p in tree(root)}


def test_scaffold_creates_the_project(project):
    r = run("scaffold", "my-space", cwd=project)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == closing("my-space", "My Space")

    p = project / "my-space"
    assert os.listdir(project) == ["my-space"]
    assert tree(p) == sorted(FOLDERS + FILES)
    assert (p / "space.manifest.json").read_text() == MANIFEST
    assert (p / "package.json").read_text() == PACKAGE
    assert (p / "vite.config.ts").read_text() == VITE_CONFIG
    assert (p / ".gitignore").read_text() == GITIGNORE

    agent = (p / "brain/agent.md").read_text()
    assert agent.startswith("---\nid: my-space\nname: My Space Assistant\ncategory: space\n"
                            "description: AI assistant for the My Space space\nicon: i-lucide-box\n"
                            "maxIterations: 10\nallowedTools: []\nblockedTools: []\ncanInvokeAgents: []\n---\n\n")
    assert "**{{context.project.name}}**" in agent and "{{context.user.name}}" in agent
    for section in ["## Your Role", "## Context", "## Guidelines"]:
        assert f"\n{section}\n" in agent
    skill = (p / "brain/skills/default.md").read_text()
    assert skill.startswith("---\nid: my-space-default\nname: My Space Basics\ncategory: space\n"
                            "description: Default skill for My Space space\nkeywords:\n  - my-space\n"
                            "hooks: []\ntools: []\nsettings: {}\n---\n\n# My Space Space Skill\n")
    page = (p / "src/pages/index.vue").read_text()
    assert page.startswith('<script setup lang="ts">\n') and "My Space — Home page" in page
    assert "text-[var(--app-foreground)]" in page and "Your space is ready. Start building!" in page
    # The generated end-to-end test looks the page up by this test id.
    assert 'data-testid="space-root"' in page
    assert '"include": [\n    "src/**/*.ts",\n    "src/**/*.vue",\n    "pages/**/*.vue",' in (
        p / "tsconfig.json").read_text()
    assert (p / "README.md").read_text().startswith("# My Space\n")
    workflow = (p / ".github/workflows/build.yml").read_text()
    assert workflow.startswith("name: Build Space\n") and "softprops/action-gh-release@v2" in workflow
    assert "'vue/multi-word-component-names': 'off'" in (p / "eslint.config.js").read_text()
    assert '/// <reference types="vite/client" />' in (p / "src/env.d.ts").read_text()
    for f in FILES:
        data = (p / f).read_bytes()
        assert data.endswith(b"\n") and b"\r" not in data, f


def test_scaffolded_project_validates(project):
    assert run("scaffold", "my-space", cwd=project).returncode == 0
    r = run("validate", cwd=project / "my-space")
    assert (r.returncode, r.stdout, r.stderr) == (0, '✓ Valid! Space "my-space" v0.1.0\n', "")


@pytest.mark.parametrize("kind", ["folder", "file", "dangling link"])
def test_existing_entry_is_left_untouched(project, kind):
    target = project / "my-space"
    if kind == "folder":
        assert run("scaffold", "my-space", cwd=project).returncode == 0
        (target / "package.json").write_text("edited\n")
    elif kind == "file":
        target.write_text("just a file\n")
    else:
        target.symlink_to("nowhere")
    before = snapshot(project)
    r = run("scaffold", "my-space", cwd=project)
    assert (r.returncode, r.stdout, r.stderr) == (1, "✗ Directory 'my-space' already exists\n", "")
    assert snapshot(project) == before


@pytest.mark.parametrize("name", ["My-Space", "1space", "my_space", "-space", "my space", "mý-space", "space\n"])
def test_invalid_names_create_nothing(project, name):
    r = run("scaffold", "--", name, cwd=project)
    assert (r.returncode, r.stdout, r.stderr) == (1, INVALID_NAME, "")
    assert os.listdir(project) == []


@pytest.mark.parametrize("argv", [["scaffold", "x"], ["new", "x"], ["create", "x"], ["space", "scaffold", "x"],
                                  ["space", "new", "x"], ["space", "create", "x"], ["new", "x", "extra", "more"]])
def test_aliases_and_extra_arguments(project, argv):
    r = run(*argv, cwd=project)
    assert (r.returncode, r.stdout, r.stderr) == (0, closing("x", "X"), "")
    assert tree(project / "x") == sorted(FOLDERS + FILES)


@pytest.mark.parametrize("argv", [["scaffold", "notes", "--with-tests"], ["space", "new", "--with-tests", "notes"]])
def test_with_tests_adds_playwright(project, argv):
    r = run(*argv, cwd=project)
    assert (r.returncode, r.stdout, r.stderr) == (0, closing("notes", "Notes", with_tests=True), "")
    p = project / "notes"
    assert tree(p) == sorted(FOLDERS + FILES + TEST_FILES + ["e2e"])
    e2e_test = (p / "e2e/space.spec.ts").read_text()
    assert "test.describe('Notes space'" in e2e_test and "getByText('Notes')" in e2e_test and "space-root" in e2e_test
    config = (p / "playwright.config.ts").read_text()
    assert "testDir: './e2e'" in config and "timeout: 30_000" in config and "command: 'norvane dev'" in config
    assert '"action": "createNotes"' in (p / "space.manifest.json").read_text()
    # The Playwright package and its script come with the tests, and only then.
    package = json.loads((p / "package.json").read_text())
    assert package["scripts"]["test:e2e"] == "playwright test"
    assert package["devDependencies"]["@playwright/test"].startswith("^1.")
    del package["scripts"]["test:e2e"], package["devDependencies"]["@playwright/test"]
    assert package == json.loads(PACKAGE.replace("my-space", "notes"))


@pytest.mark.parametrize("name,display,no_space", [
    ("notes", "Notes", "Notes"),
    ("a1-2b", "A1 2b", "A12b"),
    ("my--space", "My  Space", "MySpace"),
    ("notes-", "Notes ", "Notes"),
])
def test_display_names(project, name, display, no_space):
    r = run("scaffold", name, cwd=project)
    assert r.stdout == closing(name, display)
    manifest = (project / name / "space.manifest.json").read_text()
    assert f'"name": "{display}",' in manifest
    assert f'"label": "New {display}",' in manifest
    assert f'"action": "create{no_space}"' in manifest
    assert f'"id": "{name}-new",' in manifest


@pytest.mark.parametrize("mask,file_mode,dir_mode", [("002", 0o664, 0o755), ("022", 0o644, 0o755),
                                                     ("077", 0o600, 0o700)])
def test_permissions_follow_the_umask(project, mask, file_mode, dir_mode):
    r = subprocess.run(["sh", "-c", f'umask {mask}; exec "$0" scaffold x --with-tests', BIN], cwd=project,
                       capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=60)
    assert r.returncode == 0, r.stderr
    p = project / "x"
    assert stat.S_IMODE(p.stat().st_mode) == dir_mode
    for rel in tree(p):
        mode = stat.S_IMODE((p / rel).stat().st_mode)
        assert mode == (dir_mode if (p / rel).is_dir() else file_mode), rel


@pytest.mark.parametrize("argv", [["scaffold"], ["scaffold", ""], ["space", "create"], ["new", "", "x"]])
def test_no_name_without_terminal_fails_at_once(project, argv):
    r = run(*argv, cwd=project, timeout=10)
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr.startswith("Error: no space name given and standard input is not a terminal — "
                               "run 'norvane scaffold <name>'\n")
    assert "Usage:" in r.stderr
    assert os.listdir(project) == []


def test_folder_that_cannot_be_created(project):
    gone = project / "gone"
    gone.mkdir()
    # The working folder is removed under the process: nothing can be made in it.
    r = subprocess.run(["sh", "-c", 'cd "$1" && rmdir "$1" && exec "$0" scaffold my-space', BIN, str(gone)],
                       capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=60)
    assert r.returncode == 1
    assert r.stdout == "● Creating space: My Space\n"
    assert r.stderr.startswith("Error: failed to create directory my-space: mkdir my-space: "
                               "no such file or directory\n")


def test_render_failure_stops_and_keeps_what_was_made(project):
    # A file-size limit of zero makes the first write fail with EFBIG.
    r = subprocess.run(["sh", "-c", 'ulimit -f 0; trap "" XFSZ; exec "$0" scaffold my-space', BIN], cwd=project,
                       capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=60)
    assert r.returncode == 1
    assert "✓" not in r.stdout
    assert r.stderr.startswith("Error: failed to render space.manifest.json.tmpl: write my-space/space.manifest.json: "
                               "file too large\n")
    p = project / "my-space"
    assert all((p / d).is_dir() for d in FOLDERS)
    # No cut file and no temporary file is left behind.
    assert [f for f in p.rglob("*") if f.is_file()] == []


@pytest.fixture
def terminal(project):
    """Starts the binary with the given arguments on a real terminal (tmux) in the project folder."""
    sessions = []

    def start(*args):
        session = TmuxSession(cwd=project)
        sessions.append(session)
        session.run(BIN, *args)
        return session

    yield start
    for session in sessions:
        session.kill()


RULE = "must be lowercase alphanumeric with hyphens, starting with a letter"


@pytest.mark.parametrize("args", [["scaffold"], ["new", ""]])
def test_prompt_keeps_invalid_names_back(project, terminal, args):
    t = terminal(*args)
    screen = t.wait_for("Space name")
    assert "Lowercase alphanumeric with hyphens (e.g. my-space)" in screen
    t.type("my-space_")
    t.wait_for(RULE)
    t.keys("Enter")
    time.sleep(0.3)
    assert RULE in t.screen() and os.listdir(project) == []
    t.keys("BSpace")
    deadline = time.monotonic() + 5
    while RULE in t.screen() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert RULE not in t.screen()
    t.keys("Enter")
    assert t.wait_exit()[0] == 0
    screen = t.wait_for("norvane space dev")
    assert "● Creating space: My Space" in screen and "✓ Space 'my-space' created!" in screen
    assert tree(project / "my-space") == sorted(FOLDERS + FILES)


@pytest.mark.parametrize("key", ["C-c", "Escape"])
def test_cancelled_prompt_creates_nothing(project, terminal, key):
    t = terminal("scaffold")
    t.wait_for("Space name")
    t.type("half")
    t.wait_for("> half")
    t.keys(key)
    code, screen = t.wait_exit()
    # A cancel is the user's choice, not a misuse: one line, no usage block.
    assert code == 1
    assert re.search(r"^Cancelled\.$", screen, re.M), screen
    assert "Error" not in screen and "Usage:" not in screen and "aborted" not in screen
    assert os.listdir(project) == []
