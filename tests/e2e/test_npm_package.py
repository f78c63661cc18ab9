"""The npm packages of the tool through a real registry, used the way a user
uses them: Verdaccio on a loopback port holds @norvane-space/cli (JavaScript
only), its platform packages and the sdk stand-in, all as published, with no
`file:` rewriting anywhere. `npm install -g` into a clean prefix gives a
working `norvane`, a fresh scaffold installs and builds, and `norvane update`
reinstalls once a newer version is published."""
import json
import os
import pathlib
import shutil
import subprocess
import tarfile

import pytest
from jsonschema import Draft202012Validator

import harness
import verdaccio
from norvane_test import BIN, SOURCE_DIR, project_version
from space_checks import check_output_manifest, files_under

# This file's cases run on one pytest worker (--dist loadgroup): the fixtures
# they share are made once per run, not once per worker.
pytestmark = pytest.mark.xdist_group("npm-package")

PACKAGE = "@norvane-space/cli"
SCOPE = "@norvane-space"
SPACE = "demo-space"
# What a space project's node_modules may hold of the tool's own packages.
PROJECT_BUDGET = 15 * 1000 * 1000
# The main package is JavaScript only.
MAIN_PACKAGE_BUDGET = 64 * 1024
# What npm unpacks of one platform package.
PLATFORM_PACKAGE_BUDGET = 10 * 1024 * 1024
# The manifest's JSON Schema inside the main package, where editors are pointed at it.
SCHEMA = "schema/space.manifest.schema.json"


@pytest.fixture(scope="module")
def registry(tmp_path_factory):
    """Verdaccio from npm, installed once into a cache folder beside the build, started for this module."""
    script = verdaccio.ensure_installed(pathlib.Path(BIN).parent / "e2e-cache" / "verdaccio")
    server = verdaccio.Verdaccio(script, tmp_path_factory.mktemp("verdaccio"))
    try:
        yield server
    finally:
        server.close()


def manifest_of(tarball):
    with tarfile.open(tarball) as tar:
        return json.load(tar.extractfile("package/package.json"))


def windows_stand_in(folder):
    """A small Windows executable that says the project's version, in place of norvane.exe
    (the cross build takes minutes; what the package holds is what is checked here)."""
    folder.mkdir()
    source = folder / "stand_in.c"
    source.write_text(f'#include <stdio.h>\nint main(void) {{ puts("norvane v{project_version()}"); return 0; }}\n')
    subprocess.run(["x86_64-w64-mingw32-gcc", "-O2", "-o", str(folder / "norvane.exe"), str(source)], check=True)
    return folder


def static_executable():
    """The folder of the static executable that the linux-x64 package ships: NORVANE_STATIC_BIN's,
    else one built here by scripts/build-native.sh (its libraries are cached across builds)."""
    given = os.environ.get("NORVANE_STATIC_BIN")
    if given:
        return pathlib.Path(given).parent
    build = pathlib.Path(BIN).parent / "e2e-cache" / "native-linux-x64"
    proc = subprocess.run([str(SOURCE_DIR / "scripts" / "build-native.sh"), "linux-x64", str(build / "out")],
                          env=dict(os.environ, NORVANE_NATIVE_BUILD_DIR=str(build)), capture_output=True,
                          text=True, timeout=1800)
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    return build / "out"


@pytest.fixture(scope="module")
def packed(tmp_path_factory):
    """The packages as scripts/package-npm.sh makes them, with the static executable as linux-x64's
    and a stand-in as win32-x64's: package name → tarball."""
    work = tmp_path_factory.mktemp("package")
    windows = windows_stand_in(work / "win32-x64")
    proc = subprocess.run(
        [str(SOURCE_DIR / "scripts" / "package-npm.sh"), "--platforms", "linux-x64,win32-x64",
         "--native", f"linux-x64={static_executable()}", "--native", f"win32-x64={windows}",
         "--out", str(work)],
        capture_output=True, text=True, env=harness.npm_env(), timeout=600)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    # The source tree's package folders stay free of native builds.
    assert not (SOURCE_DIR / "npm" / "cli-linux-x64" / "bin").exists()
    assert not (SOURCE_DIR / "npm" / "cli-win32-x64" / "bin").exists()
    tarballs = [pathlib.Path(line) for line in proc.stdout.splitlines() if line.endswith(".tgz")]
    return {manifest_of(t)["name"]: t for t in tarballs}


