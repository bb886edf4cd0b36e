import inspect
import os
import pathlib
import subprocess
import sys
import textwrap
import typing
import warnings

import pytest

import corvel.options as options
import corvel.utils as utils
import corvel.vesk_call as vesk_call
from corvel.options import (vesk_enabled_VESKjoint_features, vesk_get_option, vesk_get_option_default,
                            vesk_set_option)

# Every test starts from a fresh package layout and option store.
pytestmark = pytest.mark.usefixtures("layout")

ENGINE_MISSING = "VESK installation error; vesk binary not found for this OS/arch."
TESSEL_MISSING = "VESK installation error; tessel binary not found for this OS/arch."
USE_EITHER = "Use either vesk_set_option('key', value) or vesk_set_option(key=value, ...)."
BAD_MODE = "Invalid 'vesk.mode'. Must be 'compact', 'classic', 'twostage', or 'experimental'."

DEFAULT_TABLE = [
    ("vesk.arg", None), ("tessel.arg", ""), ("num.threads", "NUM"), ("smtp", "default"),
    ("safe", True), ("keep", False), ("verbose", False), ("save.memory", False), ("internal.opt", True),
    ("working.directory", None), ("silent", True), ("debug", False), ("show.warning.graph.file", True),
    ("scale.model.default", False), ("short.summary", False), ("vesk.timeout", 0), ("tessel.timeout", 0),
    ("vesk.mode", "compact"), ("malloc.lib", "mi"), ("tessel.evolution", 2), ("tessel.evolution.warn", True),
    ("tessel.evolution.verbosity", "default"), ("VESKjoint.features", False), ("numa", False),
]


class Text(str):
    pass


@pytest.fixture
def recorded():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        yield caught


def messages(caught):
    assert all(w.category is UserWarning for w in caught)
    return [str(w.message) for w in caught]


def test_module_namespace():
    assert options.os is os and options.warnings is warnings
    for name in ("Any", "Dict", "Optional", "Union"):
        assert getattr(options, name) is getattr(typing, name)
    for name in ("vesk_call_builtin", "tessel_call_builtin", "vesk_remote_script"):
        assert getattr(options, name) is getattr(vesk_call, name)
    assert options._any_mb is utils.vesk_anyMultibyteUTF8Characters
    assert type(options._VESK_OPTIONS) is dict
    assert str(inspect.signature(vesk_set_option)) == "(*args, **kwargs) -> 'None'"
    assert str(inspect.signature(vesk_get_option)) == "(option: 'Optional[Union[str, list]]' = None) -> 'Any'"


def run_fresh(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)


def test_fresh_store_is_empty_and_utils_is_required():
    assert run_fresh("import corvel.options as o; print(o._VESK_OPTIONS)").stdout.strip() == "{}"
    failed = run_fresh("""
        import sys
        sys.modules['corvel.utils'] = None
        import corvel.options
    """)
    assert failed.returncode != 0
    assert "ModuleNotFoundError: import of corvel.utils halted" in failed.stderr


def test_default_table(monkeypatch):
    monkeypatch.setattr(os, "cpu_count", lambda: 4)
    monkeypatch.setattr(options, "vesk_call_builtin", lambda: pytest.fail("default table must not locate"))
    table = vesk_get_option_default()
    assert list(table.items()) == [(k, "4:1" if v == "NUM" else v) for k, v in DEFAULT_TABLE]
    assert type(table["vesk.timeout"]) is int and type(table["safe"]) is bool
    table["keep"] = True
    assert vesk_get_option_default()["keep"] is False
    assert vesk_get_option_default() is not vesk_get_option_default()


@pytest.mark.parametrize("count, expected", [
    (64, "16:1"), (16, "16:1"), (8, "8:1"), (1, "1:1"), (0, "1:1"), (None, "1:1"),
])
def test_thread_count_default(monkeypatch, count, expected):
    monkeypatch.setattr(os, "cpu_count", lambda: count)
    assert options._cpu_default_string() == expected
    assert vesk_get_option_default()["num.threads"] == expected


