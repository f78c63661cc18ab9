"""`norvane validate`: manifest rules, project cross-checks and hostile input."""
import json
import os

import pytest

from norvane_test import SOURCE_DIR, UNDER_WINE, run, run_on_terminal, tool_path

RULES = [
    "id: must be lowercase alphanumeric with hyphens, starting with a letter",
    "name: must be a non-empty string",
    "version: must be a valid semver (e.g. 1.0.0)",
    "description: must be a string",
    "author: must be an object with a name",
    "icon: must be a string",
    'scope: must be "company", "project", or "both"',
    "pages: must be a non-empty array",
    "navigation: must be an object",
]


def manifest(**changes):
    m = {
        "id": "demo", "name": "Demo", "version": "0.2.0", "description": "A demo", "author": {"name": "Me"},
        "icon": "i-lucide-box", "scope": "project", "navigation": {"label": "Demo", "order": 100},
        "pages": [{"path": "", "label": "Home"}],
    }
    m.update(changes)
    return m


def write_project(root, m=None, files=None):
    (root / "space.manifest.json").write_text(json.dumps(manifest() if m is None else m))
    for rel, content in (files or {}).items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(content)


def validate(root, *args):
    r = run(*args or ("validate",), cwd=root, timeout=10)
    assert r.stderr == ""
    return r


def test_no_manifest(project):
    r = validate(project)
    assert (r.returncode, r.stdout) == (1, "✗ No space.manifest.json found in current directory\n"
                                             "  Run it in a space project, or name one with --path DIR.\n")


def test_empty_object_breaks_every_rule_and_skips_cross_checks(project):
    (project / "space.manifest.json").write_text("{}")
    r = validate(project)
    assert r.returncode == 1
    assert r.stdout == "✗ Manifest validation failed:\n" + "".join(f"  - {t}\n" for t in RULES)


@pytest.mark.parametrize("argv", [("validate",), ("validate", "extra", "args"), ("space", "validate")])
def test_warnings_in_order_after_success_line(project, argv):
    write_project(project, manifest(
        pages=[{"path": ""}, {"path": "settings"}, {"path": "x", "component": "views/Main.vue"}],
        agent="brain/agent.md", skills=["brain/skills/one.md", "brain/skills/two.md"]),
        files={"brain/skills/two.md": "# two"})
    r = validate(project, *argv)
    assert r.returncode == 0
    assert r.stdout.splitlines() == [
        '✓ Valid! Space "demo" v0.2.0',
        "⚠ package.json not found",
        '⚠ manifest page "/" maps to "pages/index.vue" but file not found',
        '⚠ manifest page "settings" maps to "pages/settings.vue" but file not found',
        '⚠ manifest page "x" maps to "views/Main.vue" but file not found',
        "⚠ Agent file not found: brain/agent.md",
        "⚠ Skill file not found: brain/skills/one.md",
    ]


def test_valid_project_prints_only_success(project):
    write_project(project, manifest(agent="brain/agent.md", skills=["brain/skills/default.md"]), files={
        "package.json": json.dumps({"name": "demo", "version": "0.2.0"}),
        "pages/index.vue": "<template/>",
        "brain/agent.md": "---\nid: demo\nname: Demo\n---\nBody\n",
        "brain/skills/default.md": "no front matter needed",
    })
    r = validate(project)
    assert (r.returncode, r.stdout) == (0, '✓ Valid! Space "demo" v0.2.0\n')


def test_sample_space_is_valid():
    r = validate(SOURCE_DIR / "examples" / "sample-space")
    assert (r.returncode, r.stdout) == (0, '✓ Valid! Space "sample-space" v0.1.0\n')


@pytest.mark.parametrize("package,warning", [
    ({"version": "0.1.0"}, "⚠ package.json version (0.1.0) does not match manifest version (0.2.0)"),
    ({"Version": "0.1.0"}, "⚠ package.json version (0.1.0) does not match manifest version (0.2.0)"),
    ({"version": "0.2.0"}, None),
    ({"name": "no-version"}, None),
    ({"version": ""}, None),
    ({"version": None}, None),
    ({"version": 1}, "⚠ Failed to parse package.json: json: cannot unmarshal number into field version of type string"),
    ([], "⚠ Failed to parse package.json: json: cannot unmarshal array into value of type object"),
    ("{broken", "⚠ Failed to parse package.json: invalid character 'b' looking for beginning of object key string"
                " at line 1, column 2"),
])
def test_package_json(project, package, warning):
    text = package if isinstance(package, str) else json.dumps(package)
    write_project(project, files={"package.json": text, "pages/index.vue": ""})
    r = validate(project)
    assert r.returncode == 0
    assert r.stdout.splitlines()[1:] == ([warning] if warning else [])