def arm64_stand_in(dest, version):
    """The linux-arm64 package as published, but with a placeholder for its executable (this machine
    builds no arm64 one): npm on x64 must leave it out whatever it holds."""
    package = dest / "cli-linux-arm64"
    shutil.copytree(SOURCE_DIR / "npm" / "cli-linux-arm64", package)
    (package / "bin").mkdir()
    (package / "bin" / "norvane").write_text("#!/bin/sh\necho 'arm64 stand-in' >&2\nexit 1\n")
    (package / "bin" / "norvane").chmod(0o755)
    set_version(package, version)
    return package


def set_version(package, version):
    """Gives the package folder another version, and its platform dependencies the same one."""
    path = package / "package.json"
    manifest = json.loads(path.read_text())
    manifest["version"] = version
    for name in manifest.get("optionalDependencies", {}):
        manifest["optionalDependencies"][name] = version
    path.write_text(json.dumps(manifest, indent=2) + "\n")


def unpack_as(tarball, dest, version):
    """The packed package unpacked into dest with another version number."""
    dest.mkdir(parents=True)
    subprocess.run(["tar", "-xzf", str(tarball), "-C", str(dest)], check=True)
    set_version(dest / "package", version)
    return dest / "package"


def publish_all(registry, packed, work, version):
    """Publishes the tool's four packages under version."""
    for name, tarball in packed.items():
        registry.publish(unpack_as(tarball, work / name.replace("/", "-"), version), harness.npm_env())
    registry.publish(arm64_stand_in(work, version), harness.npm_env())


@pytest.fixture(scope="module")
def published(registry, packed, tmp_path_factory):
    """The registry with the tool's packages at the project's version and the sdk stand-in."""
    publish_all(registry, packed, tmp_path_factory.mktemp("published"), project_version())
    registry.publish(harness.SDK_PACKAGE, harness.npm_env())
    return registry


def user_env(tmp_path, base):
    """A user with an empty home, global installs going to a clean prefix, and only system tools on PATH."""
    prefix = tmp_path / "prefix"
    home = tmp_path / "home"
    home.mkdir()
    env = dict(base)
    env.update({
        "HOME": str(home), "TMPDIR": str(tmp_path), "NO_COLOR": "1",
        "npm_config_prefix": str(prefix),
        "PATH": os.pathsep.join([str(prefix / "bin"), os.path.dirname(shutil.which("node")), "/usr/bin", "/bin"]),
    })
    assert shutil.which("bun", path=env["PATH"]) is None, "bun on PATH would choose the bun channel"
    return env, prefix


def platform_packages(node_modules):
    """The platform packages installed anywhere under node_modules, by name."""
    found = pathlib.Path(node_modules).rglob("@norvane-space/cli-*")
    return {str(p.relative_to(p.parents[1])): p.resolve() for p in found}


def bytes_under(folder):
    return sum(p.lstat().st_size for p in pathlib.Path(folder).rglob("*") if p.is_file() and not p.is_symlink())


def test_the_packages_split_javascript_from_native_files(packed):
    version = project_version()
    assert sorted(packed) == [PACKAGE, f"{PACKAGE}-linux-x64", f"{PACKAGE}-win32-x64"]
    main = manifest_of(packed[PACKAGE])
    assert main["version"] == version
    assert main["optionalDependencies"] == {f"{PACKAGE}-linux-x64": version, f"{PACKAGE}-linux-arm64": version,
                                            f"{PACKAGE}-win32-x64": version}
    with tarfile.open(packed[PACKAGE]) as tar:
        files = {m.name: m.size for m in tar.getmembers() if m.isfile()}
    assert "package/bin/norvane.js" in files and "package/vite.js" in files
    assert not [n for n in files if n.endswith((".so", "/norvane"))], files
    # The manifest's schema, as the tool under test prints it.
    with tarfile.open(packed[PACKAGE]) as tar:
        schema = tar.extractfile("package/" + SCHEMA).read().decode()
    assert schema == subprocess.run([BIN, "schema"], capture_output=True, text=True, check=True).stdout
    assert main["exports"]["./" + SCHEMA] == "./" + SCHEMA
    assert sum(files.values()) <= MAIN_PACKAGE_BUDGET, files

    # Linux: the static executable alone, for any C library.
    platform = manifest_of(packed[f"{PACKAGE}-linux-x64"])
    assert (platform["version"], platform["os"], platform["cpu"], "libc" in platform) == (
        version, ["linux"], ["x64"], False)
    assert "bin" not in platform, "only the main package may put a norvane command on PATH"
    with tarfile.open(packed[f"{PACKAGE}-linux-x64"]) as tar:
        members = {m.name: m for m in tar.getmembers() if m.isfile()}
    assert sorted(members) == ["package/README.md", "package/bin/norvane", "package/package.json"]
    assert members["package/bin/norvane"].mode & 0o111
    assert sum(m.size for m in members.values()) <= PLATFORM_PACKAGE_BUDGET

    # Windows: norvane.exe alone, every library inside it.
    windows = manifest_of(packed[f"{PACKAGE}-win32-x64"])
    assert (windows["version"], windows["os"], windows["cpu"], "libc" in windows, "bin" in windows) == (
        version, ["win32"], ["x64"], False, False)
    with tarfile.open(packed[f"{PACKAGE}-win32-x64"]) as tar:
        members = {m.name: m for m in tar.getmembers() if m.isfile()}
        assert sorted(members) == ["package/README.md", "package/bin/norvane.exe", "package/package.json"]
        assert members["package/bin/norvane.exe"].mode & 0o111
        assert tar.extractfile("package/bin/norvane.exe").read(2) == b"MZ"


