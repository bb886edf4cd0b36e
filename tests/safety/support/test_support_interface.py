"""What the response checks share: signatures, docstrings, argument types,
the functions they look up by name, and errors that are not refusals."""
import copy
import sys

import numpy as np
import pytest


DOCS = {
    "enforce_gamma_support": "Validate that gamma response values are strictly positive (NaN allowed as missing data).",
    "enforce_exponential_support":
        "Validate that exponential response values are strictly positive (NaN allowed as missing data).",
    "enforce_lognormal_support":
        "Validate that lognormal response values are strictly positive (NaN allowed as missing data).",
    "enforce_weibull_support":
        "Validate that weibull response values are strictly positive (NaN allowed as missing data).",
    "enforce_loglogistic_support":
        "Validate that loglogistic response values are strictly positive (NaN allowed as missing data).",
    "enforce_gaussian_support": "Validate that gaussian response values have no Inf (NaN allowed as missing data).",
    "enforce_logistic_support": "Validate that logistic response values have no Inf (NaN allowed as missing data).",
    "enforce_t_support": "Validate that student-t response values have no Inf (NaN allowed as missing data).",
    "enforce_sn_support": "Validate that skew-normal response values have no Inf (NaN allowed as missing data).",
    "enforce_poisson_support":
        "Validate that Poisson response values are non-negative integers (NaN allowed as missing data).",
    "enforce_nbinomial_support":
        "Validate that negative binomial response values are non-negative integers (NaN allowed as missing data).",
    "enforce_binomial_support":
        "Validate that binomial response values are in valid range [0, Ntrials] (NaN allowed as missing data).",
    "enforce_beta_support": "Validate that beta response values are in valid range (NaN allowed as missing data).",
    "enforce_survival_response": None,
    "enforce_offset_values": "Validate that offset values are finite (no NaN/Inf).",
    "enforce_weights_values": "Validate that weights values are strictly positive and finite.",
}
FAMILY_CHECKS = [name for name in DOCS if name not in ("enforce_offset_values", "enforce_weights_values")]
# A request that each family check refuses.
TRIGGERS = {
    "enforce_gamma_support": "gamma", "enforce_exponential_support": "exponential",
    "enforce_lognormal_support": "lognormal", "enforce_weibull_support": "weibull",
    "enforce_loglogistic_support": "loglogistic", "enforce_gaussian_support": "gaussian",
    "enforce_logistic_support": "logistic", "enforce_t_support": "t", "enforce_sn_support": "sn",
    "enforce_poisson_support": "poisson", "enforce_nbinomial_support": "nbinomial",
    "enforce_binomial_support": "binomial", "enforce_beta_support": "beta", "enforce_survival_response": "coxph",
}


@pytest.mark.parametrize("name", list(DOCS))
def test_docstrings(safety, name):
    assert getattr(safety, name).__doc__ == DOCS[name]
    assert name in safety.__all__


@pytest.mark.parametrize("name", FAMILY_CHECKS)
def test_family_list_errors_propagate(safety, name, monkeypatch):
    error = LookupError("families")

    class Families:
        def __iter__(self):
            raise error

    with pytest.raises(LookupError) as info:
        getattr(safety, name)({}, families=Families())
    assert info.value is error

    def normalise(family):
        raise error

    monkeypatch.setattr(safety, "_normalize_family_spec", normalise)
    with pytest.raises(LookupError) as info:
        getattr(safety, name)({"family": "x"})
    assert info.value is error


@pytest.mark.parametrize("name", FAMILY_CHECKS)
def test_rebound_family_normaliser_is_used(safety, name, monkeypatch):
    seen = []

    def normalise(family):
        seen.append(family)
        return (TRIGGERS[name],)

    monkeypatch.setattr(safety, "_normalize_family_spec", normalise)
    with pytest.raises(safety.SafetyError):
        getattr(safety, name)({"family": "ignored", "model": {"response": [-7.5, "x"]}})
    assert seen == ["ignored"]


