"""The command tree: help, version, parse errors, space forwarding, completion."""
import json
import re
import shutil
import subprocess

import pytest

from norvane_test import BIN, SOURCE_DIR, project_version, run, sanitized

TOP = ["version", "space", "scaffold", "build", "dev", "run", "validate", "check",
       "publish", "update", "clean", "login", "logout", "whoami", "schema"]


def test_version():
    want = f"norvane v{project_version()}\n"
    r = run("version")
    assert (r.returncode, r.stdout, r.stderr) == (0, want, "")
    assert run("version", "extra", "args").stdout == want


@pytest.mark.parametrize("argv", [["--version"], ["-v"], ["--version=true"]])
def test_version_flag_prints_the_version_line(argv):
    r = run(*argv)
    assert (r.returncode, r.stdout, r.stderr) == (0, f"norvane v{project_version()}\n", "")
    assert "  -v, --version " in run("--help").stdout


@pytest.mark.parametrize("argv,message", [(["build", "--version"], "unknown flag: --version"),
                                          (["build", "-v"], "unknown shorthand flag: 'v' in -v")])
def test_version_flag_is_the_roots_own(argv, message):
    r = run(*argv)
    assert r.returncode == 1 and message in r.stderr


def test_npm_packages_carry_the_tool_version():
    want = run("version").stdout
    main = json.loads((SOURCE_DIR / "npm" / "cli" / "package.json").read_text())
    assert f"norvane v{main['version']}\n" == want
    # The main package asks for exactly its own version of each platform package.
    assert sorted(main["optionalDependencies"]) == ["@norvane-space/cli-linux-arm64", "@norvane-space/cli-linux-x64",
                                                   "@norvane-space/cli-win32-x64"]
    for name, version in main["optionalDependencies"].items():
        platform = json.loads((SOURCE_DIR / "npm" / name.removeprefix("@norvane-space/") / "package.json").read_text())
        assert (platform["name"], f"norvane v{version}\n", f"norvane v{platform['version']}\n") == (name, want, want)


@pytest.mark.parametrize("argv", [[], ["space"], ["space", "--help"], ["help"], ["-h"], ["help", "space"]])
def test_help_exits_zero(argv):
    r = run(*argv)
    assert r.returncode == 0, r.stderr
    assert "Usage:" in r.stdout and r.stderr == ""


def test_root_help_lists_commands_in_order():
    out = run().stdout
    assert out.startswith("Norvane Space CLI — scaffold, build, develop, and publish Norvane spaces.\n")
    positions = [out.index(f"\n  {name} ") for name in TOP]
    assert positions == sorted(positions)


def test_space_help_copies_texts():
    out = run("space", "--help").stdout
    assert "Namespaced aliases for space lifecycle commands" in out
    for name, text in [("scaffold", "Create a new Norvane space project"),
                       ("build", "Build the space (generate entry + run Vite)"),
                       ("dev", "Start dev mode with file watching and live reload"),
                       ("validate", "Validate space.manifest.json")]:
        assert any(line.split() [:1] == [name] and line.rstrip().endswith(text) for line in out.splitlines())
    assert "new, create" in run("space", "create", "--help").stdout


@pytest.mark.parametrize("argv,message", [
    (["--verbose"], "Error: unknown flag: --verbose"),
    (["nope"], 'Error: unknown command "nope" for "norvane"'),
    (["build", "--bogus"], "Error: unknown flag: --bogus"),
    (["build", "--entry-only=maybe"], 'invalid argument "maybe" for "--entry-only" flag'),
    (["login", "--portal"], "flag needs an argument: --portal"),
    (["build", "-x"], "unknown shorthand flag: 'x' in -x"),
])
def test_parse_errors(argv, message):
    r = run(*argv)
    assert r.returncode == 1
    assert r.stdout == ""
    assert message in r.stderr


@pytest.mark.parametrize("argv, word, parent, near", [
    (["buidl"], "buidl", "norvane", "build"),
    # A typo under the namespace fails a CI run as it does at the root.
    (["space", "biuld"], "biuld", "norvane space", "build"),
    (["space", "creat", "demo"], "creat", "norvane space", "scaffold"),
    (["space", "nope"], "nope", "norvane space", None),
])
def test_unknown_command_is_an_error_with_a_suggestion(argv, word, parent, near):
    r = run(*argv)
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr.startswith(f'Error: unknown command "{word}" for "{parent}"\n'), r.stderr
    if near:
        assert f"\n\nDid you mean this?\n\t{near}\n" in r.stderr
    else:
        assert "Did you mean" not in r.stderr


