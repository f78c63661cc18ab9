"""The npm package of the tool through a real registry: Verdaccio on a loopback
port holds the packed @norvane-space/cli; `npm install -g` into a clean prefix
gives a working `norvane`, and `norvane update` reinstalls it with the real npm
once a newer version is published."""
import json
import os
import pathlib
import shutil
import subprocess
import tarfile

import pytest

import harness
import verdaccio
from norvane_test import BIN, SOURCE_DIR

PACKAGE = "@norvane-space/cli"


@pytest.fixture(scope="module")
def registry(tmp_path_factory):
    """Verdaccio from npm, installed once into a cache folder beside the build, started for this module."""
    script = verdaccio.ensure_installed(pathlib.Path(BIN).parent / "e2e-cache" / "verdaccio")
    server = verdaccio.Verdaccio(script, tmp_path_factory.mktemp("verdaccio"))
    try:
        yield server
    finally:
        server.close()


@pytest.fixture(scope="module")
def packed(tmp_path_factory):
    """The package as scripts/package-npm.sh makes it, from the binary under test."""
    work = tmp_path_factory.mktemp("package")
    proc = subprocess.run(
        [str(SOURCE_DIR / "scripts" / "package-npm.sh"), "--prebuilt", str(pathlib.Path(BIN).parent),
         "--out", str(work)],
        capture_output=True, text=True, env=harness.npm_env(), timeout=600)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    # The source tree's package folder stays free of native builds.
    assert not (SOURCE_DIR / "npm" / "cli" / "native").exists()
    return pathlib.Path(proc.stdout.splitlines()[-1])


def unpack_as(tarball, dest, version):
    """The packed package unpacked into dest with another version number."""
    dest.mkdir(parents=True)
    subprocess.run(["tar", "-xzf", str(tarball), "-C", str(dest)], check=True)
    package = dest / "package"
    manifest = json.loads((package / "package.json").read_text())
    manifest["version"] = version
    (package / "package.json").write_text(json.dumps(manifest, indent=2) + "\n")
    return package


def test_install_from_the_registry_then_update(registry, packed, tmp_path):
    prefix = tmp_path / "prefix"
    home = tmp_path / "home"
    home.mkdir()
    node_dir = os.path.dirname(shutil.which("node"))
    env = registry.env(harness.npm_env())
    env.update({
        "HOME": str(home), "TMPDIR": str(tmp_path), "NO_COLOR": "1",
        # Global installs, the test's and update's own, go to the clean prefix.
        "npm_config_prefix": str(prefix),
        "PATH": os.pathsep.join([str(prefix / "bin"), node_dir, "/usr/bin", "/bin"]),
        # The registry must be asked, not npm's cache of it.
        "npm_config_prefer_offline": "false",
    })
    assert shutil.which("bun", path=env["PATH"]) is None, "bun on PATH would choose the bun channel"

    with tarfile.open(packed) as tar:
        names = tar.getnames()
    assert "package/native/linux-x64/norvane" in names
    assert "package/native/linux-x64/libnorvane-heavy.so" in names
    version = subprocess.run([BIN, "version"], capture_output=True, text=True).stdout.strip().removeprefix("norvane v")
    registry.publish(unpack_as(packed, tmp_path / "v1", version), env)

    harness.run_checked(["npm", "install", "-g", PACKAGE], cwd=tmp_path, env=env)
    installed = prefix / "bin" / "norvane"
    proc = subprocess.run([str(installed), "version"], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout == f"norvane v{version}\n"

    # The same version on the registry: nothing to do.
    proc = subprocess.run([str(installed), "update"], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.splitlines()[-1] == "✓ Already up to date!"

    major, minor, patch = version.split(".")
    newer = f"{major}.{minor}.{int(patch) + 1}"
    registry.publish(unpack_as(packed, tmp_path / "v2", newer), env)
    proc = subprocess.run([str(installed), "update"], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=600)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    out = proc.stdout.splitlines()
    assert f"● New version available: {version} → {newer}" in out
    assert "● Updating via npm..." in out
    assert out[-1] == f"✓ Updated to {newer}!"
    package_json = prefix / "lib" / "node_modules" / "@norvane-space" / "cli" / "package.json"
    assert json.loads(package_json.read_text())["version"] == newer
    proc = subprocess.run([str(installed), "version"], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == 0, proc.stdout + proc.stderr