@pytest.mark.parametrize("name", [n for n in FAMILY_CHECKS if n != "enforce_survival_response"])
def test_rebound_response_extraction_is_used_and_its_errors_propagate(safety, name, monkeypatch):
    monkeypatch.setattr(safety, "_extract_response_array", lambda kwargs: [kwargs["y"]])
    with pytest.raises(safety.SafetyError, match="-inf"):
        getattr(safety, name)({"y": -np.inf, "model": {"response": [0.5]}}, families=(TRIGGERS[name],))
    with pytest.raises(KeyError):
        getattr(safety, name)({}, families=(TRIGGERS[name],))


@pytest.mark.parametrize("name", list(DOCS))
def test_checks_write_nothing(safety, name):
    kwargs = {"family": "t", "model": {"response": [0.5, float("nan"), 2]}, "data": {"y": [1]},
              "control": {"family": {"beta.censor.value": 0.1}}, "Ntrials": [3, 3, 3], "offset": np.zeros(3),
              "weights": [1, 2, 3]}
    before = copy.deepcopy(kwargs)
    f = getattr(safety, name)
    if name in FAMILY_CHECKS:
        for family in ("gamma", "beta", "binomial", "t"):
            try:
                f(kwargs, families=(family,))
            except safety.SafetyError:
                pass
    else:
        f(kwargs)
    assert kwargs.keys() == before.keys()
    assert kwargs["model"] == {"response": [0.5, pytest.approx(float("nan"), nan_ok=True), 2]}
    assert kwargs["control"] == before["control"] and kwargs["Ntrials"] == before["Ntrials"]
    assert kwargs["offset"].tolist() == [0.0, 0.0, 0.0] and kwargs["weights"] == [1, 2, 3]


class Interrupting:
    def __float__(self):
        raise KeyboardInterrupt


@pytest.mark.parametrize("name, key", [("enforce_gamma_support", None), ("enforce_beta_support", None),
                                       ("enforce_offset_values", "offset"), ("enforce_weights_values", "weights")])
def test_interrupt_during_conversion_propagates(safety, name, key):
    values = np.array([1.0, Interrupting()], dtype=object)
    kwargs = {"model": {"response": values}} if key is None else {key: values}
    extra = {} if key else {"families": ("gamma", "beta")}
    with pytest.raises(KeyboardInterrupt):
        getattr(safety, name)(kwargs, **extra)


def test_interrupt_on_the_plain_path_propagates(safety, without_numpy):
    with pytest.raises(KeyboardInterrupt):
        safety.enforce_t_support({"model": {"response": [Interrupting()]}}, families=("t",))


class Recorder:
    """Stands in for the math module: records each test and answers by a table."""

    def __init__(self, answers):
        self.calls = []
        for name in ("isnan", "isinf", "isfinite"):
            setattr(self, name, self.make(name, answers.get(name, set())))

    def make(self, name, true_for):
        def test(v):
            assert type(v) is float
            self.calls.append((name, v))
            return v in true_for

        return test


def test_plain_path_uses_the_modules_math(safety, refusal, without_numpy, monkeypatch):
    fake = Recorder({"isnan": {2.0}, "isinf": {3.0}})
    monkeypatch.setattr(safety, "math", fake)
    err = refusal(safety.enforce_gamma_support, {"model": {"response": [1.0, 2.0, 3.0, -1.0]}}, families=("gamma",))
    assert str(err).endswith("[3.0, -1.0]")
    assert fake.calls == [("isnan", 1.0), ("isinf", 1.0), ("isnan", 2.0), ("isnan", 3.0), ("isinf", 3.0),
                          ("isnan", -1.0), ("isinf", -1.0)]


def test_a_replaced_math_function_is_called_for_every_later_test(safety, refusal, without_numpy, monkeypatch):
    import math

    calls = []

    def isinf(v):
        calls.append(v)
        return v == 5.0

    monkeypatch.setattr(math, "isinf", isinf)
    err = refusal(safety.enforce_poisson_support, {"model": {"response": [float("nan"), 5.0, 0.5]}},
                  families=("poisson",))
    assert str(err).endswith("[5.0, 0.5]")
    assert calls == [5.0, 0.5]


