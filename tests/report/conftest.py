import os
import sys
import types
from pathlib import Path

os.environ.setdefault("MPLBACKEND", "Agg")

import numpy as np
import pytest

pd = pytest.importorskip("pandas")
plt = pytest.importorskip("matplotlib.pyplot")

import corvel.corvel_report as report_module

REPO = Path(__file__).resolve().parents[2]
EXAMPLE = REPO / "examples" / "vesk.model.example"


@pytest.fixture
def report():
    return report_module


@pytest.fixture(autouse=True)
def _close_figures():
    plt.close("all")
    yield
    plt.close("all")


def density(center, width=1.0, points=21):
    x = np.linspace(center - 4 * width, center + 4 * width, points)
    return pd.DataFrame({"x": x, "y": np.exp(-0.5 * ((x - center) / width) ** 2)})


@pytest.fixture
def results():
    fixed = pd.DataFrame({"mean": [0.5, -1.25], "sd": [0.1, 0.2]}, index=["(Intercept)", "x"])
    hyper = pd.DataFrame({"mean": [4.0], "sd": [0.9]}, index=["Precision"])
    return {
        "summary.fixed": fixed,
        "summary.hyperpar": hyper,
        "marginals.fixed": {"(Intercept)": density(0.5), "x": density(-1.25, 0.5)},
        "marginals.hyperpar": {"Precision": {"x": [1.0, 2.0, 3.0], "y": [0.1, 0.5, 0.2]}},
        "other": "ignored",
    }


class FakeCollector:
    """Stands in for the top-level ``collect`` module; records its calls."""

    def __init__(self):
        self.calls = []
        self.returns = {"marginals.fixed": {"a": density(0.0)}}

    def __call__(self, path, *, allow_parent, debug):
        self.calls.append((path, allow_parent, debug))
        if isinstance(self.returns, BaseException):
            raise self.returns
        return self.returns


@pytest.fixture
def collector(monkeypatch):
    fake = FakeCollector()
    module = types.ModuleType("collect")
    module.collect_vesk_results = fake
    monkeypatch.setitem(sys.modules, "collect", module)
    return fake


@pytest.fixture
def make_density():
    return density


@pytest.fixture
def example_dir():
    return EXAMPLE
