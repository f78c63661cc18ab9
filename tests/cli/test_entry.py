"""The entry module `build --entry-only` writes is a valid JavaScript module
whatever the manifest's pages hold: random routes and component paths (any
Unicode, quotes, backslashes, line breaks, code, repeats) are parsed by
node's own module loader and run with stand-ins for the page components."""
import json
import os
import random
import shutil
import subprocess

import pytest

from norvane_test import SOURCE_DIR, run

CHECKER = SOURCE_DIR / "tests" / "support" / "entry_check.mjs"
SEED = int(os.environ.get("NORVANE_ENTRY_SEED", "20261215"))
PAGES = 1000

# Characters that end or bend a literal or a name, and some that look harmless.
SPECIAL = ("'\"\\/`$-_:.[]{}()@#%&*+=!?<>,; \n\r\t\x00\x1b\x7f\u0085\u2028\u2029\u200c\u200d\u202e\ufeff"
           "ñßÆωЖ١٢Ⅷǅʰⸯ・·\u0301\u0903😀")
FRAGMENTS = ("': X, y: (globalThis.X = 1), '", "'); globalThis.X = 1; import('", "*/", "${", "\\u0041",
             "\\x", "\\", "Page", "2", "index", "-", ":id", "[id]", ".vue")


def random_text(rng, max_len=10):
    out = []
    for _ in range(rng.randrange(max_len + 1)):
        kind = rng.random()
        if kind < 0.35:
            out.append(rng.choice("abcxyzABCXYZ0123456789"))
        elif kind < 0.65:
            out.append(rng.choice(SPECIAL))
        elif kind < 0.85:
            c = rng.randrange(0x80, 0x110000)
            out.append(chr(c) if not 0xD800 <= c <= 0xDFFF else "?")
        else:
            out.append(rng.choice(FRAGMENTS))
    return "".join(out)


def random_page(rng, earlier):
    """A page: a new route or one close to an earlier route, with or without a component."""
    if earlier and rng.random() < 0.3:
        base = rng.choice(earlier)["path"]
        path = rng.choice([base, base.upper(), base.lower(), "-" + base, base + "-", base.replace("-", "")])
    else:
        path = "" if rng.random() < 0.05 else random_text(rng)
    page = {"path": path, "label": "x"}
    if rng.random() < 0.5:
        parts = [random_text(rng, 6) for _ in range(rng.randrange(1, 4))]
        page["component"] = rng.choice(["/", "\\"]).join(parts) + rng.choice([".vue", "", ".page.vue"])
    return page


def expected_pages(pages):
    """Route → import path as the module should hold it: the manifest's values, unchanged."""
    want = {}
    for page in pages:
        component = page.get("component") or ("pages/" + page["path"] + ".vue" if page["path"] else "pages/index.vue")
        want[page["path"]] = "../" + component  # a repeated route: the last one wins, as in any object literal
    return want


@pytest.mark.skipif(shutil.which("node") is None, reason="node is not installed")
def test_random_pages_always_give_a_module_node_accepts(tmp_path):
    rng = random.Random(SEED)
    projects, remaining = [], PAGES
    while remaining:
        count = min(remaining, rng.randrange(1, 50))
        remaining -= count
        pages = []
        for _ in range(count):
            pages.append(random_page(rng, pages))
        proj = tmp_path / f"p{len(projects)}"
        proj.mkdir()
        manifest = {"id": "demo", "name": "Demo", "version": "0.1.0", "pages": pages}
        (proj / "space.manifest.json").write_text(json.dumps(manifest, ensure_ascii=rng.random() < 0.5),
                                                  encoding="utf-8")
        r = run("build", "--entry-only", cwd=proj, env={"PATH": ""})
        assert r.returncode == 0, f"seed {SEED}, {proj}: {r.stdout}{r.stderr}"
        projects.append((proj, pages))

    files = [str(proj / "src" / "entry.ts") for proj, _ in projects]
    checked = subprocess.run(["node", str(CHECKER), *files],
                             capture_output=True, text=True, timeout=300)
    assert checked.returncode == 0, f"seed {SEED}: {checked.stderr}"
    # One result per line; str.splitlines would also split at U+2028 and the like.
    results = [json.loads(line) for line in checked.stdout.split("\n") if line]
    assert len(results) == len(projects), f"seed {SEED}: {checked.stdout}"
    for (proj, pages), result in zip(projects, results):
        where = f"seed {SEED}, {proj / 'space.manifest.json'}"
        assert "error" not in result, f"{where}: {result['error']}"
        assert result["pages"] == expected_pages(pages), where
        assert result["addedGlobals"] == [], where