def test_whole_store_order_and_located_paths(engines):
    everything = vesk_get_option()
    assert list(everything) == [k for k, _ in DEFAULT_TABLE] + ["vesk.call", "tessel.call"]
    assert everything["vesk.call"] == engines["vesk"] and everything["tessel.call"] == engines["tessel"]
    vesk_set_option("keep", True)
    vesk_set_option(**{"tessel.call": "/x/tessel", "vesk.call": "/x/vesk"})
    everything = vesk_get_option()
    assert everything["keep"] is True
    assert list(everything)[5] == "keep"
    assert list(everything)[-2:] == ["tessel.call", "vesk.call"]
    assert vesk_get_option() is not vesk_get_option()


def test_user_set_call_follows_located_one(engines):
    vesk_set_option("vesk.call", "/x/vesk")
    assert list(vesk_get_option())[-2:] == ["tessel.call", "vesk.call"]


@pytest.mark.parametrize("option, expected", [
    ("keep", False),
    (Text("keep"), False),
    (["keep", "numa"], [False, False]),
    (("keep",), [False]),
    ({"keep"}, [False]),
    ({"smtp": 1}, ["default"]),
    (["tessel.evolution", "vesk.mode", "keep"], [2, "compact", False]),
    ([], []),
], ids=["text", "text-subclass", "list", "one-tuple", "set", "dict-keys", "order", "empty"])
def test_read_forms(engines, option, expected):
    assert vesk_get_option(option) == expected


def test_read_returns_stored_object(engines):
    value = ["-v"]
    vesk_set_option("vesk.arg", value)
    assert vesk_get_option("vesk.arg") is value
    assert vesk_get_option(["vesk.arg"])[0] is value
    assert vesk_get_option()["vesk.arg"] is value
    assert vesk_get_option("vesk.call") == engines["vesk"]
    assert vesk_get_option(["tessel.call"]) == [engines["tessel"]]


@pytest.mark.parametrize("option, shown", [
    ("num_threads", "num_threads"), (["keep", "nope"], "nope"), ([5], "5"), ("VESK.MODE", "VESK.MODE"),
])
def test_read_unknown_key(engines, option, shown):
    with pytest.raises(KeyError) as err:
        vesk_get_option(option)
    assert err.value.args == (f"Unknown option '{shown}'",)


def test_read_bad_argument(engines):
    with pytest.raises(TypeError):
        vesk_get_option(5)
    with pytest.raises(TypeError, match="unhashable"):
        vesk_get_option([["keep"]])


def test_locators_run_on_every_read_while_unset(monkeypatch):
    calls = []
    monkeypatch.setattr(options, "vesk_call_builtin", lambda: calls.append("vesk") or "/v")
    monkeypatch.setattr(options, "tessel_call_builtin", lambda: calls.append("tessel") or "/t")
    vesk_get_option("keep")
    vesk_get_option()
    assert calls == ["vesk", "tessel", "vesk", "tessel"]
    options._VESK_OPTIONS["vesk.call"] = "/mine"
    calls.clear()
    assert vesk_get_option(["vesk.call", "tessel.call"]) == ["/mine", "/t"]
    assert calls == ["tessel"]
    options._VESK_OPTIONS["tessel.call"] = "/mine/t"
    calls.clear()
    vesk_get_option()
    assert calls == []


@pytest.mark.parametrize("stored", ["remote", "VESK.Remote"])
@pytest.mark.parametrize("launcher", [True, False], ids=["launcher", "no-launcher"])
def test_remote_engine(engines, layout, stored, launcher):
    script = layout.add("bin", "remote", "vesk.remote") if launcher else None
    vesk_set_option("vesk.call", stored)
    assert vesk_get_option("vesk.call") == stored
    assert vesk_get_option(["vesk.call"]) == [stored]
    assert vesk_get_option()["vesk.call"] == (script if launcher else stored)