def test_package_json_unreadable(project):
    write_project(project, files={"pages/index.vue": ""})
    (project / "package.json").mkdir()
    r = validate(project)
    assert r.stdout.splitlines()[1:] == [f"⚠ Failed to read package.json: read {tool_path(project / 'package.json')}: is a directory"]


@pytest.mark.parametrize("text,warnings", [
    ("---\nid: x\nname: y\n---\nbody", []),
    ("---\nguid: 3\nusername: x\n---", []),  # plain substring tests
    # Windows line ends (git's default checkout on Windows): the warning and a hint how to fix it.
    ("---\r\nid: x\r\nname: y\r\n---\r\n", ["No frontmatter found in brain/agent.md",
                                          "  brain/agent.md has Windows (CRLF) line ends; save it with LF line ends,"
                                          " and add \"*.md text eol=lf\" to .gitattributes so that git keeps them"]),
    ("---\n\n---\n", ["Missing 'id:' in frontmatter of brain/agent.md",
                      "Missing 'name:' in frontmatter of brain/agent.md"]),
    ("---\nName: x\nid: 1\n---", ["Missing 'name:' in frontmatter of brain/agent.md"]),
    ("----\nid: x\nname: y\n---", ["No frontmatter found in brain/agent.md"]),
    (" ---\nid: x\nname: y\n---", ["No frontmatter found in brain/agent.md"]),
    ("# Agent\n---\nid: x\nname: y\n---", ["No frontmatter found in brain/agent.md"]),
    ("---\nid: x\n---\nname: later", ["Missing 'name:' in frontmatter of brain/agent.md"]),  # block ends at first ---
    ("", ["No frontmatter found in brain/agent.md"]),
])
def test_agent_front_matter(project, text, warnings):
    write_project(project, manifest(agent="brain/agent.md"), files={
        "package.json": '{"version":"0.2.0"}', "pages/index.vue": "", "brain/agent.md": text})
    r = validate(project)
    assert r.returncode == 0
    assert r.stdout.splitlines()[1:] == [w if w.startswith("  ") else "⚠ " + w for w in warnings]


@pytest.mark.parametrize("layout,missing", [
    ({"src/pages/index.vue": "", "src/pages/settings.vue": ""}, []),
    ({"src/pages/index.vue": "", "pages/settings.vue": ""}, ["settings"]),  # src/pages wins for every page
    ({"src/main.ts": "", "pages/index.vue": "", "pages/settings.vue": ""}, []),  # src/ alone is not enough
    ({"src/main.ts": "", "src/pages.vue": "", "pages/index.vue": ""}, ["settings"]),
])
def test_page_root(project, layout, missing):
    files = {"package.json": '{"version":"0.2.0"}', **layout}
    write_project(project, manifest(pages=[{"path": ""}, {"path": "settings"}]), files=files)
    r = validate(project)
    assert r.returncode == 0
    assert r.stdout.splitlines()[1:] == [
        f'⚠ manifest page "{p}" maps to "pages/{p}.vue" but file not found' for p in missing]


@pytest.mark.parametrize("content,message,note", [
    ("not json", "✗ invalid JSON in space.manifest.json: invalid character 'o' in literal null (expecting 'u')"
                 " at line 1, column 2", ["  1 | not json", "    |  ^"]),
    ("[]", "✗ invalid JSON in space.manifest.json: json: cannot unmarshal array into value of type object",
     ["  at the top level, line 1, column 1", "  1 | []", "    | ^"]),
    ('{"navigation":{"order":1.5}}', "✗ invalid JSON in space.manifest.json: json: cannot unmarshal number 1.5"
                                     " into field navigation.order of type int64",
     ["  at navigation.order, line 1, column 24", '  1 | {"navigation":{"order":1.5}}',
      "    |                        ^"]),
    ("", "✗ invalid JSON in space.manifest.json: unexpected end of JSON input", ["  the input is empty"]),
])
def test_unreadable_manifest(project, content, message, note):
    # The error line as it always was, then where the problem is.
    (project / "space.manifest.json").write_text(content)
    r = validate(project)
    assert (r.returncode, r.stdout.splitlines()) == (1, [message, *note])


