"""Beta response check: the open or closed unit interval by censoring state."""
import numpy as np
import pytest

NAN = float("nan")
INF = float("inf")

UNREADABLE = "corvel safety check: could not interpret response values for beta likelihood."


def message(closed, shown):
    interval, state = ("[0,1]", "enabled") if closed else ("(0,1)", "disabled")
    return (f"corvel safety check: beta likelihood requires response values in {interval} when censoring {state}; "
            f"found invalid values (showing up to 5): {shown}")


def shown(values, path):
    return str(np.array(values, dtype=float)) if path == "array" else str([float(v) for v in values])


CENSORED = {"control": {"family": {"beta.censor.value": 0.1}}}


@pytest.mark.parametrize("extra, closed", [
    ({}, False),
    ({"control": None}, False),
    ({"control": {}}, False),
    ({"control": "text"}, False),
    ({"control": {"family": ["beta.censor.value"]}}, False),
    ({"control": {"family": {"beta.censor.value": None}}}, False),
    (CENSORED, True),
    ({"control": {"family": {"beta.censor.value": 0}}}, True),
    ({"control": {"family": {"beta.censor.value": NAN}}}, True),
    ({"control": {"family": {"beta.censor.value": "any"}}}, True),
], ids=["no control", "None", "empty", "not a dict", "family not a dict", "censor None", "censor 0.1", "censor 0",
        "censor NaN", "censor text"])
def test_interval_by_censoring_state(safety, refusal, snapshot, path, extra, closed):
    kwargs = snapshot([0.0, 0.5, 1.0, NAN, 1.5, -0.5], **extra)
    err = refusal(safety.enforce_beta_support, kwargs, families=("beta",))
    bad = [1.5, -0.5] if closed else [0.0, 1.0, 1.5, -0.5]
    assert str(err) == message(closed, shown(bad, path))
    assert err.__cause__ is None
    assert safety.enforce_beta_support(snapshot([0.2, 0.5, 0.8, NAN], **extra), families=("beta",)) is None


def test_negative_zero_and_infinities(safety, refusal, snapshot, path):
    assert safety.enforce_beta_support(snapshot([-0.0, 1.0], **CENSORED), families=("beta",)) is None
    err = refusal(safety.enforce_beta_support, snapshot([-0.0]), families=("beta",))
    assert str(err) == message(False, shown([-0.0], path))
    for extra, closed in (({}, False), (CENSORED, True)):
        err = refusal(safety.enforce_beta_support, snapshot([0.5, INF, -INF], **extra), families=("beta",))
        assert str(err) == message(closed, shown([INF, -INF], path))


def test_first_five_in_response_order(safety, refusal, snapshot, path):
    err = refusal(safety.enforce_beta_support, snapshot([2, 0.5, 3, 4, 5, 6, 7, 8]), families=("beta",))
    assert str(err) == message(False, shown([2, 3, 4, 5, 6], path))


@pytest.mark.parametrize("response", [[], [NAN, NAN]], ids=["empty", "all NaN"])
def test_nothing_to_test(safety, snapshot, path, response):
    assert safety.enforce_beta_support(snapshot(response), families=("beta",)) is None


def test_not_triggered_reads_nothing(safety, snapshot):
    class Exploding(dict):
        def get(self, key, default=None):
            raise AssertionError("read")

    kwargs = {"model": Exploding(response=[5.0]), "control": Exploding()}
    for families in ((), ("betabinomial",), ("Beta",)):
        assert safety.enforce_beta_support(kwargs, families=families) is None
    assert safety.enforce_beta_support({"family": "gaussian", **kwargs}) is None


def test_control_levels_answer_with_their_own_get(safety, refusal, snapshot):
    class Censoring(dict):
        def get(self, key, default=None):
            return 0.2 if key == "beta.censor.value" else super().get(key, default)

    kwargs = snapshot([1.0], control={"family": Censoring()}, family="beta")
    assert safety.enforce_beta_support(kwargs) is None


def test_no_response(safety, path):
    assert safety.enforce_beta_support({"model": {}, **CENSORED}, families=("beta",)) is None


def test_text_is_refused_on_both_paths(safety, refusal, snapshot, path):
    err = refusal(safety.enforce_beta_support, snapshot([0.5, "x"]), families=("beta",))
    assert str(err) == UNREADABLE
    assert type(err.__cause__) is ValueError


def test_none_is_missing_with_numpy_only(safety, refusal, snapshot, path):
    kwargs = snapshot([0.5, None])
    if path == "array":
        assert safety.enforce_beta_support(kwargs, families=("beta",)) is None
    else:
        err = refusal(safety.enforce_beta_support, kwargs, families=("beta",))
        assert str(err) == UNREADABLE and type(err.__cause__) is TypeError


def test_single_number(safety, refusal, snapshot, path):
    if path == "array":
        assert safety.enforce_beta_support(snapshot(0.5), families=("beta",)) is None
        assert str(refusal(safety.enforce_beta_support, snapshot(2), families=("beta",))) == message(False, "[2.]")
    else:
        err = refusal(safety.enforce_beta_support, snapshot(0.5), families=("beta",))
        assert str(err) == UNREADABLE and type(err.__cause__) is TypeError


def test_numpy_conversion_failure_is_refused_not_retried(safety, refusal, snapshot):
    class Float:
        def __float__(self):
            return 0.5

    # numpy cannot convert a ragged nesting; the plain path would convert the
    # objects, but the beta check does not try it.
    err = refusal(safety.enforce_beta_support, snapshot([[Float()], [Float(), Float()]]), families=("beta",))
    assert str(err) == UNREADABLE and isinstance(err.__cause__, ValueError)


def test_whole_response_with_other_families(safety, refusal, snapshot):
    err = refusal(safety.enforce_beta_support, snapshot([0.5, 3.0]), families=("gaussian", "beta"))
    assert str(err) == message(False, "[3.]")


@pytest.mark.parametrize("formatter", [
    lambda x: "{%g}" % x,
    lambda x: "{0}",
    lambda x: "{",
], ids=["braces around", "placeholder", "lone brace"])
@pytest.mark.parametrize("closed", [False, True], ids=["open", "closed"])
def test_values_printed_with_braces_are_shown_as_printed(safety, refusal, snapshot, formatter, closed):
    # The interval and the censoring state are filled in before the values
    # are appended, so braces in the printed values stay as they are.
    extra = CENSORED if closed else {}
    with np.printoptions(formatter={"float_kind": formatter}):
        err = refusal(safety.enforce_beta_support, snapshot([0.5, 1.5], **extra), families=("beta",))
        assert str(err) == message(closed, str(np.array([1.5])))
    assert "{" in str(err)
