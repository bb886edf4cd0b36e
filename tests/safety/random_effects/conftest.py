import sys

import pytest


class SPDE2PcMatern:
    """Stand-in for the SPDE model objects made outside the gate: only the
    class name is looked at."""


@pytest.fixture
def spde_model():
    return SPDE2PcMatern()


@pytest.fixture
def check(safety):
    """Runs the random-effect check on a model description holding `random`
    and returns that model description."""

    def run(random, **kwargs):
        model = {"random": random}
        safety.enforce_random_structure({"model": model, **kwargs})
        return model

    return run


@pytest.fixture
def without_scipy(safety, monkeypatch):
    """No scipy.sparse, neither at start-up nor when a rule imports it."""
    monkeypatch.setattr(safety, "sp", None)
    monkeypatch.setattr(safety, "_HAVE_SCIPY", False)
    monkeypatch.setitem(sys.modules, "scipy.sparse", None)


class _FailingImport:
    """A finder that makes importing the named modules raise RuntimeError."""

    def __init__(self, names):
        self.names = names

    def find_spec(self, name, path=None, target=None):
        if name in self.names:
            raise RuntimeError(f"cannot import {name}")
        return None


@pytest.fixture
def numpy_import_breaks(monkeypatch):
    """Importing numpy or scipy.sparse raises RuntimeError (not ImportError)."""
    names = ("numpy", "scipy.sparse")
    for name in names:
        monkeypatch.delitem(sys.modules, name)
    monkeypatch.setattr(sys, "meta_path", [_FailingImport(names), *sys.meta_path])
