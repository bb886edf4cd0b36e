"""The family allow-list and the normalisers of family names, links and flags."""
import numpy as np
import pytest

ALL_SORTED = ("beta, betabinomial, binomial, exponential, exponentialsurv, gamma, gammasurv, gaussian, logistic, "
              "loglogistic, loglogisticsurv, lognormal, lognormalsurv, nbinomial, nbinomial2, poisson, sn, t, "
              "weibull, weibullsurv, xbinomial")


def unsupported(first, allowed=ALL_SORTED):
    return f"corvel safety check: unsupported family requested: {first}. Only {allowed} allowed."


class Text(str):
    pass


@pytest.mark.parametrize("family, expected", [
    (" Gaussian ", ("gaussian",)),
    (["poisson", "Poisson ", None], ("poisson", "poisson")),
    (("t", "T"), ("t", "t")),
    ({"weibullsurv"}, ("weibullsurv",)),
    (Text(" SN"), ("sn",)),
    (["gamma", "gaussian", "gamma"], ("gamma", "gaussian", "gamma")),
])
def test_accepted_families(safety, family, expected):
    assert safety.enforce_allowed_family({"family": family}) == expected


@pytest.mark.parametrize("family, message", [
    (None, "corvel safety check: 'family' may not be empty."),
    ([], "corvel safety check: 'family' may not be empty."),
    ((), "corvel safety check: 'family' may not be empty."),
    (set(), "corvel safety check: 'family' may not be empty."),
    ([None], "corvel safety check: 'family' may not be empty."),
    (["weibullsurv", "mgammasurv", "coxph", "coxph"], unsupported("coxph, mgammasurv")),
    ("", unsupported("")),
    ("   ", unsupported("")),
    (42, unsupported("42")),
    (frozenset({"gaussian"}), unsupported("frozenset({'gaussian'})")),
    ({"family": "gaussian"}, unsupported("{'family': 'gaussian'}")),
])
def test_refused_families(safety, family, message):
    with pytest.raises(safety.SafetyError) as info:
        safety.enforce_allowed_family({"family": family})
    assert str(info.value) == message
    assert info.value.__cause__ is None


def test_family_must_be_passed(safety):
    with pytest.raises(safety.SafetyError, match=r"^corvel safety check: please pass the 'family' argument "
                                                 r"explicitly\.$"):
        safety.enforce_allowed_family({"model": {}})


@pytest.mark.parametrize("allowed, family, message", [
    (["Gaussian", "GAUSSIAN"], "gaussian", None),
    (["Gaussian", "GAUSSIAN"], ["gaussian", "t"], unsupported("t", "gaussian")),
    ([], "gaussian", unsupported("gaussian", "")),
    ((name for name in ["T", " sn "]), ["sn", "t"], None),
    ([None, 1], ["none", "1"], None),
])
def test_custom_allowed_set(safety, allowed, family, message):
    if message is None:
        assert safety.enforce_allowed_family({"family": family}, allowed=allowed) == tuple(
            [family] if isinstance(family, str) else family)
    else:
        with pytest.raises(safety.SafetyError) as info:
            safety.enforce_allowed_family({"family": family}, allowed=allowed)
        assert str(info.value) == message


def test_bad_allowed_fails_before_family_is_looked_at(safety):
    with pytest.raises(TypeError, match="not iterable"):
        safety.enforce_allowed_family({}, allowed=3)


def test_family_names_come_from_the_module_normaliser(safety, monkeypatch):
    monkeypatch.setattr(safety, "_normalize_family_spec", lambda family: iter(["gamma", "beta"]))
    assert safety.enforce_allowed_family({"family": "anything"}) == ("gamma", "beta")
    monkeypatch.delattr(safety, "_normalize_family_spec")
    with pytest.raises(NameError, match="_normalize_family_spec"):
        safety.enforce_allowed_family({"family": "t"})


@pytest.mark.parametrize("family, expected", [
    (None, []),
    ("Binomial", ["binomial"]),
    ([" A ", None, "b"], ["a", "b"]),
    (("X",), ["x"]),
    ([1, 2.5], ["1", "2.5"]),
    (frozenset({"Q"}), ["frozenset({'q'})"]),
    ({"K": 1}, ["{'k': 1}"]),
    (7, ["7"]),
])
def test_normalize_family_spec(safety, family, expected):
    result = safety._normalize_family_spec(family)
    assert result == expected and type(result) is list


def test_normalize_family_spec_returns_a_new_list(safety):
    assert safety._normalize_family_spec(None) is not safety._normalize_family_spec(None)


class Spelled(str):
    """A text whose own methods give other objects."""

    def strip(self):
        return self

    def lower(self):
        return 42


class SpelledName:
    def __str__(self):
        return Spelled(" Named ")


def test_normalised_names_are_what_strip_and_lower_return(safety):
    assert safety._normalize_family_spec([SpelledName()]) == [42]
    assert safety._normalize_link_value({"model": SpelledName()}) == 42
    assert safety._normalize_link_value(SpelledName()) == 42


@pytest.mark.parametrize("link, expected", [
    (None, None),
    ({"model": " LogIt "}, "logit"),
    ({}, None),
    ({"model": None}, None),
    ("Probit", "probit"),
    (5, "5"),
    ({"model": 3}, "3"),
])
def test_normalize_link_value(safety, link, expected):
    assert safety._normalize_link_value(link) == expected


def test_normalize_link_value_uses_the_mappings_own_get(safety):
    class Links(dict):
        def get(self, key, default=None):
            return " CLOGLOG"

    assert safety._normalize_link_value(Links()) == "cloglog"


@pytest.mark.parametrize("value, expected", [
    (" Yes ", True), ("T", True), ("1", True), ("on", True), ("y", True), ("TRUE", True),
    ("2", False), ("enabled", False), ("", False), ("no", False), ("off", False),
    (True, True), (False, False), (None, False), (1, True), (0, False), ([], False), ([0], True),
    (np.bool_(True), True), (Text(" yes"), True),
])
def test_is_truthy(safety, value, expected):
    assert safety._is_truthy(value) is expected


def test_is_truthy_errors_pass_through(safety):
    with pytest.raises(ValueError, match="truth value of an array"):
        safety._is_truthy(np.array([1, 2]))

    class Odd(str):
        def strip(self):
            raise KeyError("strip")

    with pytest.raises(KeyError):
        safety._is_truthy(Odd("yes"))
