import inspect
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import corvel.options as options
import corvel.vesk_call as vesk_call

# Every test starts from a fresh package layout and option store.
pytestmark = pytest.mark.usefixtures("layout")

ENGINE_MISSING = "VESK installation error; vesk binary not found for this OS/arch."
TESSEL_MISSING = "VESK installation error; tessel binary not found for this OS/arch."
WIDE = 2**63 - 1
NARROW = 2**31 - 1

# Every file the layout knows, so each case below must pick its own.
ALL_FILES = [
    ("bin", "mac.arm64", "vesk.run"), ("bin", "mac.arm64", "tessel.run"),
    ("bin", "mac", "32bit", "vesk.run"), ("bin", "mac", "32bit", "tessel.run"),
    ("bin", "mac", "64bit", "vesk.run"), ("bin", "mac", "64bit", "tessel.run"),
    ("bin", "linux", "32bit", "vesk.mkl.run"), ("bin", "linux", "32bit", "tessel.run"),
    ("bin", "linux", "64bit", "vesk.mkl.run"), ("bin", "linux", "64bit", "tessel.run"),
    ("bin", "windows", "32bit", "vesk.exe"), ("bin", "windows", "32bit", "tessel.exe"),
    ("bin", "windows", "64bit", "vesk.exe"), ("bin", "windows", "64bit", "tessel.exe"),
]


def run_fresh(code, **env):
    full_env = dict(os.environ, **env)
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                         env=full_env, check=True)
    return out.stdout.split()


def test_loading_never_loads_the_option_store(tmp_path):
    engine, tessel = tmp_path / "vesk.run", tmp_path / "tessel.run"
    engine.write_text("")
    tessel.write_text("")
    seen = run_fresh("""
        import sys
        import corvel.vesk_call as v
        print('corvel.options' in sys.modules)
        print(v.vesk_call_no_remote())
        print('corvel.options' in sys.modules)
    """, VESK_BIN=str(engine), TESSEL_BIN=str(tessel))
    assert seen[0] == "False"
    assert seen[1] == str(engine)
    assert seen[2] == "True"


def test_module_namespace():
    import platform
    import typing

    assert vesk_call.os is os and vesk_call.platform is platform
    assert vesk_call.Optional is typing.Optional
    public = ["vesk_call_builtin", "tessel_call_builtin", "vesk_remote_script", "vesk_call_no_remote"]
    private = ["_bits", "_system", "_machine", "_package_root", "_resolve_path"]
    for name in public + private:
        fn = getattr(vesk_call, name)
        assert fn.__name__ == name and fn.__module__ == "corvel.vesk_call" and fn.__doc__ is None
    assert str(inspect.signature(vesk_call._resolve_path)) == "(*parts) -> 'Optional[str]'"
    assert vesk_call.vesk_remote_script.__annotations__ == {"return": "Optional[str]"}


@pytest.mark.parametrize("maxsize, expected", [
    (NARROW, "32"), (2**32, "32"), (2**32 + 1, "64"), (WIDE, "64"),
], ids=["31bit", "exactly-2**32", "2**32+1", "63bit"])
def test_width_from_interpreter_maxsize(monkeypatch, maxsize, expected):
    monkeypatch.setattr(sys, "maxsize", maxsize)
    assert vesk_call._bits() == expected


def test_platform_names_lower_cased(platform_as):
    platform_as("Darwin", "ARM64")
    assert (vesk_call._system(), vesk_call._machine()) == ("darwin", "arm64")


def test_package_root_from_module_file_at_call_time(layout, monkeypatch, tmp_path):
    assert vesk_call._package_root() == str(layout.root)
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(vesk_call, "__file__", os.path.join("rel", "pkg", "vesk_call.so"))
    assert vesk_call._package_root() == str(tmp_path / "rel" / "pkg")


def test_resolve_path(layout):
    file_path = layout.add("bin", "remote", "vesk.remote")
    assert vesk_call._resolve_path("bin", "remote", "vesk.remote") == file_path
    assert vesk_call._resolve_path("bin", "remote") == layout.path("bin", "remote")  # a directory counts
    assert vesk_call._resolve_path("bin", "nothing") is None
    assert vesk_call._resolve_path() == str(layout.root)
    with pytest.raises(TypeError, match=r"^_resolve_path\(\) got an unexpected keyword argument 'sub'$"):
        vesk_call._resolve_path("bin", sub="remote")