def test_offset_and_weights_use_math_isfinite(safety, refusal, without_numpy, monkeypatch):
    fake = Recorder({"isfinite": {1.0}})
    monkeypatch.setattr(safety, "math", fake)
    assert str(refusal(safety.enforce_offset_values, {"offset": [1.0, 7.0]})).endswith("[7.0]")
    assert str(refusal(safety.enforce_weights_values, {"weights": [1.0, -1.0]})).endswith("[-1.0]")
    assert [name for name, _ in fake.calls] == ["isfinite"] * 4


class LookupCounter:
    """Stands in for the math module: hands out its functions, counting lookups."""

    def __init__(self):
        self.lookups = []

    def __getattr__(self, name):
        import math

        self.lookups.append(name)
        return getattr(math, name)


@pytest.mark.parametrize("check, kwargs, extra, lookups", [
    ("enforce_offset_values", {"offset": [1.0, 2.0, 3.0]}, {}, ["isfinite"] * 3),
    ("enforce_weights_values", {"weights": [1.0, 2.0, 3.0]}, {}, ["isfinite"] * 3),
    ("enforce_gaussian_support", {"model": {"response": [1.0, 2.0, 3.0]}}, {"families": ("gaussian",)},
     ["isinf"] * 3),
    ("enforce_poisson_support", {"model": {"response": [1.0, 2.0]}}, {"families": ("poisson",)},
     ["isnan", "isinf"] * 2),
    ("enforce_beta_support", {"model": {"response": [0.5, 0.25]}}, {"families": ("beta",)},
     ["isnan", "isinf"] * 2),
], ids=["offset", "weights", "finite rule", "count rule", "beta"])
def test_a_rebound_math_is_consulted_for_every_value(safety, without_numpy, monkeypatch, check, kwargs, extra,
                                                     lookups):
    # The rule reads the module's math at each use, even when what it finds
    # there is the interpreter's own function.
    counter = LookupCounter()
    monkeypatch.setattr(safety, "math", counter)
    assert getattr(safety, check)(kwargs, **extra) is None
    assert counter.lookups == lookups


def test_math_is_looked_up_only_when_a_value_is_tested(safety, refusal, without_numpy, monkeypatch):
    monkeypatch.delattr(safety, "math")
    assert safety.enforce_gaussian_support({"model": {"response": []}}, families=("gaussian",)) is None
    with pytest.raises(NameError, match="^name 'math' is not defined$"):
        safety.enforce_gaussian_support({"model": {"response": [1.0]}}, families=("gaussian",))


def test_array_path_does_not_use_math(safety, refusal, monkeypatch):
    monkeypatch.delattr(safety, "math")
    err = refusal(safety.enforce_beta_support, {"model": {"response": [0.5, 2.0]}}, families=("beta",))
    assert str(err).endswith("[2.]")


def test_numpy_is_imported_when_the_check_runs(safety, refusal, monkeypatch):
    # The module-level np is not what the checks use.
    monkeypatch.setattr(safety, "np", None)
    err = refusal(safety.enforce_gamma_support, {"model": {"response": [-1.0]}}, families=("gamma",))
    assert str(err).endswith("[-1.]")
    monkeypatch.setitem(sys.modules, "numpy", None)
    err = refusal(safety.enforce_gamma_support, {"model": {"response": [-1.0]}}, families=("gamma",))
    assert str(err).endswith("[-1.0]")


