"""The native functions behave like the interpreter's own functions for
inspect, pydoc/help, IPython, pickle, copy, weak references and process pools."""
import copy
import importlib
import inspect
import multiprocessing
import pickle
import pydoc
import weakref
from concurrent.futures import ProcessPoolExecutor

import numpy as np
import pytest

from corvel import binary, corvel_report, gmrfnorm

MODULES = ["_safety", "options", "vesk_call", "binary", "gmrfnorm", "corvel_report"]


def native_functions():
    for name in MODULES:
        module = importlib.import_module("corvel." + name)
        for attr, value in vars(module).items():
            if type(value).__name__ == "function" and getattr(value, "__module__", None) == module.__name__:
                yield module, attr, value


ALL = list(native_functions())


def test_every_function_is_a_routine_with_its_declared_signature():
    assert len({m.__name__ for m, _, _ in ALL}) == len(MODULES)
    for module, attr, f in ALL:
        assert inspect.isroutine(f), attr
        assert not inspect.isclass(f) and not pydoc.isdata(f)
        sig = inspect.signature(f)
        assert sig == f.__signature__
        assert [p.default for p in sig.parameters.values() if p.kind is p.POSITIONAL_OR_KEYWORD
                and p.default is not p.empty] == list(f.__defaults__ or ())


def test_module_help_lists_functions_with_signatures():
    text = pydoc.render_doc(binary, renderer=pydoc.plaintext)
    functions = text.split("\nFUNCTIONS\n")[1].split("\nDATA\n")
    assert "    vesk_read_binary_file(path: " in functions[0]
    assert "    vesk_interpret_vector(vec: " in functions[0]
    assert "vesk_interpret_vector" not in functions[1]


def test_function_help_reads_as_for_a_python_function():
    f = corvel_report.save_summary_tables
    # The same signature and docstring on a plain Python function.
    namespace = {}
    exec("def save_summary_tables{}: pass".format(inspect.signature(f)), {"__name__": f.__module__}, namespace)
    python_f = namespace["save_summary_tables"]
    python_f.__doc__ = f.__doc__

    text = pydoc.render_doc(f, renderer=pydoc.plaintext)
    expected = pydoc.render_doc(python_f, renderer=pydoc.plaintext)
    assert text.split("\n", 1)[0] == "Python Library Documentation: function in module corvel.corvel_report"
    assert text.split("\n", 1)[1] == expected.split("\n", 1)[1]
    assert "save_summary_tables(" in text and inspect.cleandoc(f.__doc__).splitlines()[0] in text


def test_ipython_inspector_sees_a_function():
    from IPython.core import oinspect  # a test dependency: never skipped

    # IPython 9 takes the colour theme by name (and requires it); 8 has a default.
    needs_theme = "theme_name" in inspect.signature(oinspect.Inspector).parameters
    f = gmrfnorm.gmrfnorm
    info = oinspect.Inspector(**({"theme_name": "nocolor"} if needs_theme else {})).info(f, oname="gmrfnorm")
    assert info["definition"].replace("\n", "").replace(" ", "").startswith("gmrfnorm(Q:")
    assert info["docstring"] == inspect.getdoc(f)
    assert info["call_def"] is None


def test_stays_itself_as_a_class_attribute():
    f = binary.vesk_interpret_vector

    class Holder:
        g = f

    assert Holder.g is f and Holder().g is f
    assert Holder().g([0, 1, 2, 3]).tolist() == [[2, 3]]
    assert f.__call__([0, 1, 2, 3]).tolist() == [[2, 3]]


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickled_by_reference(protocol):
    for _, _, f in ALL:
        data = pickle.dumps(f, protocol)
        assert len(data) < 100 + len(f.__module__) + len(f.__qualname__)
        assert pickle.loads(data) is f


def test_pickling_a_rebound_function_fails_as_for_python_functions(monkeypatch):
    f = binary.vesk_interpret_vector
    monkeypatch.setattr(binary, "vesk_interpret_vector", lambda vec: None)
    with pytest.raises(pickle.PicklingError, match="not the same object"):
        pickle.dumps(f)


def test_copies_are_the_function_itself():
    f = gmrfnorm.gmrfnorm
    holder = {"scale": f, "items": [f, binary.vesk_read_binary_file]}
    assert copy.copy(f) is f and copy.deepcopy(f) is f
    deep = copy.deepcopy(holder)
    assert deep is not holder and deep["items"] is not holder["items"]
    assert deep["scale"] is f and deep["items"][1] is binary.vesk_read_binary_file


def test_weak_references():
    f = gmrfnorm.gmrfnorm
    ref = weakref.ref(f)
    assert ref() is f
    table = weakref.WeakValueDictionary(scale=f)
    assert table["scale"] is f
    assert weakref.proxy(f)(np.eye(2)).tolist() == f(np.eye(2)).tolist()


def test_process_pool_runs_a_function():
    q = 2 * np.eye(5) - np.eye(5, k=1) - np.eye(5, k=-1)
    with ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("spawn")) as pool:
        out = pool.submit(gmrfnorm.gmrfnorm, q).result(timeout=120)
    np.testing.assert_array_equal(out, gmrfnorm.gmrfnorm(q))
