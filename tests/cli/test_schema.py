"""`norvane schema`: the JSON Schema of space.manifest.json, checked with an
independent validator (python's jsonschema) against the repository's
manifests, freshly scaffolded ones, and `norvane validate` itself."""
import copy
import json

import pytest
from jsonschema import Draft202012Validator

from norvane_test import SOURCE_DIR, run

# The schema file the npm package carries.
PACKAGED = SOURCE_DIR / "npm" / "cli" / "schema" / "space.manifest.schema.json"
# Every manifest in the repository that norvane accepts.
FIXTURES = [
    "tests/fixtures/space-basic/space.manifest.json",
    "tests/fixtures/fuzz-corpus/full-manifest.json",
    "examples/sample-space/space.manifest.json",
]


@pytest.fixture(scope="module")
def output():
    r = run("schema", timeout=10)
    assert (r.returncode, r.stderr) == (0, "")
    return r.stdout


@pytest.fixture(scope="module")
def schema(output):
    return json.loads(output)


def strict(schema):
    """The schema with additionalProperties: false on every record (every object
    schema with properties), as an editor set to flag unknown keys reads it."""
    schema = copy.deepcopy(schema)

    def walk(node):
        if isinstance(node, dict):
            if "properties" in node:
                node.setdefault("additionalProperties", False)
            for value in node.values():
                walk(value)
        elif isinstance(node, list):
            for value in node:
                walk(value)

    walk(schema)
    return schema


def accepts(schema, manifest):
    return Draft202012Validator(schema).is_valid(manifest)


def fixture(rel):
    return json.loads((SOURCE_DIR / rel).read_text())


def test_prints_a_draft_2020_12_schema(output, schema):
    assert output.startswith('{\n  "$defs": {\n') and output.endswith("}\n") and not output.endswith("\n\n")
    Draft202012Validator.check_schema(schema)
    assert schema["$schema"] == "https://json-schema.org/draft/2020-12/schema"
    assert schema["type"] == "object" and schema["title"] and schema["description"]
    # Unknown keys are for editors to flag if they choose: the reader ignores them.
    assert "additionalProperties" not in schema
    assert schema["required"] == ["id", "name", "version", "description", "author", "icon", "scope",
                                  "navigation", "pages"]


def test_extra_arguments_are_ignored(output):
    r = run("schema", "extra", timeout=10)
    assert (r.returncode, r.stdout, r.stderr) == (0, output, "")


def test_the_npm_package_carries_the_commands_output(output):
    assert PACKAGED.read_text() == output, (
        "npm/cli/schema/space.manifest.schema.json is out of date: "
        "run `build/norvane schema > npm/cli/schema/space.manifest.schema.json`")


@pytest.mark.parametrize("rel", FIXTURES)
def test_repository_manifests_are_accepted(schema, rel, project):
    manifest = fixture(rel)
    assert accepts(schema, manifest)
    # The same file passes validate, so the list above holds manifests, not samples.
    (project / "space.manifest.json").write_text(json.dumps(manifest))
    assert run("validate", cwd=project, timeout=10).stdout.startswith("✓ Valid!")


@pytest.mark.parametrize("argv", [("scaffold", "my-space"), ("scaffold", "a"),
                                  ("scaffold", "team-2-board", "--with-tests")])
def test_scaffolded_manifests_are_accepted_strictly(schema, project, argv):
    r = run(*argv, cwd=project, timeout=30)
    assert r.returncode == 0, r.stdout
    manifest = json.loads((project / argv[1] / "space.manifest.json").read_text())
    # The template uses only keys the schema names.
    assert accepts(strict(schema), manifest)


def base():
    return fixture("tests/fixtures/space-basic/space.manifest.json")


def with_typo(where):
    m = base()
    {"top": m, "author": m["author"], "navigation": m["navigation"], "page": m["pages"][0],
     "toolbar item": m["toolbar"][0]}[where]["descripton"] = "typo"
    return m


@pytest.mark.parametrize("where", ["top", "author", "navigation", "page", "toolbar item"])
def test_a_misspelt_key_is_flagged_only_by_the_strict_schema(schema, where):
    m = with_typo(where)
    assert accepts(schema, m)
    assert not accepts(strict(schema), m)


def test_strict_schema_flags_a_misspelt_key_in_a_nested_context_menu(schema):
    m = base()
    m["contextMenus"] = {"file": [{"label": "Open", "children": [{"label": "Deep", "action": {
        "type": "navigate", "querry": {}}}]}]}
    assert accepts(schema, m)
    assert not accepts(strict(schema), m)
    m["contextMenus"]["file"][0]["children"][0]["action"] = {"type": "navigate", "query": {"a": "b"},
                                                           "params": {"n": [1, {"x": None}]}}
    assert accepts(strict(schema), m)


def changed(path, value):
    """The base manifest with the member at `path` (keys and indexes) set to
    `value`, or removed when `value` is DROP."""
    m = base()
    *parents, last = path
    node = m
    for step in parents:
        node = node[step]
    if value is DROP:
        del node[last]
    else:
        node[last] = value
    return m


