import sys

import pytest

NAN = float("nan")
INF = float("inf")


@pytest.fixture(params=["array", "plain"])
def path(request, monkeypatch):
    """Runs a test with numpy (array path) and with numpy missing (plain path)."""
    if request.param == "plain":
        monkeypatch.setitem(sys.modules, "numpy", None)
        monkeypatch.setitem(sys.modules, "pandas", None)
    return request.param


def inline(response, **extra):
    """A snapshot whose model description holds the response inline."""
    return {"model": {"response": response}, **extra}


@pytest.fixture
def snapshot():
    return inline