# Where a value of the wrong type, or the end of a file cut short, is: the
# member path, the line and column, and the file's line with a caret.
PLACES = {
    "a field of the wrong type": (
        '{\n  "id": "demo",\n  "version": 1,\n  "name": "Demo"\n}\n',
        "json: cannot unmarshal number into field version of type string",
        ["  at version, line 3, column 14", '  3 |   "version": 1,', "    |              ^"]),
    "a member of an array's element": (
        '{"id": "demo",\n "pages": [\n  {"path": ""},\n  {"path": "x", "label": ["X"]}\n ]}',
        "json: cannot unmarshal array into field pages[1].label of type string",
        ["  at pages[1].label, line 4, column 26", '  4 |   {"path": "x", "label": ["X"]}',
         "    |                          ^"]),
    "tabs and wide characters before the value": (
        '{"name": "名前",\t"version": true}',
        "json: cannot unmarshal bool into field version of type string",
        # Columns count bytes; the caret counts what the terminal shows (a tab as one space).
        ["  at version, line 1, column 31", '  1 | {"name": "名前", "version": true}',
         "    |                             ^"]),
    "an object in place of a string, on a CRLF line": (
        '{\r\n"id": {"x": 1}\r\n}',
        "json: cannot unmarshal object into field id of type string",
        ["  at id, line 2, column 7", '  2 | "id": {"x": 1}', "    |       ^"]),
    "a long line cut around the value": (
        '{"description": "' + "d" * 60 + '", "version": 2, "name": "' + "n" * 60 + '"}',
        "json: cannot unmarshal number into field version of type string",
        ["  at version, line 1, column 92",
         "  1 | …" + "d" * 26 + '", "version": 2, "name": "' + "n" * 28 + "…",
         "    | " + " " * 41 + "^"]),
    "a file cut short inside an array": (
        '{\n  "id": "demo",\n  "pages": [\n    {"path": ""},\n',
        "unexpected end of JSON input",
        ["  the input ends at line 4, column 18, inside the array opened on line 3",
         '  4 |     {"path": ""},', "    |                  ^"]),
    "a file cut short inside a string": (
        '{"id": "demo", "name": "Dem',
        "unexpected end of JSON input",
        ["  the input ends at line 1, column 28, inside the object opened on line 1",
         '  1 | {"id": "demo", "name": "Dem', "    |                            ^"]),
    "a control character in the file's line": (
        '{"id": "demo", "x": "\x1b[31m"}',
        "invalid character '\\x1b' in string literal at line 1, column 22",
        ['  1 | {"id": "demo", "x": "\ufffd[31m"}', "    |                      ^"]),
}


@pytest.mark.parametrize("name", PLACES)
def test_manifest_errors_say_where(project, name):
    content, message, note = PLACES[name]
    (project / "space.manifest.json").write_text(content)
    r = validate(project)
    assert (r.returncode, r.stdout.splitlines()) == (1, [f"✗ invalid JSON in space.manifest.json: {message}", *note])


@pytest.mark.skipif(UNDER_WINE, reason="Wine's console draws a pty with escape sequences of its own")
def test_on_a_terminal_the_place_is_dim(project):
    (project / "space.manifest.json").write_text('{"version": 1}')
    env = {k: v for k, v in os.environ.items() if k != "NO_COLOR"}
    env["TERM"] = "xterm"
    code, text, _ = run_on_terminal("validate", cwd=project, env=env)
    assert code == 1
    shown = text.splitlines()
    dim = "\x1b[38;2;107;114;128m{}\x1b[0m"
    assert shown[1:] == [dim.format("  at version, line 1, column 13"), dim.format('  1 | {"version": 1}'),
                         dim.format("    |             ^")], shown


def test_manifest_is_a_folder(project):
    (project / "space.manifest.json").mkdir()
    r = validate(project)
    assert (r.returncode, r.stdout) == (
        1, f"✗ could not read space.manifest.json: read {tool_path(project / 'space.manifest.json')}: "
           "is a directory\n")