class Drop:
    def __repr__(self):
        return "DROP"


DROP = Drop()

# Manifests that differ from a valid one in one member, and whether norvane
# takes them: the schema must agree with `norvane validate` on each.
CASES = [
    (("id",), "a", True),
    (("id",), "a--b-", True),
    (("id",), "My-Space", False),
    (("id",), "1space", False),
    (("id",), "my_space", False),
    (("id",), "", False),
    (("id",), DROP, False),
    (("id",), 5, False),
    (("name",), "", False),
    (("name",), ["Demo"], False),
    (("version",), "1.2.3-beta.1", True),
    (("version",), "1.2.3.4", True),
    (("version",), "1.2.3x", True),
    (("version",), "v1.2.3", False),
    (("version",), "1.2", False),
    (("version",), "", False),
    (("version",), "\u0661.2.3", False),  # an Arabic-Indic digit is no ASCII digit
    (("description",), " ", True),
    (("description",), "", False),
    (("author",), {"name": "Me", "email": "me@example.com"}, True),
    (("author",), {"email": "me@example.com"}, False),
    (("author",), "Me", False),
    (("author", "name"), "", False),
    (("icon",), DROP, False),
    (("scope",), "project", True),
    (("scope",), "company", True),
    (("scope",), "Both", False),
    (("scope",), "", False),
    (("navigation",), {"label": "Demo"}, True),
    (("navigation",), {"icon": "i-lucide-box"}, False),
    (("navigation", "order"), 1.5, False),
    (("navigation", "order"), "100", False),
    (("navigation", "order"), 2**63 - 1, True),
    (("navigation", "order"), -2**63, True),
    (("navigation", "order"), 2**63, False),
    (("navigation", "order"), -2**63 - 1, False),
    (("pages",), [], False),
    (("pages",), DROP, False),
    (("pages",), {"path": ""}, False),
    # A null element or map value is no missing member: it stands for an
    # entry, and an entry must be one.
    (("pages",), [None], False),
    (("pages",), [{"path": "", "label": "Home"}, None], False),
    (("keywords",), [None], False),
    (("keywords",), ["notes", None], False),
    (("contextMenus",), {"m": None}, False),
    (("contextMenus",), {"m": [None]}, False),
    (("contextMenus",), {"m": [{"action": {"type": "open", "params": {"p": None}, "query": {"q": None}}}]},
     False),
    (("contextMenus",), {"m": [{"action": {"type": "open", "params": {"p": None, "l": [None]}}}]}, True),
    (("pages", 0), {"path": "settings"}, True),
    (("pages", 0, "default"), "yes", False),
    (("pages", 0, "toolbar"), [{"id": "t", "icon": "i", "label": "L"}], True),
    (("pages", 0, "toolbar"), "x", False),
    (("toolbar", 0, "label"), 3, False),
    (("contextMenus",), {"m": [{"children": [{"type": "separator"}]}]}, True),
    (("contextMenus",), {"m": [{"children": "x"}]}, False),
    (("contextMenus",), {"m": [{"action": {"query": {"q": 1}}}]}, False),
    (("skills",), "brain/skills/default.md", False),
    (("permissions",), {"canAccessNetwork": True}, True),
    (("permissions",), {"canAccessNetwork": "true"}, False),
    (("recommended",), 1, False),
    (("hooks",), {"preBuild": "echo pre"}, True),
    (("hooks",), {"preBuild": ["echo", "pre"]}, False),
    (("build",), {"checksum": "old"}, True),
]


@pytest.mark.parametrize("path,value,valid", CASES, ids=[f"{'.'.join(map(str, p))}={v!r}" for p, v, _ in CASES])
def test_schema_and_validate_agree(schema, project, path, value, valid):
    m = changed(path, value)
    (project / "space.manifest.json").write_text(json.dumps(m))
    r = run("validate", cwd=project, timeout=10)
    assert (r.returncode == 0) == valid, r.stdout
    assert accepts(schema, m) == valid


# Where the two differ, as the README says: the reader takes null as a missing
# member and refuses integers in another notation, which a schema cannot tell
# apart; it also reads keys in another case.
CORNERS = [
    ('"minNorvaneVersion": "0.2.0"', '"minNorvaneVersion": null', True, False),
    ('"order": 100', '"order": 1e2', False, True),
    ('"order": 100', '"order": 100.0', False, True),
    ('"icon": "i-lucide-notebook",\n  "scope"', '"ICON": "i-lucide-notebook",\n  "scope"', True, False),
]


@pytest.mark.parametrize("old,new,by_validate,by_schema", CORNERS, ids=[c[1] for c in CORNERS])
def test_documented_corners_where_schema_and_validate_differ(schema, project, old, new, by_validate, by_schema):
    text = (SOURCE_DIR / "tests/fixtures/space-basic/space.manifest.json").read_text()
    assert old in text
    (project / "space.manifest.json").write_text(text.replace(old, new, 1))
    r = run("validate", cwd=project, timeout=10)
    assert (r.returncode == 0) == by_validate, r.stdout
    assert accepts(schema, json.loads(text.replace(old, new, 1))) == by_schema
