"""Survival response check: a record built by vesk_surv(...) with sound times
and event indicators."""
import numpy as np
import pytest

from corvel.surv import VeskSurv, vesk_surv

NAN = float("nan")
INF = float("inf")

SURVIVAL_FAMILIES = ["exponentialsurv", "gammasurv", "lognormalsurv", "weibullsurv", "loglogisticsurv", "mgammasurv",
                     "qloglogisticsurv", "gompertzsurv", "dgompertzsurv", "fmrisurv", "coxph"]
BUILT_VIA = ("corvel safety check: survival likelihoods require the response to be built via "
             "corvel.surv.vesk_surv(...).")
NOT_RECORD = "corvel safety check: survival likelihoods require the response to be an vesk_surv(...) object."


def time_message(name, shown):
    return (f"corvel safety check: survival '{name}' values must be non-negative and finite; found invalid entries "
            f"(showing up to 5): {shown}")


def event_message(shown):
    return ("corvel safety check: survival event indicators must be in {0, 1, 2, 3, 4}; found invalid entries "
            f"(showing up to 5): {shown}")


@pytest.mark.parametrize("family", SURVIVAL_FAMILIES)
def test_every_survival_family_needs_a_response(safety, refusal, family):
    err = refusal(safety.enforce_survival_response, {"model": {}}, families=("gaussian", family))
    assert str(err) == BUILT_VIA and err.__cause__ is None


@pytest.mark.parametrize("families", [(), ("weibull",), ("Coxph",), ("weibullsurv ",)])
def test_other_families_do_not_apply(safety, families):
    assert safety.enforce_survival_response({"model": {"response": [-1.0]}}, families=families) is None


def test_family_of_the_snapshot_is_normalised(safety, refusal):
    err = refusal(safety.enforce_survival_response, {"family": [" CoxPH "], "model": {"response": [1.0]}})
    assert str(err) == NOT_RECORD


@pytest.mark.parametrize("response", [[1.0, 2.0], {"time": [1.0]}, np.array([1.0])], ids=["list", "dict", "array"])
def test_response_must_be_a_survival_record(safety, refusal, response):
    err = refusal(safety.enforce_survival_response, {"model": {"response": response}}, families=("weibullsurv",))
    assert str(err) == NOT_RECORD


@pytest.mark.parametrize("record", [
    vesk_surv(time=[1.0, 0.0, 2.5], event=[1, 0, 1]),
    vesk_surv(time=np.array([[1.0, 2.0], [0.0, 3.0]]), event=[True, False, 2, 4]),
    vesk_surv(lower=[0.0, 1.0], upper=[2.0, 3.0], event=3),
    vesk_surv(time=5, event=1.0),
    vesk_surv(time=["a", "b"]),
    VeskSurv(time=["a"], lower=[-1.0]),
], ids=["plain", "2-d and bools", "interval", "scalars", "texts do not convert", "first unconvertible entry ends"])
def test_records_that_pass(safety, record):
    assert safety.enforce_survival_response({"model": {"response": record}}, families=("coxph",)) is None


@pytest.mark.parametrize("record, expected", [
    (vesk_surv(time=[1.0, -2.0, NAN, INF, 3.0, -1.0, -4.0, -5.0]), time_message("time", "[-2.0, nan, inf, -1.0, -4.0]")),
    (vesk_surv(time=[1.0, 2.0], upper=[2.0, -1.0]), time_message("upper", "[-1.0]")),
    (vesk_surv(lower=[-INF], upper=[-1.0]), time_message("lower", "[-inf]")),
    (vesk_surv(time=[1.0], event=[0, 1, 2, 3, 4, 5, 1.5]), event_message("[5.0, 1.5]")),
    (vesk_surv(time=[1.0], event=[NAN, -1, INF, -0.0]), event_message("[nan, -1.0, inf]")),
    (vesk_surv(time=[1.0], event=[4.0, 4 + 1e-9, 1e300, -1e-300, 3.5]), event_message("[4.000000001, 1e+300, -1e-300, 3.5]")),
    (vesk_surv(time=[-1.0], event=[9]), time_message("time", "[-1.0]")),
    (VeskSurv(time=[1.0], lower=["a"], upper=[-1.0]), None),
], ids=["time", "upper", "lower before upper", "event", "event non-finite", "event near integers", "time before event",
        "lower unconvertible"])
def test_value_refusals(safety, refusal, record, expected):
    kwargs = {"model": {"response": ("y", record)}}
    if expected is None:
        assert safety.enforce_survival_response(kwargs, families=("weibullsurv",)) is None
        return
    err = refusal(safety.enforce_survival_response, kwargs, families=("weibullsurv",))
    assert str(err) == expected and err.__cause__ is None and err.__context__ is None


def test_values_pass_without_numpy(safety, without_numpy):
    record = vesk_surv(time=[-1.0], event=[9])
    assert safety.enforce_survival_response({"model": {"response": record}}, families=("coxph",)) is None
    with pytest.raises(safety.SafetyError, match="built via"):
        safety.enforce_survival_response({}, families=("coxph",))


def test_record_that_is_not_a_dict_passes(safety, monkeypatch):
    class Record:
        time = [-1.0]

    monkeypatch.setattr(safety, "is_vesk_surv", lambda obj: isinstance(obj, Record))
    assert safety.enforce_survival_response({"model": {"response": Record()}}, families=("coxph",)) is None


def test_record_entries_are_read_with_its_own_get(safety, refusal, monkeypatch):
    reads = []

    class Record(dict):
        def get(self, key, default=None):
            reads.append(key)
            return [-1.0] if key == "event" else None

    monkeypatch.setattr(safety, "is_vesk_surv", lambda obj: True)
    err = refusal(safety.enforce_survival_response, {"model": {"response": Record()}}, families=("coxph",))
    assert str(err) == event_message("[-1.0]")
    assert reads == ["time", "lower", "upper", "event"]


def test_failing_get_is_dropped(safety, monkeypatch):
    class Record(dict):
        def get(self, key, default=None):
            raise KeyError(key)

    monkeypatch.setattr(safety, "is_vesk_surv", lambda obj: True)
    assert safety.enforce_survival_response({"model": {"response": Record()}}, families=("coxph",)) is None


def test_survival_predicate_is_looked_up_and_its_errors_escape(safety, refusal, monkeypatch):
    seen = []
    monkeypatch.setattr(safety, "is_vesk_surv", lambda obj: seen.append(obj) or [])
    err = refusal(safety.enforce_survival_response, {"model": {"response": "y"}, "data": {"y": 7}},
                  families=("coxph",))
    assert str(err) == NOT_RECORD and seen == [7]

    def broken(obj):
        raise LookupError("predicate")

    monkeypatch.setattr(safety, "is_vesk_surv", broken)
    with pytest.raises(LookupError, match="predicate"):
        safety.enforce_survival_response({"model": {"response": [1]}}, families=("coxph",))


def test_interrupt_while_converting_propagates(safety, monkeypatch):
    class Interrupting:
        def __float__(self):
            raise KeyboardInterrupt

    record = vesk_surv(time=np.array([Interrupting()], dtype=object))
    with pytest.raises(KeyboardInterrupt):
        safety.enforce_survival_response({"model": {"response": record}}, families=("coxph",))


def test_response_lookup_is_looked_up(safety, refusal, monkeypatch):
    monkeypatch.setattr(safety, "_get_response_object", lambda kwargs: vesk_surv(time=[-3.0]))
    err = refusal(safety.enforce_survival_response, {}, families=("coxph",))
    assert str(err) == time_message("time", "[-3.0]")
