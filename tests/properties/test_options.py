"""Generated calls of the option store and the executable locator."""

import os

import pytest
from hypothesis import given, strategies as st

import corvel.options as options
import corvel.vesk_call as vesk_call
from strategies import SubStr, check_outcome, texts, values, wire_mutators

KEYS = list(options.vesk_get_option_default()) + ["vesk.call", "tessel.call"]
ENV_VARS = ("VESK_BIN", "TESSEL_BIN", "VESK_REMOTE_BIN")

# The store's own TypeError, KeyError and ValueError; the locator's
# RuntimeError "Unknown OS" and FileNotFoundError, which every read and set
# raises while no executable is found; and what the path-existence test of a
# malloc.lib value raises (OverflowError for an integer beyond a descriptor).
ALLOWED = (TypeError, KeyError, ValueError, FileNotFoundError, RuntimeError, OverflowError)

anything = values()
keys = st.one_of(st.sampled_from(KEYS), st.sampled_from(KEYS).map(SubStr), texts(), anything)
option_values = st.one_of(
    st.sampled_from(["compact", "classic", "twostage", "experimental", "bad", "remote", "VESK.Remote", "default",
                     "/no/such/lib", "/", "mi", "je", "日本/dir", "a\x00b", "\udc80"]),
    anything)


@pytest.fixture
def store(tmp_path):
    """An empty store and no overriding variables; both restored afterwards.
    Hypothesis runs many examples per test, so the test clears per example."""
    saved = dict(options._VESK_OPTIONS)
    env = {name: os.environ.get(name) for name in ENV_VARS}
    engine = tmp_path / "engine.run"
    engine.write_text("")
    yield str(engine)
    options._VESK_OPTIONS.clear()
    options._VESK_OPTIONS.update(saved)
    for name, value in env.items():
        if value is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = value


def _fresh(engine, found):
    options._VESK_OPTIONS.clear()
    for name in ENV_VARS:
        os.environ.pop(name, None)
    if found:
        os.environ["VESK_BIN"] = engine
        os.environ["TESSEL_BIN"] = engine


def _check(fn, *args, **kwargs):
    wire_mutators((args, kwargs))
    return check_outcome(fn, args, kwargs, ALLOWED)


def _store_is_sane():
    assert type(options._VESK_OPTIONS) is dict
    for key in options._VESK_OPTIONS:
        assert key in KEYS


@given(found=st.booleans(), pairs=st.lists(st.tuples(keys, option_values), max_size=3),
       positional=st.lists(option_values, max_size=3),
       kw=st.dictionaries(st.one_of(st.sampled_from(KEYS), texts()), option_values, max_size=3))
def test_set_option(store, found, pairs, positional, kw):
    _fresh(store, found)
    for key, value in pairs:
        _check(options.vesk_set_option, key, value)
    _check(options.vesk_set_option, *positional, **kw)
    _store_is_sane()
    mode = options._VESK_OPTIONS.get("vesk.mode")
    if isinstance(mode, str) and mode.strip().lower() == "experimental":
        pytest.fail("experimental mode left in the store")


@given(found=st.booleans(), preset=st.dictionaries(st.sampled_from(KEYS), option_values, max_size=4),
       option=st.one_of(st.none(), keys, st.lists(st.one_of(st.sampled_from(KEYS), keys), max_size=4),
                        st.lists(st.sampled_from(KEYS), max_size=4).map(tuple)))
def test_get_option(store, found, preset, option):
    _fresh(store, found)
    options._VESK_OPTIONS.update(preset)
    wire_mutators(option)
    result = _check(options.vesk_get_option, option)
    if found and type(option) is str and option in preset:
        assert result is preset[option]
    _check(options.vesk_get_option, option=option)
    _check(options.vesk_enabled_VESKjoint_features)
    default = _check(options.vesk_get_option_default)
    assert type(default) is dict and len(default) == 24


FUNCTIONS = [(options, "vesk_get_option_default"), (options, "vesk_enabled_VESKjoint_features"),
             (options, "vesk_get_option"), (options, "vesk_set_option"),
             (vesk_call, "vesk_call_builtin"), (vesk_call, "tessel_call_builtin"),
             (vesk_call, "vesk_call_no_remote"), (vesk_call, "vesk_remote_script")]


@pytest.mark.parametrize("module, name", FUNCTIONS)
@given(found=st.booleans(), env=st.dictionaries(st.sampled_from(ENV_VARS), st.one_of(
           st.sampled_from(["", " ", "/", "/no/such", ".", "日本", "x" * 300]), texts()), max_size=3),
       call=st.one_of(st.none(), option_values), args=st.lists(anything, max_size=2),
       kw=st.dictionaries(st.sampled_from(["option", "x", "vesk.mode"]), anything, max_size=2))
def test_any_call_shape(store, module, name, found, env, call, args, kw):
    _fresh(store, found)
    for var, value in env.items():
        if "\x00" in value:
            continue  # the environment cannot hold a NUL
        try:
            os.environ[var] = value
        except (UnicodeEncodeError, ValueError):
            continue
    if call is not None:
        options._VESK_OPTIONS["vesk.call"] = call
    result = _check(getattr(module, name), *args, **kw)
    if module is vesk_call and result is not None:
        assert type(result) is str