LAYOUTS = [
    # system, machine, maxsize, engine, tessel
    ("Darwin", "arm64", WIDE, ("mac.arm64", "vesk.run"), ("mac.arm64", "tessel.run")),
    ("Darwin", "AArch64", NARROW, ("mac.arm64", "vesk.run"), ("mac.arm64", "tessel.run")),
    ("Darwin", "x86_64", WIDE, ("mac", "64bit", "vesk.run"), ("mac", "64bit", "tessel.run")),
    ("darwin", "i386", NARROW, ("mac", "32bit", "vesk.run"), ("mac", "32bit", "tessel.run")),
    ("Linux", "x86_64", WIDE, ("linux", "64bit", "vesk.mkl.run"), ("linux", "64bit", "tessel.run")),
    ("Linux", "aarch64", WIDE, ("linux", "64bit", "vesk.mkl.run"), ("linux", "64bit", "tessel.run")),
    ("LINUX", "armv7l", 2**32, ("linux", "32bit", "vesk.mkl.run"), ("linux", "32bit", "tessel.run")),
    ("Windows", "AMD64", WIDE, ("windows", "64bit", "vesk.exe"), ("windows", "64bit", "tessel.exe")),
    ("win32", "x86", NARROW, ("windows", "32bit", "vesk.exe"), ("windows", "32bit", "tessel.exe")),
]


@pytest.mark.parametrize("system, machine, maxsize, engine, tessel", LAYOUTS,
                         ids=["mac-arm64", "mac-aarch64-any-width", "mac-64", "mac-32", "linux-64",
                              "linux-aarch64", "linux-32", "windows-64", "win-prefix-32"])
def test_layout_per_system_machine_and_width(layout, platform_as, system, machine, maxsize, engine, tessel):
    for parts in ALL_FILES:
        layout.add(*parts)
    platform_as(system, machine, maxsize)
    assert vesk_call.vesk_call_builtin() == layout.path("bin", *engine)
    assert vesk_call.tessel_call_builtin() == layout.path("bin", *tessel)


@pytest.mark.parametrize("system", ["", "FreeBSD", "SunOS", "Java", "cygwin_nt-10.0", "mingw"])
@pytest.mark.parametrize("locator", ["vesk_call_builtin", "tessel_call_builtin"])
def test_unknown_os(layout, platform_as, system, locator):
    for parts in ALL_FILES:
        layout.add(*parts)
    platform_as(system)
    with pytest.raises(RuntimeError, match="^Unknown OS$"):
        getattr(vesk_call, locator)()


def test_all_platform_questions_come_before_the_system_test(monkeypatch):
    asked = []
    for name, answer in (("_system", "plan9"), ("_bits", "64"), ("_machine", "x86_64")):
        monkeypatch.setattr(vesk_call, name, lambda name=name, answer=answer: asked.append(name) or answer)
    with pytest.raises(RuntimeError, match="^Unknown OS$"):
        vesk_call.vesk_call_builtin()
    assert asked == ["_system", "_bits", "_machine"]


@pytest.mark.parametrize("system, machine, maxsize, present", [
    ("Linux", "x86_64", WIDE, ("linux", "32bit")),
    ("Linux", "x86_64", NARROW, ("linux", "64bit")),
    ("Darwin", "arm64", WIDE, ("mac", "64bit")),
    ("Darwin", "x86_64", WIDE, ("mac.arm64",)),
    ("Windows", "AMD64", WIDE, ("linux", "64bit")),
], ids=["other-width-32", "other-width-64", "arm64-without-own-dir", "x86-mac-with-only-arm64",
        "windows-with-only-linux"])
def test_no_other_location_is_tried(layout, platform_as, system, machine, maxsize, present):
    for name in ("vesk.run", "vesk.mkl.run", "vesk.exe", "tessel.run", "tessel.exe"):
        layout.add("bin", *present, name)
    platform_as(system, machine, maxsize)
    with pytest.raises(FileNotFoundError) as engine_error:
        vesk_call.vesk_call_builtin()
    with pytest.raises(FileNotFoundError) as tessel_error:
        vesk_call.tessel_call_builtin()
    assert engine_error.value.args == (ENGINE_MISSING,)
    assert tessel_error.value.args == (TESSEL_MISSING,)


def test_each_executable_missing_alone(layout, platform_as):
    platform_as("Linux", "x86_64", WIDE)
    layout.add("bin", "linux", "64bit", "tessel.run")
    with pytest.raises(FileNotFoundError, match="^" + ENGINE_MISSING.replace(".", r"\.") + "$"):
        vesk_call.vesk_call_builtin()
    assert vesk_call.tessel_call_builtin() == layout.path("bin", "linux", "64bit", "tessel.run")


LOCATORS = [
    ("vesk_call_builtin", "VESK_BIN"),
    ("tessel_call_builtin", "TESSEL_BIN"),
    ("vesk_remote_script", "VESK_REMOTE_BIN"),
]


