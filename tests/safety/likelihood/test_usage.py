"""Where `scale` and `E` may be used, and the values `scale` may hold."""
import math

import pytest

ONLY_SCALE = ("corvel safety check: 'scale' is only permitted for gaussian, nbinomial, xbinomial, gamma, beta, "
              "logistic, or t likelihoods.")
ONLY_E = "corvel safety check: 'E' (exposure) is only permitted for poisson or nbinomial likelihoods."
UNREADABLE = "corvel safety check: could not interpret 'scale' as numeric values."
NAN, INF = math.nan, math.inf


def positive(values):
    return ("corvel safety check: all entries in 'scale' must be strictly positive for gaussian/logistic/t/nbinomial; "
            f"found invalid values {values}.")


def non_negative(values):
    return f"corvel safety check: 'scale' must be non-negative for xbinomial/gamma/beta; found invalid values {values}."


def above_one(values):
    return f"corvel safety check: 'scale' entries for xbinomial must be <= 1; found values above 1: {values}."


@pytest.mark.parametrize("family, scale", [
    ("poisson", None),
    ("nbinomial2", None),
    (["gaussian"], [1, 2.5]),
    ("gaussian", []),
    ("gaussian", 3),
    ("logistic", (0.1, "2")),
    ("t", {4.0}),
    ("nbinomial", [5]),
    ("gamma", [0, 3]),
    ("beta", [0.0, 1e9]),
    ("xbinomial", [0, 0.5, 1.0]),
    ("xbinomial", [1 + 1e-12]),
    ("xbinomial", [1.000000000001]),
    (["gaussian", "xbinomial"], [2.0]),
    (["gamma", "beta", "xbinomial"], [0, 1]),
    (["poisson", "gamma"], [0]),
], ids=repr)
def test_scale_accepted(safety, unchanged, family, scale):
    kwargs = {"family": family, "scale": scale}
    before = unchanged(kwargs)
    assert safety.enforce_scale_usage(kwargs) is None
    before.check()


@pytest.mark.parametrize("family, scale, message", [
    ("poisson", [], ONLY_SCALE),
    ("poisson", [1.0], ONLY_SCALE),
    ("poisson", "junk", ONLY_SCALE),
    ("nbinomial2", [1], ONLY_SCALE),
    ("gammasurv", [1], ONLY_SCALE),
    ("binomial", 0, ONLY_SCALE),
    (None, [1], ONLY_SCALE),
    ("gaussian", [1, 0, -2, NAN], positive("[0.0, -2.0, nan]")),
    ("gaussian", [-1, -2, -3, -4, -5, -6, -7], positive("[-1.0, -2.0, -3.0, -4.0, -5.0]")),
    ("gaussian", [-INF], positive("[-inf]")),
    ("logistic", [0], positive("[0.0]")),
    ("t", [NAN], positive("[nan]")),
    ("nbinomial", [1, -0.0], positive("[-0.0]")),
    (["xbinomial", "gaussian"], [0.0, 3.0], positive("[0.0]")),
    ("gamma", [-0.5], non_negative("[-0.5]")),
    ("beta", [NAN, 1, -INF], non_negative("[nan, -inf]")),
    ("xbinomial", [-1, 2], non_negative("[-1.0]")),
    ("xbinomial", [1.01, 2], above_one("[1.01, 2.0]")),
    ("xbinomial", [INF], above_one("[inf]")),
    # An infinite scale means nothing: refused among the other offending values.
    ("gaussian", INF, positive("[inf]")),
    ("nbinomial", [2, INF, 0], positive("[inf, 0.0]")),
    ("gamma", [0, INF], non_negative("[inf]")),
    ("beta", [-1, INF, -INF], non_negative("[-1.0, inf, -inf]")),
    (["gamma", "xbinomial"], [INF], above_one("[inf]")),
    (["t", "xbinomial"], [INF], positive("[inf]")),
    ("xbinomial", [1.0000000000011, 5, 6, 7, 8, 9], above_one("[1.0000000000011, 5.0, 6.0, 7.0, 8.0]")),
    (["gamma", "xbinomial"], [3], above_one("[3.0]")),
    ("gamma", "abc", (UNREADABLE, ValueError)),
    ("gaussian", [1, "x"], (UNREADABLE, ValueError)),
    ("t", {"a": 1}, (UNREADABLE, ValueError)),
], ids=repr)
def test_scale_refused(safety, refused, unchanged, family, scale, message):
    kwargs = {"family": family, "scale": scale}
    before = unchanged(kwargs)
    message, cause = message if isinstance(message, tuple) else (message, None)
    with refused(message, cause):
        safety.enforce_scale_usage(kwargs)
    before.check()