def test_a_user_installs_scaffolds_builds_and_runs(published, tmp_path):
    version = project_version()
    # Our scope from the registry under test, everything else (Vite, Vue, ...)
    # from npm's usual registry through the shared cache.
    env, prefix = user_env(tmp_path, published.scoped_env(harness.npm_env(), SCOPE))

    harness.run_checked(["npm", "install", "-g", PACKAGE], tmp_path, env)
    # npm left out the package of the other CPU, and the install step put the
    # native executable behind the command.
    platforms = platform_packages(prefix / "lib" / "node_modules")
    assert list(platforms) == ["@norvane-space/cli-linux-x64"]
    norvane = prefix / "bin" / "norvane"
    assert norvane.resolve() == platforms["@norvane-space/cli-linux-x64"] / "bin" / "norvane"
    assert harness.run_checked([norvane, "version"], tmp_path, env).stdout == f"norvane v{version}\n"

    work = tmp_path / "work"
    work.mkdir()
    harness.run_checked([norvane, "scaffold", SPACE], work, env)
    proj = work / SPACE
    package_json = (proj / "package.json").read_text()
    assert json.loads(package_json)["devDependencies"][PACKAGE] == f"^{version}"
    harness.run_checked(["npm", "install"], proj, env, timeout=600)
    assert (proj / "package.json").read_text() == package_json
    # The schema at the paths the README gives editors (the project's
    # node_modules, the global install), and through the package's exports.
    local_schema = proj / "node_modules" / PACKAGE / SCHEMA
    resolved = harness.run_checked(["node", "-p", f"require.resolve('{PACKAGE}/{SCHEMA}')"], proj, env).stdout
    assert resolved.strip() == str(local_schema)
    manifest = json.loads((proj / "space.manifest.json").read_text())
    for schema_file in (local_schema, prefix / "lib" / "node_modules" / PACKAGE / SCHEMA):
        Draft202012Validator(json.loads(schema_file.read_text())).validate(manifest)

    out = harness.run_checked([norvane, "build"], proj, env, timeout=600).stdout
    assert "Installing dependencies" not in out
    check_output_manifest(proj / "dist", SPACE)
    harness.run_checked([norvane, "run"], proj, env)
    installed = tmp_path / "home" / ".norvane" / "spaces" / SPACE
    assert files_under(installed) == files_under(proj / "dist")

    # The project's own devDependency, with the global command out of reach.
    shutil.rmtree(proj / "dist")
    local_env = dict(env, PATH=os.pathsep.join([os.path.dirname(shutil.which("node")), "/usr/bin", "/bin"]))
    harness.run_checked(["npx", "norvane", "build"], proj, local_env, timeout=600)
    check_output_manifest(proj / "dist", SPACE)
    platforms = platform_packages(proj / "node_modules")
    assert list(platforms) == ["@norvane-space/cli-linux-x64"]
    assert (proj / "node_modules" / ".bin" / "norvane").resolve() == \
        platforms["@norvane-space/cli-linux-x64"] / "bin" / "norvane"
    assert bytes_under(proj / "node_modules" / "@norvane-space") <= PROJECT_BUDGET


