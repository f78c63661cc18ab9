"""Checks shared by the end-to-end tests of the fixture space (id demo-notes)."""
import hashlib
import json
import pathlib
import re

FIXTURE_ID = "demo-notes"
FIXTURE_BUNDLE = f"space-{FIXTURE_ID}.iife.js"


def files_under(folder):
    """Relative paths of all files below folder, sorted."""
    return sorted(str(p.relative_to(folder)) for p in pathlib.Path(folder).rglob("*") if p.is_file())


def check_mounted(report, heading, global_name, pages):
    """The host page mounted a page of the bundle without errors and shows heading."""
    assert report["state"] == "mounted", report
    assert report["errors"] == []
    assert report["globalName"] == global_name
    assert report["globals"] == ["default"]
    assert report["pages"] == pages
    assert report["heading"] == heading
    assert report["headingVisible"] is True


def check_fixture_home(report, heading="Demo Notes"):
    """The fixture's home page is mounted, with its scoped style applied from the injected element."""
    check_mounted(report, heading, "NorvaneSpace_demo_notes", ["", "notes"])
    assert report["headingColor"] == "rgb(12, 34, 56)"
    assert report["styleElement"] == {"tag": "style", "inHead": True}
    assert report["styleElements"] == 1
    # The logo is inlined into the script, not left as a file beside it.
    assert report["images"] == [{"scheme": "data", "loaded": True}]


def check_fixture_notes(report):
    """The fixture's second page: Pinia, VueUse and the sdk's context from the host all work."""
    check_mounted(report, "Notes of Ada", "NorvaneSpace_demo_notes", ["", "notes"])
    assert "2 notes" in report["text"] and "Second note" in report["text"]


def check_output_manifest(dist, space_id):
    """dist/manifest.json fingerprints the bundle as written; returns the parsed manifest."""
    dist = pathlib.Path(dist)
    data = (dist / f"space-{space_id}.iife.js").read_bytes()
    manifest = json.loads((dist / "manifest.json").read_text())
    assert manifest["id"] == space_id
    build = manifest["build"]
    assert build["checksum"] == hashlib.sha256(data).hexdigest()
    assert build["size"] == len(data)
    assert build["hostApiVersion"] == "0.2.0"
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", build["builtAt"]), build["builtAt"]
    return manifest