def test_remote_engine_as_text_subclass(engines, layout, monkeypatch):
    monkeypatch.setenv("VESK_REMOTE_BIN", engines["tessel"])
    options._VESK_OPTIONS["vesk.call"] = Text("Remote")
    assert vesk_get_option()["vesk.call"] == engines["tessel"]


@pytest.mark.parametrize("launcher", [True, False], ids=["launcher", "no-launcher"])
def test_engine_variable_naming_remote(engines, layout, monkeypatch, tmp_path, launcher):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "REMOTE").write_text("")
    monkeypatch.setenv("VESK_BIN", "REMOTE")
    script = layout.add("bin", "remote", "vesk.remote") if launcher else None
    assert vesk_get_option("vesk.call") == (script if launcher else "REMOTE")
    assert vesk_get_option(["vesk.call"]) == [script if launcher else "REMOTE"]
    # the whole store swaps only a vesk.call the user stored
    assert vesk_get_option()["vesk.call"] == "REMOTE"


def test_missing_engine_fails_every_read_and_set(platform_as):
    platform_as("Linux")
    for read in (lambda: vesk_get_option("keep"), vesk_get_option, vesk_enabled_VESKjoint_features,
                 lambda: vesk_get_option("no.such.key")):
        with pytest.raises(FileNotFoundError) as err:
            read()
        assert err.value.args == (ENGINE_MISSING,)
    with pytest.raises(FileNotFoundError, match="vesk binary"):
        vesk_set_option("keep", True)
    assert options._VESK_OPTIONS == {"keep": True}


def test_missing_tessel_after_setting_engine(platform_as, tmp_path):
    platform_as("Linux")
    engine = tmp_path / "vesk.run"
    engine.write_text("")
    options._VESK_OPTIONS["vesk.mode"] = "experimental"
    with pytest.raises(FileNotFoundError) as err:
        vesk_set_option("vesk.call", str(engine))
    assert err.value.args == (TESSEL_MISSING,)
    assert options._VESK_OPTIONS["vesk.call"] == str(engine)
    assert options._VESK_OPTIONS["vesk.mode"] == "experimental"  # no check ran
    vesk_set_option("tessel.call", "/anywhere/tessel")  # stored without an existence test
    assert options._VESK_OPTIONS["vesk.mode"] == "compact"
    assert vesk_get_option(["vesk.call", "tessel.call", "keep"]) == [str(engine), "/anywhere/tessel", False]


def test_unknown_os_unless_both_paths_are_given(platform_as):
    platform_as("Plan9")
    with pytest.raises(RuntimeError, match="^Unknown OS$"):
        vesk_get_option("keep")
    options._VESK_OPTIONS.update({"vesk.call": "/v", "tessel.call": "/t"})
    assert vesk_get_option("keep") is False


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    (("keep",), {}),
    (("keep", True, "extra"), {}),
    (("keep", True), {"verbose": True}),
    (("keep",), {"verbose": True}),
], ids=["nothing", "one-positional", "three-positional", "pair-and-keyword", "one-and-keyword"])
def test_set_call_shapes(engines, args, kwargs):
    with pytest.raises(TypeError) as err:
        vesk_set_option(*args, **kwargs)
    assert err.value.args == (USE_EITHER,)
    assert options._VESK_OPTIONS == {}


@pytest.mark.parametrize("key", [5, None, b"keep"])
def test_set_key_must_be_text(engines, key):
    with pytest.raises(TypeError) as err:
        vesk_set_option(key, True)
    assert err.value.args == ("First positional argument must be a string key",)
    assert options._VESK_OPTIONS == {}


def test_set_key_must_be_exact_text(engines):
    with pytest.raises(TypeError, match=r"^Argument 'option' has incorrect type \(expected str, got Text\)"):
        vesk_set_option(Text("keep"), True)
    assert options._VESK_OPTIONS == {}


