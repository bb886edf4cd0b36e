"""Count-response support checks: poisson, nbinomial and binomial (with the
Ntrials bound of the binomial array path)."""
import numpy as np
import pytest

NAN = float("nan")
INF = float("inf")

COUNT = "likelihood requires non-negative integer response values; found invalid entries (showing up to 5): "
BOUNDED = ("corvel safety check: binomial likelihood requires non-negative integer response values not exceeding "
           "Ntrials; found invalid entries (showing up to 5): ")

# (check, families that trigger it, display name)
MEMBERS = [
    ("enforce_poisson_support", ["poisson"], "poisson"),
    ("enforce_nbinomial_support", ["nbinomial", "nbinomial2"], "nbinomial"),
    ("enforce_binomial_support", ["binomial", "xbinomial", "betabinomial"], "binomial"),
]
TRIGGERS = [(check, family, display) for check, families, display in MEMBERS for family in families]


def count_prefix(display, path):
    if display == "binomial" and path == "array":
        return BOUNDED
    return f"corvel safety check: {display} {COUNT}"


@pytest.mark.parametrize("check, family, display", TRIGGERS, ids=[t[1] for t in TRIGGERS])
def test_count_rule(safety, refusal, snapshot, path, check, family, display):
    response = [1.5, -1, INF, 2, -INF, 3 + 1e-7, -2]
    err = refusal(getattr(safety, check), snapshot(response), families=("gaussian", family))
    assert str(err) == count_prefix(display, path) + str([1.5, -1.0, INF, -INF, 3 + 1e-7])
    assert err.__cause__ is None


@pytest.mark.parametrize("check, family, display", TRIGGERS, ids=[t[1] for t in TRIGGERS])
def test_integers_within_tolerance_pass(safety, snapshot, path, check, family, display):
    f = getattr(safety, check)
    assert f(snapshot([0, 1, 2, NAN, 3 + 1e-11, -0.0, 2.0 ** 60]), families=(family,)) is None
    assert f(snapshot([]), families=(family,)) is None
    assert f(snapshot([NAN]), families=(family,)) is None


@pytest.mark.parametrize("value, refused", [(0.5, True), (2.5, True), (1e-10, False), (1 - 1e-9, True),
                                            (2.0 ** 52 - 0.5, True), (2.0 ** 52 + 2, False), (1e300, False)])
def test_half_values_and_tolerance(safety, snapshot, path, value, refused):
    call = lambda: safety.enforce_poisson_support(snapshot([value]), families=("poisson",))
    if refused:
        with pytest.raises(safety.SafetyError):
            call()
    else:
        assert call() is None


@pytest.mark.parametrize("check, families, display", MEMBERS, ids=[m[2] for m in MEMBERS])
def test_not_triggered(safety, snapshot, check, families, display):
    f = getattr(safety, check)
    assert f(snapshot([-1]), families=()) is None
    assert f(snapshot([-1]), families=[name.title() for name in families]) is None
    assert f(snapshot([-1]), families=("poissonx", "nbinomial3", "binomials")) is None


def test_family_of_the_snapshot(safety, refusal, snapshot):
    err = refusal(safety.enforce_nbinomial_support, {**snapshot([-1]), "family": " NBinomial2 "})
    assert str(err).startswith("corvel safety check: nbinomial likelihood")


def test_trigger_sets_hash_the_requested_names(safety, snapshot):
    # Set membership: an unhashable name cannot be looked up.
    with pytest.raises(TypeError):
        safety.enforce_binomial_support(snapshot([1]), families=(["binomial"],))
    assert safety.enforce_poisson_support(snapshot([-1]), families=(["poisson"],)) is None


@pytest.mark.parametrize("response, ntrials, shown", [
    ([3, 11, NAN], 10, "[11.0]"),
    ([3, 11, NAN], [10], "[11.0]"),
    ([1, NAN, 6], [5, 9, 5], "[6.0]"),
    (np.array([[1, 2], [9, 4]]), np.array([[5, 5], [5, 5]]), "[9.0]"),
    ([1, 2.5, 7, -1], 5, "[2.5, 7.0, -1.0]"),
    ([1, 7], [NAN, INF], None),
    ([3], "2", "[3.0]"),
], ids=["one bound", "one-item list", "per value", "2-d", "several rules", "NaN and Inf bounds", "text bound"])
def test_ntrials_bound(safety, refusal, snapshot, response, ntrials, shown):
    kwargs = snapshot(response, Ntrials=ntrials)
    if shown is None:
        assert safety.enforce_binomial_support(kwargs, families=("binomial",)) is None
    else:
        assert str(refusal(safety.enforce_binomial_support, kwargs, families=("binomial",))) == BOUNDED + shown


@pytest.mark.parametrize("ntrials", [[5, 5], [], [[5, 5, 5]] * 2, ["x", "y", "z"], {"a": 1}],
                         ids=["short", "empty", "too long", "texts", "mapping"])
def test_ntrials_that_do_not_fit_hand_over_to_the_plain_path(safety, refusal, snapshot, ntrials):
    kwargs = snapshot([1, 2, 7], Ntrials=ntrials)
    assert safety.enforce_binomial_support(kwargs, families=("binomial",)) is None
    err = refusal(safety.enforce_binomial_support, snapshot(np.array([1, -2, 7]), Ntrials=ntrials),
                  families=("binomial",))
    assert str(err) == count_prefix("binomial", "plain") + "[-2.0]"
    assert err.__context__ is None


def test_all_missing_response_never_looks_at_ntrials(safety, snapshot):
    assert safety.enforce_binomial_support(snapshot([NAN, NAN], Ntrials=["x"]), families=("binomial",)) is None


def test_binomial_without_ntrials(safety, refusal, snapshot, path):
    err = refusal(safety.enforce_binomial_support, snapshot([2.5]), families=("binomial",))
    assert str(err) == count_prefix("binomial", path) + "[2.5]"


def test_plain_path_without_numpy_applies_no_bound(safety, snapshot, without_numpy):
    assert safety.enforce_binomial_support(snapshot([3, 11], Ntrials=10), families=("binomial",)) is None


@pytest.mark.parametrize("dtype", ["int64", "uint8", "bool", "float32", "float64", "object"])
def test_plain_path_over_a_numpy_response(safety, refusal, snapshot, dtype):
    # A misfit Ntrials sends a numpy response to the plain path.
    y = np.array([1, 0, 3], dtype=dtype) if dtype != "bool" else np.array([True, False])
    kwargs = snapshot(y, Ntrials=[1, 2, 3, 4])
    assert safety.enforce_binomial_support(kwargs, families=("binomial",)) is None
    z = np.array([1.5, -1, 4], dtype=dtype if dtype in ("float32", "float64", "object") else "float64")
    err = refusal(safety.enforce_binomial_support, snapshot(z, Ntrials=[1, 2]), families=("binomial",))
    assert str(err) == count_prefix("binomial", "plain") + "[1.5, -1.0]"


@pytest.mark.parametrize("response", [[1, "x"], [[1, 2], [3]]], ids=["text", "ragged"])
def test_unreadable_response(safety, refusal, snapshot, path, response):
    err = refusal(safety.enforce_poisson_support, snapshot(response), families=("poisson",))
    assert str(err) == "corvel safety check: could not interpret response values for poisson likelihood."
    assert isinstance(err.__cause__, (TypeError, ValueError))
