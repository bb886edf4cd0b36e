"""Behaviour shared by every native function of the package: the calling
protocol, introspection and the exact-type argument checks."""
import importlib
import inspect

import pytest

from corvel import binary


def native(module, name):
    return getattr(importlib.import_module("corvel." + module), name)


def test_introspection():
    f = binary.vesk_interpret_vector
    assert f.__name__ == f.__qualname__ == "vesk_interpret_vector"
    assert f.__module__ == "corvel.binary"
    assert f.__defaults__ is None and f.__kwdefaults__ is None
    assert f.__globals__ is vars(binary)
    sig = inspect.signature(f)
    assert list(sig.parameters) == ["vec"]
    assert sig.parameters["vec"].kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
    assert sig.return_annotation == "Optional[np.ndarray]"
    assert repr(f).startswith("<function vesk_interpret_vector at ")
    with pytest.raises(TypeError):
        type(f)()
    with pytest.raises(AttributeError):
        f.__defaults__ = (1,)


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "vesk_interpret_vector() takes exactly 1 positional argument (0 given)"),
        (([1], [2]), {}, "vesk_interpret_vector() takes exactly 1 positional argument (2 given)"),
        (([1],), {"vec": [2]}, "vesk_interpret_vector() got multiple values for keyword argument 'vec'"),
        (([1],), {"other": 1}, "vesk_interpret_vector() got an unexpected keyword argument 'other'"),
        ((), {"other": 1}, "vesk_interpret_vector() takes exactly 1 positional argument (0 given)"),
    ],
    ids=["too-few", "too-many", "twice", "unknown-keyword", "missing-before-unknown"],
)
def test_calling_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        binary.vesk_interpret_vector(*args, **kwargs)
    assert str(info.value) == message


def test_keyword_call_and_module_lookup_at_call_time(monkeypatch):
    assert binary.vesk_interpret_vector(vec=[0, 1, 2, 3]).tolist() == [[2, 3]]
    monkeypatch.delattr(binary, "np")
    with pytest.raises(NameError, match="name 'np' is not defined"):
        binary.vesk_interpret_vector([0, 1, 2, 3])


@pytest.mark.parametrize(
    "module, name, args, kwargs, message",
    [
        ("_safety", "_normalize_hyper_entries", ({}, 1), {},
         "_normalize_hyper_entries() takes exactly 1 positional argument (2 given)"),
        ("_safety", "enforce_allowed_family", ({},), {"families": ()},
         "enforce_allowed_family() got an unexpected keyword argument 'families'"),
        ("_safety", "capture_user_call", (), {"kwargs": {}},
         "capture_user_call() takes exactly 2 positional arguments (0 given)"),
        ("_safety", "capture_user_call", ((),), {"args": (), "kwargs": {}},
         "capture_user_call() got multiple values for keyword argument 'args'"),
        ("corvel_report", "save_fixed_marginals_individual", ({},), {},
         "save_fixed_marginals_individual() needs keyword-only argument out_dir"),
        ("vesk_call", "_resolve_path", ("bin",), {"other": 1},
         "_resolve_path() got an unexpected keyword argument 'other'"),
        ("gmrfnorm", "gmrfnorm", (), {},
         "gmrfnorm() takes at least 1 positional argument (0 given)"),
        ("gmrfnorm", "gmrfnorm", ([[1.0]], None, 1e-8, 4), {},
         "gmrfnorm() takes at most 3 positional arguments (4 given)"),
    ],
    ids=["exactly-one", "unknown-keyword-only", "required-by-keyword", "positional-and-keyword",
         "keyword-only-missing", "catch-all-positional-refuses-keywords", "at-least", "at-most"],
)
def test_calling_errors_across_modules(module, name, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        native(module, name)(*args, **kwargs)
    assert str(info.value) == message


def test_catch_all_parameters_bind_extra_arguments():
    f = native("options", "vesk_set_option")
    sig = inspect.signature(f)
    assert [p.kind for p in sig.parameters.values()] == [inspect.Parameter.VAR_POSITIONAL,
                                                          inspect.Parameter.VAR_KEYWORD]
    with pytest.raises(TypeError, match="First positional argument must be a string key"):
        f(1, 2)


def test_keyword_only_defaults_and_exact_types():
    f = native("_safety", "capture_user_call")
    with pytest.raises(TypeError) as info:
        f((), type("Sub", (dict,), {})())
    assert str(info.value).startswith("Argument 'kwargs' has incorrect type (expected dict, got Sub). ")
    with pytest.raises(TypeError) as info:
        f([], {})
    assert str(info.value) == "Argument 'args' has incorrect type (expected tuple, got list)"
    allowed = native("_safety", "enforce_allowed_family").__kwdefaults__["allowed"]
    assert isinstance(allowed, tuple) and len(allowed) == 21


class Text(str):
    pass


@pytest.mark.parametrize(
    "value, message",
    [
        (1, "Argument 'option' has incorrect type (expected str, got int)"),
        (None, "Argument 'option' has incorrect type (expected str, got NoneType)"),
        (Text("vesk.arg"), "Argument 'option' has incorrect type (expected str, got Text). "
                           "Note that subclasses of built-in types are refused; pass an exact instance."),
    ],
    ids=["int", "none", "subclass"],
)
def test_declared_exact_type_is_checked_before_the_body(value, message):
    f = native("options", "_set_one")
    store = dict(native("options", "_VESK_OPTIONS"))
    with pytest.raises(TypeError) as info:
        f(value, "x")
    assert str(info.value) == message
    assert native("options", "_VESK_OPTIONS") == store
    # Binding comes first: a calling error wins over a bad type.
    with pytest.raises(TypeError, match=r"takes exactly 2 positional arguments \(1 given\)"):
        f(value)