@pytest.mark.parametrize("argv, first, near, usage", [
    (["help", "biuld"], 'Error: unknown help topic "biuld"', "build", "norvane --help"),
    (["help", "space", "creat"], 'Error: unknown help topic "creat"', "scaffold", "norvane space --help"),
    (["build", "--jsn"], "Error: unknown flag: --jsn", "--json", "norvane build --help"),
    (["--verison"], "Error: unknown flag: --verison", "--version", "norvane --help"),
    (["clean", "--dryrun"], "Error: unknown flag: --dryrun", "--dry-run", "norvane clean --help"),
    (["help", "zzzzzz"], 'Error: unknown help topic "zzzzzz"', None, None),
    (["build", "--zzzzzz"], "Error: unknown flag: --zzzzzz", None, None),
])
def test_typed_names_get_the_same_suggestion(argv, first, near, usage):
    r = run(*argv)
    assert (r.returncode, r.stdout) == (1, "")
    if near:
        assert r.stderr == f"{first}\n\nDid you mean this?\n\t{near}\n\nRun '{usage}' for usage.\n"
    else:
        assert r.stderr.startswith(f"{first}\nUsage:\n") and "Did you mean" not in r.stderr


def test_help_of_command_shows_long_help_and_flags():
    out = run("help", "clean").stdout
    assert out.startswith("Remove build artifacts and optionally node_modules to start fresh.\n")
    assert "--all" in out and "Also remove node_modules and lockfiles" in out
    assert "Portal URL (default: http" in run("login", "-h").stdout


@pytest.mark.parametrize("shell", ["bash", "zsh", "fish", "powershell"])
def test_completion_scripts(shell):
    r = run("completion", shell)
    assert r.returncode == 0 and "scaffold" in r.stdout


def test_bash_completes_command_names():
    script = run("completion", "bash").stdout
    probe = (script + '\nCOMP_WORDS=(norvane sc); COMP_CWORD=1; _norvane_complete; echo "${COMPREPLY[@]}"\n'
             'COMP_WORDS=(norvane space cr); COMP_CWORD=2; _norvane_complete; echo "${COMPREPLY[@]}"\n'
             'COMP_WORDS=(norvane build --en); COMP_CWORD=2; _norvane_complete; echo "${COMPREPLY[@]}"\n')
    out = subprocess.run(["bash", "-c", probe], capture_output=True, text=True).stdout.splitlines()
    assert out == ["scaffold schema", "create", "--entry-only"]


ALL_COMMANDS = ("version space scaffold new create build dev run validate check publish update clean login logout "
                "whoami schema completion help")


@pytest.mark.parametrize("words, want", [
    (["completion", ""], "bash zsh fish powershell --help"),
    (["help", ""], ALL_COMMANDS + " --help"),
    (["help", "space", ""], "scaffold new create build dev validate"),
    (["help", "bu"], "build"),
    (["publish", "--bump", ""], "patch minor major"),
    (["publish", "--bump", "mi"], "minor"),
    (["publish", "--bump", "minor", "--y"], "--yes"),
    # A flag after a positional argument still completes.
    (["scaffold", "my", "--"], "--with-tests --help"),
    (["space", "create", "my", "--w"], "--with-tests"),
    (["--v"], "--version"),
])
def test_bash_completes_values_and_flags_after_arguments(words, want):
    script = run("completion", "bash").stdout
    array = " ".join(f"'{w}'" for w in ["norvane", *words])
    probe = script + f'\nCOMP_WORDS=({array}); COMP_CWORD={len(words)}; _norvane_complete; echo "${{COMPREPLY[*]}}"\n'
    out = subprocess.run(["bash", "-c", probe], capture_output=True, text=True)
    assert out.stdout == want + "\n", out.stderr


def test_completion_help_shows_a_usage_line():
    out = run("completion", "--help").stdout
    assert "\nUsage:\n  norvane completion [bash|zsh|fish|powershell] [flags]\n" in out
    assert "  powershell: norvane completion powershell | Out-String | Invoke-Expression\n" in out
    assert "\nUsage:\n  norvane help [command] [flags]\n" in run("help", "--help").stdout


def _powershell_hashtable(script, name):
    body = re.search(r"\n  \$" + name + r" = @\{\n(.*?)\n  \}\n", script, re.S).group(1)
    rows = {}
    for line in body.splitlines():
        m = re.fullmatch(r"    '((?:[^']|'')*)' = '((?:[^']|'')*)'", line)
        assert m, line
        rows[m.group(1).replace("''", "'")] = m.group(2).replace("''", "'")
    return rows


def test_powershell_completion_reads_the_same_table_as_bash():
    # No PowerShell on this system: the script's tables are parsed and held
    # against the bash script's, whose completer logic the tests above run.
    r = run("completion", "powershell")
    assert r.returncode == 0 and r.stderr == ""
    script = r.stdout
    assert "Register-ArgumentCompleter -Native -CommandName norvane -ScriptBlock {" in script
    assert script.count("{") == script.count("}")
    table = _powershell_hashtable(script, "table")
    bash = dict(re.findall(r'^    "([^"]*)"\) words="([^"]*)" ;;$', run("completion", "bash").stdout, re.M))
    assert table == bash
    assert table["completion"] == "bash zsh fish powershell --help"
    assert table["help"] == ALL_COMMANDS + " --help"
    assert table["scaffold"] == "--with-tests --help"
    assert _powershell_hashtable(script, "flagValues") == {"--portal": "", "--bump": "patch minor major",
                                                           "--path": "<folder>", "-C": "<folder>"}


