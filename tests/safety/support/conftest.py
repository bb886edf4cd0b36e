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


@pytest.fixture
def refusal(safety):
    """Calls `check` and returns the SafetyError it raises."""

    def call(check, *args, **kwargs):
        with pytest.raises(safety.SafetyError) as info:
            check(*args, **kwargs)
        return info.value

    return call


def inline(response, **extra):
    """A snapshot whose model description holds the response inline."""
    return {"model": {"response": response}, **extra}


@pytest.fixture
def snapshot():
    return inline