def test_set_both_forms(engines):
    store = options._VESK_OPTIONS
    value = object()
    vesk_set_option("vesk.arg", value)
    vesk_set_option(keep=True, verbose=1, **{"num.threads": "2:1", "tessel.call": "/t"})
    assert options._VESK_OPTIONS is store
    assert list(store.items()) == [("vesk.arg", value), ("keep", True), ("verbose", 1), ("num.threads", "2:1"),
                                   ("tessel.call", "/t")]
    assert store["vesk.arg"] is value
    vesk_set_option("working.directory", None)
    assert store["working.directory"] is None


def test_keyword_form_stops_at_first_unknown(engines, monkeypatch):
    checks = []
    monkeypatch.setattr(options, "_post_set_checks", lambda: checks.append(1))
    with pytest.raises(KeyError) as err:
        vesk_set_option(keep=True, num_threads="4:1", verbose=True)
    assert err.value.args == ("Unknown option 'num_threads'",)
    assert options._VESK_OPTIONS == {"keep": True}
    assert checks == []
    vesk_set_option(verbose=True)
    assert checks == [1]


def test_set_one(engines):
    assert options._set_one("vesk.call", "/v") is None
    with pytest.raises(KeyError) as err:
        options._set_one("Keep", True)
    assert err.value.args == ("Unknown option 'Keep'",)
    with pytest.raises(TypeError, match=r"^Argument 'option' has incorrect type \(expected str, got int\)$"):
        options._set_one(1, True)
    assert options._VESK_OPTIONS == {"vesk.call": "/v"}


@pytest.mark.parametrize("mode, stored", [
    ("compact", "compact"), ("classic", "classic"), ("twostage", "twostage"), ("experimental", "compact"),
])
def test_allowed_modes(engines, mode, stored):
    vesk_set_option("vesk.mode", mode)
    assert options._VESK_OPTIONS["vesk.mode"] == stored


@pytest.mark.parametrize("mode", ["COMPACT", "fast", "", None, 1])
def test_refused_mode_stays_and_blocks_later_sets(engines, mode):
    options._VESK_OPTIONS["malloc.lib"] = None
    with pytest.raises(ValueError) as err:
        vesk_set_option("vesk.mode", mode)
    assert err.value.args == (BAD_MODE,)
    assert options._VESK_OPTIONS["vesk.mode"] == mode
    assert options._VESK_OPTIONS["malloc.lib"] is None  # later checks did not run
    with pytest.raises(ValueError, match="Invalid 'vesk.mode'"):
        vesk_set_option("keep", True)
    assert options._VESK_OPTIONS["keep"] is True
    vesk_set_option("vesk.mode", "classic")
    assert options._VESK_OPTIONS["malloc.lib"] == "mi"


def _existing(tmp_path, relative=False):
    lib = tmp_path / "libmine.so"
    lib.write_text("")
    return "libmine.so" if relative else str(lib)


MALLOC_CASES = [
    # value, stored afterwards, warning
    (None, "mi", None),
    ("default", "mi", None),
    ("je", "je", None),
    ("compiler", "compiler", None),
    ("tc", "tc", None),
    ("mi", "mi", None),
    ("nosuchlib", "nosuchlib",
     "Value for option 'malloc.lib' = 'nosuchlib' may not be available on this system."),
    ("/no/such/lib.so", "mi",
     "User-defined library for option 'malloc.lib', /no/such/lib.so, does not exist. Using default."),
    ("EXISTING", "EXISTING", None),
    ("RELATIVE", "RELATIVE", None),
]


@pytest.mark.parametrize("value, stored, warning", MALLOC_CASES,
                         ids=["none", "default", "je", "compiler", "tc", "mi", "unknown-name", "missing-absolute",
                              "existing-absolute", "existing-relative"])