def test_unreadable_scale_carries_the_cause(safety, refused):
    with refused(UNREADABLE, TypeError):
        safety.enforce_scale_usage({"family": "gamma", "scale": ["1", object()]})


@pytest.mark.parametrize("families, refusal", [
    (("gaussian",), positive("[-1.0]")),
    (["gamma"], non_negative("[-1.0]")),
    (iter(["poisson", "beta"]), non_negative("[-1.0]")),
    ((), ONLY_SCALE),
    (("GAUSSIAN",), ONLY_SCALE),
])
def test_scale_families_given(safety, refused, families, refusal):
    # `families` wins over the snapshot's family.
    with refused(refusal):
        safety.enforce_scale_usage({"family": "t", "scale": [-1]}, families=families)


def test_scale_without_numpy(safety, without_numpy, refused):
    safety.enforce_scale_usage({"family": "gaussian", "scale": ["1", 2, 3.5]})
    with refused(positive("[0.0]")):
        safety.enforce_scale_usage({"family": "gaussian", "scale": (1, "0")})
    with refused(UNREADABLE, TypeError):
        safety.enforce_scale_usage({"family": "gaussian", "scale": [[1, 2], [3, 4]]})


def test_scale_arrays(safety, refused):
    np = pytest.importorskip("numpy")
    pd = pytest.importorskip("pandas")
    safety.enforce_scale_usage({"family": "gaussian", "scale": np.ones((10, 2))})
    safety.enforce_scale_usage({"family": "gaussian", "scale": np.array(2.0)})
    safety.enforce_scale_usage({"family": "gaussian", "scale": pd.Series([1, 2])})
    with refused(positive("[0.0, -1.0]")):
        safety.enforce_scale_usage({"family": "t", "scale": np.array([[1, 0], [-1, 4]])[:, ::-1].T})
    with refused(positive("[nan]")):
        safety.enforce_scale_usage({"family": "t", "scale": np.array([1.0, None], dtype=object)})
    # Large inputs are scanned whole; the message shows the first five.
    big = np.ones(1_000_000)
    big[[10, 500_000, 999_999]] = [-1, -2, -3]
    with refused(positive("[-1.0, -2.0, -3.0]")):
        safety.enforce_scale_usage({"family": "gaussian", "scale": big})
    assert big[10] == -1.0


def test_scale_helpers_are_looked_up_when_used(safety, monkeypatch, refused):
    calls = []

    def normalize(name, values):
        calls.append((name, values))
        return [2.0, -3.0]

    monkeypatch.setattr(safety, "_normalize_positive_sequence", normalize)
    with refused(non_negative("[-3.0]")):
        safety.enforce_scale_usage({"family": "gamma", "scale": "anything"})
    assert calls == [("scale", "anything")]

    class EverythingNan:
        @staticmethod
        def isnan(v):
            return True

    monkeypatch.undo()
    monkeypatch.setattr(safety, "math", EverythingNan)
    with refused(non_negative("[1.0]")):
        safety.enforce_scale_usage({"family": "beta", "scale": [1.0]})
    monkeypatch.setattr(safety, "_normalize_family_spec", lambda family: ["poisson"])
    with refused(ONLY_SCALE):
        safety.enforce_scale_usage({"family": "gaussian", "scale": [1.0]})


@pytest.mark.parametrize("family, families, E", [
    ("poisson", None, [1, 2]),
    ("nbinomial", None, "anything"),
    (["gaussian", "Poisson"], None, -1),
    ("gaussian", ("nbinomial",), 1.0),
    ("gaussian", None, None),
    ("nbinomial2", None, None),
    ("gaussian", iter(["poisson"]), [0]),
], ids=repr)
def test_exposure_accepted(safety, unchanged, family, families, E):
    kwargs = {"family": family, "E": E}
    before = unchanged(kwargs)
    assert safety.enforce_exposure_usage(kwargs, families=families) is None
    before.check()


@pytest.mark.parametrize("family, families, E", [
    ("nbinomial2", None, 1.0),
    ("gaussian", None, []),
    ("gaussian", None, 0),
    (None, None, [1]),
    ("poisson", ("gaussian",), [1]),
    ("poisson", (), [1]),
    ("gaussian", ("POISSON",), [1]),
], ids=repr)
def test_exposure_refused(safety, refused, family, families, E):
    with refused(ONLY_E):
        safety.enforce_exposure_usage({"family": family, "E": E}, families=families)
    with refused(ONLY_E):
        safety.enforce_exposure_usage({"E": E}, families=families or ())


@pytest.mark.parametrize("name", ["enforce_scale_usage", "enforce_exposure_usage"])
def test_families_are_iterated_not_type_tested(safety, name):
    f = getattr(safety, name)
    with pytest.raises(TypeError):
        f({"scale": 1, "E": 1}, families=5)
