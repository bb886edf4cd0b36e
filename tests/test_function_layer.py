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
