import contextlib
import importlib
import subprocess
import sys
import textwrap

import pytest

# The gate's fixed order of checks: (name, called with families=).
GATE_ORDER = [
    ("enforce_gaussian_hyperstructure", True),
    ("enforce_gamma_hyperstructure", True),
    ("enforce_gamma_support", True),
    ("enforce_logistic_hyperstructure", True),
    ("enforce_loglogistic_hyperstructure", True),
    ("enforce_sn_hyperstructure", True),
    ("enforce_t_hyperstructure", True),
    ("enforce_beta_hyperstructure", True),
    ("enforce_scale_usage", True),
    ("enforce_control_structure", True),
    ("enforce_random_structure", False),
    ("enforce_compute_section", False),
    ("enforce_exposure_usage", True),
    ("enforce_poisson_exposure", True),
    ("enforce_nbinomial_exposure", True),
    ("enforce_binomial_trials", True),
    ("enforce_binomial_family_variant", True),
    ("enforce_beta_support", True),
    ("enforce_survival_response", True),
    ("enforce_poisson_support", True),
    ("enforce_nbinomial_support", True),
    ("enforce_binomial_support", True),
    ("enforce_exponential_support", True),
    ("enforce_lognormal_support", True),
    ("enforce_weibull_support", True),
    ("enforce_loglogistic_support", True),
    ("enforce_gaussian_support", True),
    ("enforce_logistic_support", True),
    ("enforce_t_support", True),
    ("enforce_sn_support", True),
    ("enforce_offset_values", False),
    ("enforce_weights_values", False),
    ("enforce_untested_arguments", False),
]


@pytest.fixture(scope="session")
def gate_order():
    return list(GATE_ORDER)


@pytest.fixture(scope="session")
def safety():
    return importlib.import_module("corvel._safety")


@pytest.fixture
def refused(safety):
    """Context manager: the block must raise SafetyError with exactly
    `message`, chained to an exception of type `cause` (or to none)."""

    @contextlib.contextmanager
    def expect(message, cause=None):
        with pytest.raises(safety.SafetyError) as info:
            yield info
        assert info.value.args == (message,)
        if cause is None:
            assert info.value.__cause__ is None
        else:
            assert type(info.value.__cause__) is cause
            assert info.value.__context__ is info.value.__cause__

    return expect


@pytest.fixture
def refusal(safety):
    """Calls `check` with the arguments and returns the SafetyError it raises."""

    def call(check, *args, **kwargs):
        with pytest.raises(safety.SafetyError) as info:
            check(*args, **kwargs)
        return info.value

    return call


class Road:
    """Recording stand-ins bound on the module for every check of the gate.

    A stand-in records (name, snapshot, keyword arguments) and then runs the
    module's own check of that name when there is one, so the real checks
    still judge the request.  `refuse_at(name)` makes one step refuse.
    """

    def __init__(self, safety, monkeypatch):
        self.safety = safety
        self.monkeypatch = monkeypatch
        self.calls = []
        for name, _ in GATE_ORDER:
            self.bind(name, getattr(safety, name, None))

    def bind(self, name, original=None, effect=None):
        def check(kwargs, **kw):
            self.calls.append((name, kwargs, kw))
            if effect is not None:
                return effect(kwargs, **kw)
            if original is not None:
                return original(kwargs, **kw)
            return None

        check.__name__ = name
        self.monkeypatch.setattr(self.safety, name, check, raising=False)
        return check

    def refuse_at(self, name, message="corvel safety check: stand-in refusal."):
        def effect(kwargs, **kw):
            raise self.safety.SafetyError(message)

        self.bind(name, effect=effect)

    @property
    def names(self):
        return [name for name, _, _ in self.calls]


@pytest.fixture
def road(safety, monkeypatch):
    return Road(safety, monkeypatch)


@pytest.fixture
def without_numpy(monkeypatch):
    """The functions import numpy and pandas when they run: make both fail."""
    monkeypatch.setitem(sys.modules, "numpy", None)
    monkeypatch.setitem(sys.modules, "pandas", None)


@pytest.fixture
def without_pandas(monkeypatch):
    monkeypatch.setitem(sys.modules, "pandas", None)


@pytest.fixture
def run_python():
    """Runs a fresh interpreter on `code`; returns the completed process."""

    def run(code):
        return subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            capture_output=True,
            text=True,
            timeout=120,
        )

    return run