def test_fish_completes_values():
    fish = run("completion", "fish").stdout
    assert "complete -c norvane -n '__norvane_at completion' -a 'bash zsh fish powershell'\n" in fish
    assert "complete -c norvane -n '__norvane_at publish' -l bump -x -a 'patch minor major' -d " in fish
    assert f"complete -c norvane -n '__norvane_at help' -a '{ALL_COMMANDS}'\n" in fish
    assert "complete -c norvane -n '__norvane_at help space' -a 'scaffold new create build dev validate'\n" in fish


@pytest.mark.skipif(shutil.which("fish") is None, reason="fish is not installed")
@pytest.mark.parametrize("line, want", [
    ("norvane completion ", "bash fish powershell zsh"),
    ("norvane help space ", "build create dev new scaffold validate"),
    ("norvane publish --bump ", "major minor patch"),
    ("norvane scaffold my --", "--with-tests"),
    ("norvane build --path . --e", "--entry-only"),
])
def test_fish_completes_values_and_flags_after_arguments(tmp_path, line, want):
    script = tmp_path / "norvane.fish"
    script.write_text(run("completion", "fish").stdout)
    out = subprocess.run(["fish", "--no-config", "-c", f"source {script}; complete -C '{line}'"],
                         capture_output=True, text=True, timeout=60)
    assert " ".join(sorted(row.split("\t")[0] for row in out.stdout.splitlines())) == want, out.stderr


def test_exit_codes_are_zero_or_one():
    for argv in (["completion", "tcsh"], ["help", "nope"], ["--help=maybe"]):
        assert run(*argv).returncode == 1


VALID_MANIFEST = {"id": "demo", "name": "Demo", "version": "0.2.0", "description": "A demo",
                  "author": {"name": "Me"}, "icon": "i-lucide-box", "scope": "project",
                  "navigation": {"label": "Demo", "order": 100}, "pages": [{"path": "", "label": "Home"}]}


@pytest.mark.parametrize("redirect,cause", [(">/dev/full", "no space left on device"),
                                            (">&-", "bad file descriptor")])
@pytest.mark.parametrize("argv", [["version"], ["validate"], ["--help"], ["completion", "bash"], ["help", "build"]])
def test_output_that_cannot_be_written_fails(project, argv, redirect, cause):
    (project / "space.manifest.json").write_text(json.dumps(VALID_MANIFEST))
    assert run(*argv, cwd=project).returncode == 0, "succeeds when its output arrives"
    r = subprocess.run(["sh", "-c", f'"$@" {redirect}', "sh", BIN, *argv], cwd=project,
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 1
    assert r.stderr == f"Error: could not write to standard output: {cause}\n"


def test_failure_stays_failure_when_output_is_lost(project):
    r = subprocess.run(["sh", "-c", '"$@" >/dev/full', "sh", BIN, "validate"], cwd=project,
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 1
    assert r.stderr == "Error: could not write to standard output: no space left on device\n"


@pytest.mark.skipif(sanitized(), reason="sanitizers reserve more address space than ulimit -v allows")
def test_out_of_memory_is_an_error_line_not_an_abort(project):
    # A manifest under the read cap whose five million values do not fit
    # into a 1 GB address space once parsed.
    (project / "space.manifest.json").write_text('{"id": "x", "pages": [' + ",".join(["[]"] * 5_000_000) + "]}")
    r = subprocess.run(["sh", "-c", 'ulimit -v 1000000 && exec "$@"', "sh", BIN, "validate"], cwd=project,
                       capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stdout, r.stderr) == (1, "✗ unexpected error: out of memory\n", "")


def test_bash_completes_the_path_flag_and_skips_its_value(tmp_path):
    (tmp_path / "proj").mkdir()
    (tmp_path / "file").write_text("")
    script = run("completion", "bash").stdout
    probe = (script + '\nCOMP_WORDS=(norvane build --p); COMP_CWORD=2; _norvane_complete; echo "${COMPREPLY[@]}"\n'
             'COMP_WORDS=(norvane build -); COMP_CWORD=2; _norvane_complete; echo "${COMPREPLY[@]}"\n'
             'COMP_WORDS=(norvane -C proj bu); COMP_CWORD=3; _norvane_complete; echo "${COMPREPLY[@]}"\n'
             'COMP_WORDS=(norvane build --path proj --en); COMP_CWORD=4; _norvane_complete; echo "${COMPREPLY[@]}"\n'
             'COMP_WORDS=(norvane validate -C ""); COMP_CWORD=3; _norvane_complete; echo "${COMPREPLY[@]}"\n')
    out = subprocess.run(["bash", "-c", probe], cwd=tmp_path, capture_output=True, text=True).stdout.splitlines()
    assert out[0] == "--path"
    assert "-C" in out[1].split() and "--entry-only" in out[1].split()
    assert out[2:] == ["build", "--entry-only", "proj"]


def test_help_and_fish_completion_name_the_short_form():
    assert "\n  -C, --path DIR " in run("build", "--help").stdout
    assert "  -C, --path" not in run("scaffold", "--help").stdout
    fish = run("completion", "fish").stdout
    assert "complete -c norvane -n '__norvane_at build' -l path -s C -x" in fish