@pytest.mark.parametrize("locator, var", LOCATORS, ids=[v for _, v in LOCATORS])
def test_environment_override_comes_first(layout, platform_as, monkeypatch, tmp_path, locator, var):
    for parts in ALL_FILES + [("bin", "remote", "vesk.remote")]:
        layout.add(*parts)
    platform_as("Linux")
    own = tmp_path / "own" / "exe"
    own.parent.mkdir()
    own.write_text("")
    monkeypatch.setenv(var, str(own))
    assert getattr(vesk_call, locator)() == str(own)
    # a directory counts: only existence is asked
    monkeypatch.setenv(var, str(own.parent))
    assert getattr(vesk_call, locator)() == str(own.parent)
    # a relative path comes back as given
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv(var, os.path.join("own", "exe"))
    assert getattr(vesk_call, locator)() == os.path.join("own", "exe")
    # and wins on a system the layout does not know
    platform_as("Plan9")
    assert getattr(vesk_call, locator)() == os.path.join("own", "exe")


@pytest.mark.parametrize("locator, var", LOCATORS, ids=[v for _, v in LOCATORS])
@pytest.mark.parametrize("value", ["", "/no/such/file"], ids=["empty", "missing"])
def test_unusable_environment_value_is_ignored(layout, platform_as, monkeypatch, locator, var, value):
    platform_as("Linux")
    monkeypatch.setenv(var, value)
    if locator == "vesk_remote_script":
        assert vesk_call.vesk_remote_script() is None
        layout.add("bin", "remote", "vesk.remote")
        assert vesk_call.vesk_remote_script() == layout.path("bin", "remote", "vesk.remote")
    else:
        with pytest.raises(FileNotFoundError):
            getattr(vesk_call, locator)()
        for parts in ALL_FILES:
            layout.add(*parts)
        assert getattr(vesk_call, locator)().startswith(layout.path("bin", "linux", "64bit"))


def test_each_variable_serves_its_own_executable(platform_as, engines, monkeypatch):
    platform_as("Linux")
    monkeypatch.delenv("TESSEL_BIN")
    assert vesk_call.vesk_call_builtin() == engines["vesk"]
    with pytest.raises(FileNotFoundError, match="tessel binary"):
        vesk_call.tessel_call_builtin()
    assert vesk_call.vesk_remote_script() is None


def test_remote_script_needs_no_known_system(layout, platform_as):
    platform_as("Plan9")
    assert vesk_call.vesk_remote_script() is None
    layout.add("bin", "remote", "vesk.remote")
    assert vesk_call.vesk_remote_script() == layout.path("bin", "remote", "vesk.remote")


def test_located_paths_are_exact_text(monkeypatch, platform_as):
    platform_as("Linux")
    monkeypatch.setattr(vesk_call, "_resolve_path", lambda *parts: pathlib.PurePosixPath(*parts))
    with pytest.raises(TypeError, match="^Expected str, got PurePosixPath$"):
        vesk_call.vesk_call_builtin()
    with pytest.raises(TypeError, match="^Expected str, got PurePosixPath$"):
        vesk_call.vesk_remote_script()


class Text(str):
    pass


@pytest.mark.parametrize("stored, expected", [
    (None, "ENGINE"),
    ("remote", "ENGINE"),
    ("REMOTE", "ENGINE"),
    ("Vesk.Remote", "ENGINE"),
    (" remote", " remote"),
    ("/opt/vesk/vesk.run", "/opt/vesk/vesk.run"),
], ids=["none", "remote", "capitals", "mixed-case", "leading-blank", "own-path"])
def test_no_remote_engine(engines, stored, expected):
    options._VESK_OPTIONS["vesk.call"] = stored
    assert vesk_call.vesk_call_no_remote() == (engines["vesk"] if expected == "ENGINE" else expected)


def test_no_remote_engine_when_unset(engines):
    assert vesk_call.vesk_call_no_remote() == engines["vesk"]


@pytest.mark.parametrize("stored, type_name", [
    (7, "int"), (pathlib.PurePosixPath("/opt/vesk"), "PurePosixPath"), (Text("/opt/vesk"), "Text"),
])
def test_no_remote_engine_must_be_exact_text(engines, stored, type_name):
    options._VESK_OPTIONS["vesk.call"] = stored
    with pytest.raises(TypeError, match=f"^Expected str, got {type_name}$"):
        vesk_call.vesk_call_no_remote()


def test_no_remote_engine_still_needs_tessel(layout, platform_as, tmp_path):
    platform_as("Linux")
    engine = tmp_path / "vesk.run"
    engine.write_text("")
    options._VESK_OPTIONS["vesk.call"] = str(engine)
    with pytest.raises(FileNotFoundError) as err:
        vesk_call.vesk_call_no_remote()
    assert err.value.args == (TESSEL_MISSING,)