def test_malloc_lib(engines, tmp_path, monkeypatch, recorded, value, stored, warning):
    monkeypatch.chdir(tmp_path)
    if value in ("EXISTING", "RELATIVE"):
        value = stored = _existing(tmp_path, relative=value == "RELATIVE")
    vesk_set_option("malloc.lib", value)
    assert options._VESK_OPTIONS["malloc.lib"] == stored
    assert messages(recorded) == ([warning] if warning else [])


def test_malloc_lib_warnings_for_other_values(engines, recorded):
    vesk_set_option("malloc.lib", Text("/no/lib.so"))
    vesk_set_option("malloc.lib", pathlib.PurePosixPath("/no/lib.so"))
    assert messages(recorded) == [
        "User-defined library for option 'malloc.lib', /no/lib.so, does not exist. Using default.",
        "Value for option 'malloc.lib' = PurePosixPath('/no/lib.so') may not be available on this system.",
    ]
    assert options._VESK_OPTIONS["malloc.lib"] == pathlib.PurePosixPath("/no/lib.so")


def test_doubtful_values_warned_on_every_later_set(engines, recorded):
    vesk_set_option("malloc.lib", "nosuchlib")
    vesk_set_option("working.directory", "/tmp/réunion")
    vesk_set_option("keep", True)
    lib = "Value for option 'malloc.lib' = 'nosuchlib' may not be available on this system."
    wd = "*** working.directory=[/tmp/réunion] contains multibyte characters. This may fail on some systems."
    assert messages(recorded) == [lib, lib, wd, lib, wd]


@pytest.mark.parametrize("directory, warned", [
    ("/tmp/plain", False),
    ("/tmp/データ", True),
    (Text("/tmp/é"), True),
    (pathlib.PurePosixPath("/tmp/é"), False),
    (b"/tmp/\xc3\xa9", False),
], ids=["ascii", "multibyte", "text-subclass", "path-object", "bytes"])
def test_working_directory_warning(engines, recorded, directory, warned):
    vesk_set_option("working.directory", directory)
    expected = f"*** working.directory=[{directory}] contains multibyte characters. This may fail on some systems."
    assert messages(recorded) == ([expected] if warned else [])


def test_multibyte_test_looked_up_at_call_time(engines, recorded, monkeypatch):
    seen = []
    monkeypatch.setattr(options, "_any_mb", lambda text: seen.append(text) or "yes")
    vesk_set_option("working.directory", "/tmp/x")
    assert seen == ["/tmp/x"] and len(recorded) == 1
    monkeypatch.setattr(options, "_any_mb", lambda text: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        vesk_set_option("keep", True)


def test_warning_points_at_the_caller(engines, recorded):
    vesk_set_option("malloc.lib", "nosuchlib")
    assert [(w.filename, w.category) for w in recorded] == [(__file__, UserWarning)]


def test_path_test_errors_pass_through(engines, monkeypatch):
    options._VESK_OPTIONS.update({"vesk.call": "/v", "tessel.call": "/t"})

    def broken(path):
        raise PermissionError(path)

    monkeypatch.setattr(os.path, "exists", broken)
    with pytest.raises(PermissionError) as err:
        vesk_set_option("malloc.lib", "nosuchlib")
    assert err.value.args == ("nosuchlib",)
    assert options._VESK_OPTIONS["malloc.lib"] == "nosuchlib"
    with pytest.raises(PermissionError):
        vesk_call.vesk_remote_script()


def test_warning_filter_errors_propagate(engines):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="may not be available"):
            vesk_set_option("malloc.lib", "nosuchlib")
    assert options._VESK_OPTIONS["malloc.lib"] == "nosuchlib"


@pytest.mark.parametrize("value, expected", [
    (1, True), ("", False), ("no", True), (0, False), (None, False), ([], False), (False, False),
])
def test_joint_features(engines, value, expected):
    assert vesk_enabled_VESKjoint_features() is False
    vesk_set_option("VESKjoint.features", value)
    assert vesk_enabled_VESKjoint_features() is expected