def test_without_numpy_in_a_fresh_interpreter(run_python):
    proc = run_python("""
        import sys
        sys.modules["numpy"] = None
        import corvel._safety as s
        from corvel.surv import vesk_surv
        for check, family, response in [
            (s.enforce_gamma_support, "gamma", [2.0, -1.0, 0.0]),
            (s.enforce_binomial_support, "binomial", [2.5]),
            (s.enforce_beta_support, "beta", [0.0, 0.5]),
        ]:
            try:
                check({"model": {"response": response}}, families=(family,))
            except s.SafetyError as e:
                print(str(e).rsplit(": ", 1)[1])
        print(s.enforce_survival_response({"model": {"response": vesk_surv(time=[-1])}}, families=("coxph",)))
        try:
            s.enforce_weights_values({"weights": [0.0]})
        except s.SafetyError as e:
            print(str(e).rsplit(": ", 1)[1])
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["[-1.0, 0.0]", "[2.5]", "[0.0]", "None", "[0.0]"]


def test_refusal_raises_the_modules_safety_error(safety, monkeypatch):
    monkeypatch.setattr(safety, "SafetyError", LookupError)
    with pytest.raises(LookupError, match="gamma likelihood"):
        safety.enforce_gamma_support({"model": {"response": [-1.0]}}, families=("gamma",))
    with pytest.raises(LookupError) as info:
        safety.enforce_offset_values({"offset": ["x"]})
    assert type(info.value.__cause__) is ValueError


@pytest.mark.parametrize("name", list(DOCS))
def test_a_refusal_raised_inside_the_guarded_block_passes_unchanged(safety, name):
    error = safety.SafetyError("raised by the value")

    class Refusing:
        def __float__(self):
            raise error

    values = [1.0, Refusing()]
    kwargs = {"model": {"response": values}, "offset": values, "weights": values}
    if name == "enforce_survival_response":
        from corvel.surv import vesk_surv

        kwargs["model"]["response"] = vesk_surv(time=values)
    extra = {"families": (TRIGGERS[name],)} if name in FAMILY_CHECKS else {}
    with pytest.raises(safety.SafetyError) as info:
        getattr(safety, name)(kwargs, **extra)
    if name == "enforce_beta_support":
        # Its conversion handler replaces any failure, a refusal included.
        assert str(info.value) == "corvel safety check: could not interpret response values for beta likelihood."
        assert info.value.__cause__ is error
    else:
        assert info.value is error


def test_a_refusal_from_the_survival_records_get_passes_unchanged(safety):
    from corvel.surv import VeskSurv

    error = safety.SafetyError("raised by get")

    class Record(VeskSurv):
        def get(self, key, default=None):
            raise error

    with pytest.raises(safety.SafetyError) as info:
        safety.enforce_survival_response({"model": {"response": Record()}}, families=("coxph",))
    assert info.value is error


@pytest.mark.parametrize("name, key, values, tests", [
    ("enforce_gamma_support", None, [-1.0, -2.0, -3.0, -4.0, -5.0, -6.0, 2.0], ["isnan", "isinf"] * 7),
    ("enforce_poisson_support", None, [-1.0, -2.0, -3.0, -4.0, -5.0, -6.0, 2.0], ["isnan", "isinf"] * 7),
    ("enforce_t_support", None, [-1.0] * 7, ["isinf"] * 7),
    ("enforce_beta_support", None, [2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 0.5], ["isnan", "isinf"] * 7),
    ("enforce_offset_values", "offset", [1.0] * 7, ["isfinite"] * 7),
    ("enforce_weights_values", "weights", [-1.0, -2.0, -3.0, -4.0, -5.0, -6.0, 2.0], ["isfinite"] * 7),
], ids=["positive", "count", "finite", "beta", "offset", "weights"])
def test_plain_path_tests_every_value_beyond_the_fifth_refused(safety, refusal, without_numpy, monkeypatch, name,
                                                                key, values, tests):
    fake = Recorder({"isinf": {-1.0}, "isfinite": set()})
    monkeypatch.setattr(safety, "math", fake)
    kwargs = {key: values} if key else {"model": {"response": values}}
    extra = {} if key else {"families": (TRIGGERS[name],)}
    err = refusal(getattr(safety, name), kwargs, **extra)
    assert str(err).endswith(str(values[:5]))
    assert [test for test, _ in fake.calls] == tests
    assert [v for _, v in fake.calls][-1] == values[-1]