def test_null_manifest_is_an_empty_record(project):
    (project / "space.manifest.json").write_text("null")
    r = validate(project)
    assert r.returncode == 1
    assert r.stdout.splitlines()[0] == "✗ Manifest validation failed:"


VALID = json.dumps(manifest()).encode()

HOSTILE = [
    ("invalid UTF-8", b'{"id":"\xff\xfe"}'),
    ("invalid UTF-8 in a key", b'{"\xc3":1}'),
    ("NUL byte", b'{"id":"a\x00b"}'),
    ("NUL after value", VALID + b"\x00"),
    ("deep arrays", b'{"x":' + b"[" * 100_000 + b"]" * 100_000 + b"}"),
    ("deep objects", b'{"x":' + b'{"a":' * 100_000),
    ("deep at the limit", b'{"x":' + b"[" * 999 + b"]" * 999 + b"," + VALID[1:]),
    ("deep context menus", VALID[:-1] + b',"contextMenus":{"m":' + b'[{"children":' * 498 + b"[]" + b"}]" * 498 + b"}}"),
    ("deep params", VALID[:-1] + b',"contextMenus":{"m":[{"action":{"params":{"x":' + b"[" * 994 + b"]" * 994
     + b"}}}]}}"),
    ("huge order", b'{"navigation":{"order":' + b"9" * 1_000_000 + b"}}"),
    ("huge exponent", b'{"navigation":{"order":1e99999999999999999999}}'),
    ("huge unknown number", VALID[:-1] + b',"big":' + b"1" * 1_000_000 + b"e999999}"),
    ("10 MB whitespace", b" " * 10_000_000),
    ("whitespace around a valid manifest", b"\n" * 5_000_000 + VALID + b"\t" * 5_000_000),
    ("long string", VALID[:-1] + b',"description":"' + b"\\u00e9" * 1_000_000 + b'"}'),
    ("lone surrogates", VALID[:-1] + b',"description":"\\ud800\\udc00\\udfff\\ud800x"}'),
    ("BOM", b"\xef\xbb\xbf" + VALID),
]


# Inputs that stay within the limits must read.
WITHIN_LIMITS = {"deep at the limit", "deep context menus", "deep params", "whitespace around a valid manifest",
                 "long string", "lone surrogates", "huge unknown number"}


@pytest.mark.parametrize("name,data", HOSTILE, ids=[name for name, _ in HOSTILE])
def test_hostile_bytes_never_crash(project, name, data):
    (project / "space.manifest.json").write_bytes(data)
    r = validate(project)
    lines = r.stdout.splitlines()
    if name in WITHIN_LIMITS or r.returncode == 0:
        assert r.returncode == 0, r.stdout[:300]
        assert lines[0] == '✓ Valid! Space "demo" v0.2.0', name
    else:
        assert r.returncode == 1, name
        # The error line, then at most three short lines saying where.
        assert 2 <= len(lines) <= 4 and lines[0].startswith("✗ invalid JSON in space.manifest.json: "), name
        assert all(len(line) < 300 for line in lines), name
        assert all(line.startswith("  ") for line in lines[1:]), name
        assert lines[-1].endswith("^") or lines[1:] == ["  the input is empty"], name


def test_manifest_text_in_warnings_reaches_the_terminal_made_safe(project):
    """Page paths, document names and versions come from the project's files: no
    terminal control in them reaches the terminal."""
    m = manifest(pages=[{"path": "x\x1b[2J", "label": "X"}], agent="brain/a\x1b]0;t\x07.md",
                 skills=["brain/s\u202e.md"])
    write_project(project, m, {"package.json": json.dumps({"version": "1.0.0\x1b[31m"})})
    r = validate(project)
    assert r.returncode == 0
    assert not any(c in r.stdout for c in "\x1b\x07\u202e"), r.stdout
    assert 'manifest page "x\\u001b[2J" maps to "pages/x\\u001b[2J.vue" but file not found' in r.stdout
    assert "Agent file not found: brain/a\\u001b]0;t\\u0007.md" in r.stdout
    assert "Skill file not found: brain/s\\u202e.md" in r.stdout
    assert "package.json version (1.0.0\\u001b[31m) does not match manifest version (0.2.0)" in r.stdout