def test_npm_for_windows_installs_the_windows_package_from_the_registry(published, tmp_path):
    # npm told it installs for Windows on x64 (as it would on such a machine)
    # takes norvane.exe's package and leaves the Linux ones out.
    env, prefix = user_env(tmp_path, published.env(harness.npm_env()))
    harness.run_checked(["npm", "install", "-g", "--os=win32", "--cpu=x64", PACKAGE], tmp_path, env)
    platforms = platform_packages(prefix / "lib" / "node_modules")
    assert list(platforms) == ["@norvane-space/cli-win32-x64"]
    exe = platforms["@norvane-space/cli-win32-x64"] / "bin" / "norvane.exe"
    assert exe.read_bytes()[:2] == b"MZ"
    # The launcher, asked as on Windows, chooses that package and its norvane.exe.
    main = prefix / "lib" / "node_modules" / "@norvane-space" / "cli"
    chosen = subprocess.run(
        ["node", "--input-type=module", "-e",
         "const p = await import(process.argv[1]);"
         "const name = p.packageFor('win32', 'x64');"
         "console.log(name); console.log(p.packagedNative(name, 'win32'))",
         (main / "lib" / "platform.js").as_uri()],
        capture_output=True, text=True, env=env, check=True, timeout=60).stdout.splitlines()
    assert chosen == ["@norvane-space/cli-win32-x64", str(exe)]


def test_install_from_the_registry_update_and_uninstall(published, packed, tmp_path):
    env, prefix = user_env(tmp_path, published.env(harness.npm_env()))
    # The registry must be asked, not npm's cache of it.
    env["npm_config_prefer_offline"] = "false"
    version = project_version()
    harness.run_checked(["npm", "install", "-g", PACKAGE], tmp_path, env)
    installed = prefix / "bin" / "norvane"
    assert harness.run_checked([installed, "version"], tmp_path, env).stdout == f"norvane v{version}\n"

    # The same version on the registry: nothing to do.
    out = harness.run_checked([installed, "update"], tmp_path, env).stdout.splitlines()
    assert out[-1] == "✓ Already up to date!"

    major, minor, patch = version.split(".")
    newer = f"{major}.{minor}.{int(patch) + 1}"
    publish_all(published, packed, tmp_path / "v2", newer)
    out = harness.run_checked([installed, "update"], tmp_path, env, timeout=600).stdout.splitlines()
    assert f"● New version available: {version} → {newer}" in out
    assert "● Updating via npm..." in out
    assert out[-1] == f"✓ Updated to {newer}!"
    # npm took the platform package of the new version with it.
    main = prefix / "lib" / "node_modules" / "@norvane-space" / "cli"
    platform = platform_packages(prefix / "lib" / "node_modules")["@norvane-space/cli-linux-x64"]
    for package in (main, platform):
        assert json.loads((package / "package.json").read_text())["version"] == newer
    assert installed.resolve() == platform / "bin" / "norvane"
    harness.run_checked([installed, "version"], tmp_path, env)

    # Uninstalling takes the platform package with the command.
    harness.run_checked(["npm", "uninstall", "-g", PACKAGE], tmp_path, env)
    assert not os.path.lexists(installed)
    assert platform_packages(prefix / "lib" / "node_modules") == {}


def test_the_readmes_publish_loop_reads_the_tarballs_as_files(tarballs, tmp_path):
    # The maintainers' loop exactly as README.md gives it, run as a dry run
    # against a registry address that answers nothing: npm must read each
    # build-release/*.tgz as a file, not as a GitHub shorthand to fetch.
    readme = (SOURCE_DIR / "README.md").read_text()
    loop = next(line.split("#")[0].strip() for line in readme.splitlines()
                if line.startswith("for t in build-release/*.tgz"))
    release = tmp_path / "build-release"
    release.mkdir()
    for tarball in tarballs.values():
        shutil.copy(tarball, release)
    env = harness.npm_env()
    env.update({"npm_config_dry_run": "true", "npm_config_registry": "http://127.0.0.1:9/",
                "npm_config_loglevel": "notice", "GIT_TERMINAL_PROMPT": "0", "HOME": str(tmp_path)})
    r = subprocess.run(["bash", "-c", f"set -e; {loop}"], cwd=tmp_path, env=env, capture_output=True, text=True,
                       timeout=300)
    assert r.returncode == 0, r.stderr
    assert r.stderr.count("Publishing to http://127.0.0.1:9/") == len(tarballs), r.stderr
    for name in tarballs:
        assert f"📦  {name}@" in r.stderr, r.stderr
