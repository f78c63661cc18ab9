"""Page routes and component files that are no JavaScript names, or that
hold quotes and code, still give an entry module that real Vite builds; every
page mounts in the host page and nothing the manifest says runs as code."""
import json

from space_checks import FIXTURE_BUNDLE, FIXTURE_ID

GLOBAL = "NorvaneSpace_demo_notes"
INJECTION = "home': IndexPage, injected: (globalThis.X = 1), 'x"

# (route, component or None, file under src/ to create, heading it shows).
PAGES = [
    ("a/b", None, "pages/a/b.vue", "Nested"),
    ("2fa", None, "pages/2fa.vue", "Digit first"),
    ("-x", None, "pages/-x.vue", "Hyphen first"),
    ("x-", None, "pages/x-.vue", "Hyphen last"),
    ("a", None, "pages/a.vue", "Lower a"),
    ("A", None, "pages/A.vue", "Upper A"),
    ("it's", None, "pages/it's.vue", "Quote"),
    ("back\\slash", None, "pages/back\\slash.vue", "Backslash"),
    ('say "hi"', None, 'pages/say "hi".vue', "Double quotes"),
    ("line\nbreak\u2028", "pages/Lines.vue", "pages/Lines.vue", "Line breaks"),
    ("clock", "pages/o'clock.vue", "pages/o'clock.vue", "Quoted file"),
    (INJECTION, "pages/Inject.vue", "pages/Inject.vue", "Injection"),
]


def test_awkward_routes_and_files_build_and_every_page_mounts(make_space, e2e_env, norvane, mount_space):
    proj = make_space()
    manifest_path = proj / "space.manifest.json"
    manifest = json.loads(manifest_path.read_text())
    for route, component, file, heading in PAGES:
        page = {"path": route, "label": heading}
        if component:
            page["component"] = component
        manifest["pages"].append(page)
        (proj / "src" / file).parent.mkdir(parents=True, exist_ok=True)
        (proj / "src" / file).write_text(f"<template>\n  <h1>{heading}</h1>\n</template>\n")
    manifest_path.write_text(json.dumps(manifest, indent=2) + "\n")

    validated = norvane("validate", cwd=proj, env=e2e_env)
    assert validated.returncode == 0, validated.stdout
    proc = norvane("build", cwd=proj, env=e2e_env)
    assert proc.returncode == 0, proc.stdout + proc.stderr

    entry = (proj / "src" / "entry.ts").read_text()
    for line in ("import A_bPage from './pages/a/b.vue'",
                 "import _2faPage from './pages/2fa.vue'",
                 "import XPage from './pages/-x.vue'",
                 "import XPage2 from './pages/x-.vue'",
                 "import APage from './pages/a.vue'",
                 "import APage2 from './pages/A.vue'",
                 "import It_sPage from './pages/it\\'s.vue'",
                 "import Back_slashPage from './pages/back\\\\slash.vue'",
                 "import O_clockPage from './pages/o\\'clock.vue'",
                 "    'line\\nbreak\\u2028': LinesPage,",
                 "    'home\\': IndexPage, injected: (globalThis.X = 1), \\'x': InjectPage,"):
        assert line + "\n" in entry, entry

    bundle = proj / "dist" / FIXTURE_BUNDLE
    routes = ["", "notes", *(route for route, *_ in PAGES)]
    for route, _, _, heading in [("", None, None, "Demo Notes"), *PAGES]:
        report = mount_space(bundle, FIXTURE_ID, proj / "node_modules", route=route)
        assert report["state"] == "mounted", (route, report)
        assert (report["heading"], report["headingVisible"], report["errors"]) == (heading, True, []), route
        assert report["pages"] == routes
        # The bundle's top level set its own global and nothing else: no X.
        assert report["addedGlobals"] == [GLOBAL], route
