"""norvane.exe's own lines in a Windows console (Wine's, on a tmux terminal):
status lines are text to the console, as the dashboard's are, with their
colours interpreted, not bytes in the console's code page."""
import json
import os

import pytest

from norvane_test import BIN
from tmux_session import TmuxSession
from windows_node import WINE

# What status lines became when written as bytes: the ESC lost, each "✓"
# three replacement characters.
GARBLE = ("\ufffd", "[1;38;2;")


@pytest.mark.parametrize("manifest, line", [
    ({"id": "demo", "name": "Demo", "version": "0.1.0", "description": "d", "author": {"name": "a"},
      "icon": "i", "scope": "project", "navigation": {"label": "Demo", "icon": "i", "to": "demo", "order": 1},
      "pages": [{"path": "", "label": "Home"}]},
     '✓ Valid! Space "demo" v0.1.0'),
    ({"id": "demo"}, "✗ Manifest validation failed:"),
])
def test_status_lines_are_coloured_text_in_a_console(tmp_path, manifest, line):
    (tmp_path / "space.manifest.json").write_text(json.dumps(manifest))
    (tmp_path / "src" / "pages").mkdir(parents=True)
    (tmp_path / "src" / "pages" / "index.vue").write_text("<template><p/></template>\n")
    term = TmuxSession(width=120, height=30, cwd=tmp_path, env={"WINEDEBUG": "-all"})
    try:
        term.run(WINE, BIN, "validate")
        code, screen = term.wait_exit(timeout=60)
        assert line in screen, screen
        assert not any(g in screen for g in GARBLE), screen
        coloured = term.screen(escapes=True)
        # The console drew the line in its colour (24-bit red or green, bold).
        assert "\x1b[" in coloured.split(line[:1])[0].splitlines()[-1], coloured
    finally:
        term.kill()
