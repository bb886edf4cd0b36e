"""capture_user_call end to end on realistic requests and on one refused variant of each.

Every request runs through the module's own checks, in their order.  The
caller's arguments reach the snapshot as they are; only the hyperparameter
blocks of control['family'] and the random-effect terms of the model
description are rewritten into their normalised forms, the former as soon as
their check has run, the latter only when the random-effect check passes.
"""
import copy

import numpy as np
import pandas as pd
import pytest

from corvel.surv import vesk_surv

PREFIX = "corvel safety check: "


def poisson():
    counts = np.array([0, 3, 1, 4, 2, 0])
    return {"family": "poisson", "data": pd.DataFrame({"y": counts, "x": np.linspace(0, 1, 6)}),
            "model": {"response": "y"}, "E": np.full(6, 2.5), "offset": pd.Series(np.log(np.arange(1.0, 7.0))),
            "weights": [1.0, 0.5, 2.0, 1.0, 1.0, 3.0]}


def binomial():
    return {"family": "Binomial ", "data": {"y": np.array([0, 3, 5, 2]), "x": [0.1, 0.2, 0.3, 0.4]},
            "model": {"response": "y"}, "Ntrials": np.array([5, 5, 5, 8])}


def gaussian():
    return {"family": ["gaussian"], "model": {"response": np.array([0.3, -1.2, 2.5, np.nan])},
            "scale": np.array([1.0, 2.0, 0.5, 1.0]), "quantiles": [0.025, 0.5, 0.975]}


def survival():
    return {"family": "weibullsurv", "model": {"response": vesk_surv(time=[1.5, 0.0, 4.2], event=[1, 0, 1])},
            "control": {"family": {"variant": 1, "link": "log"}}}


def random_effects():
    random = {
        "region": {"model": "iid", "hyper": {"prec": {"prior": "pc.prec", "param": [1, 0.01]}}},
        "time": {"model": "ar1", "hyper": {"rho": {"prior": "normal", "param": [0, 0.15]},
                                            "prec": {"prior": "loggamma", "param": [1, 5e-5]}}},
        "month": {"model": "seasonal", "season.length": 12.0},
        "lag": {"model": "ar", "order": 2},
        "age": {"model": "rw2", "hyper": {"prec": {"prior": "pc.prec", "param": [1, 0.01]}}},
    }
    return {"family": "gaussian", "data": {"y": [1.0, 2.0, 0.5]}, "model": {"response": "y", "random": random}}


def control():
    return {"family": "gamma", "model": {"response": [1.5, 0.2, 3.0]},
            "control": {"family": {"hyper": {"prior": "pc.prec", "param": [1, 0.01]},
                                   "control.link": {"model": "quantile", "quantile": 0.5}},
                        "predictor": {"compute": True, "link": 1},
                        "compute": {"dic": True, "waic": 1, "cpo": False, "config": 0},
                        "vesk": {"strategy": "Simplified_Laplace", "int.strategy": "ccd"}}}


NORMALISED_RANDOM = [
    {"model": "iid", "hyper": [{"prior": "pc.prec", "param": [1, 0.01]}], "id": "region"},
    {"model": "ar1", "hyper": [{"prior": "loggamma", "param": [1, 5e-5]}, {"prior": "normal", "param": [0, 0.15]}],
     "id": "time"},
    {"model": "seasonal", "season.length": 12.0, "id": "month"},
    {"model": "ar", "order": 2, "id": "lag"},
    {"model": "rw2", "hyper": [{"prior": "pc.prec", "param": [1, 0.01]}], "id": "age"},
]


def set_item(*path):
    """A change of the request: the value at `path` replaced."""
    *keys, last = path[:-1]
    value = path[-1]

    def change(kwargs):
        target = kwargs
        for key in keys:
            target = target[key]
        target[last] = value

    return change


REQUESTS = {
    "poisson with E, offset and weights": (
        poisson, ("poisson",),
        set_item("weights", [1.0, 0.5, 0.0, 1.0, 1.0, 3.0]),
        "'weights' must be strictly positive (> 0) and finite; found invalid entries (showing up to 5): [0.0]"),
    "binomial with Ntrials": (
        binomial, ("binomial",),
        set_item("Ntrials", np.array([5, 5, 4, 8])),
        "binomial likelihood requires non-negative integer response values not exceeding Ntrials; found invalid "
        "entries (showing up to 5): [5.0]"),
    "gaussian with scale": (
        gaussian, ("gaussian",),
        set_item("scale", np.array([1.0, np.inf, 0.5, 1.0])),
        "all entries in 'scale' must be strictly positive for gaussian/logistic/t/nbinomial; found invalid "
        "values [inf]."),
    "survival response": (
        survival, ("weibullsurv",),
        set_item("model", "response", vesk_surv(time=[1.5, -2.0, 4.2], event=[1, 0, 1])),
        "survival 'time' values must be non-negative and finite; found invalid entries (showing up to 5): [-2.0]"),
    "random effects with hyperparameter blocks": (
        random_effects, ("gaussian",),
        set_item("model", "random", "lag", "order", 2.5),
        "ar 'order' must be a positive integer (1-10)."),
    "control with family, predictor, compute and link blocks": (
        control, ("gamma",),
        set_item("control", "compute", "dic", 2),
        "control['compute']['dic'] must be boolean."),
}


def expected_after(name, before, accepted):
    """The request as the caller finds it afterwards, from a copy made before."""
    after = copy.deepcopy(before)
    if name == "random effects with hyperparameter blocks" and accepted:
        after["model"]["random"] = NORMALISED_RANDOM
    if name == "control with family, predictor, compute and link blocks":
        # The gamma hyperparameter check has run before any later refusal.
        after["control"]["family"]["hyper"] = [{"prior": "pc.prec", "param": [1, 0.01]}]
    return after


def same(a, b):
    """Equality that compares arrays, series and frames by their values."""
    if isinstance(a, (np.ndarray, pd.Series, pd.DataFrame)):
        return type(a) is type(b) and np.array_equal(np.asarray(a), np.asarray(b), equal_nan=True)
    if isinstance(a, dict):
        return isinstance(b, dict) and list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


@pytest.mark.parametrize("name", list(REQUESTS))
def test_accepted_request(safety, name):
    build, families, _, _ = REQUESTS[name]
    kwargs = build()
    top_level = dict(kwargs)
    before = copy.deepcopy(kwargs)
    snapshot = safety.capture_user_call(("formula",), kwargs)
    assert snapshot["__args__"] == ("formula",) and snapshot["__families__"] == families
    # The snapshot holds the caller's own objects, and nothing else is added.
    assert set(snapshot) == set(kwargs) | {"__args__", "__families__"}
    assert all(snapshot[key] is value for key, value in top_level.items())
    assert same(kwargs, expected_after(name, before, accepted=True))


@pytest.mark.parametrize("name", list(REQUESTS))
def test_refused_variant(safety, name):
    build, _, change, message = REQUESTS[name]
    kwargs = build()
    change(kwargs)
    before = copy.deepcopy(kwargs)
    with pytest.raises(safety.SafetyError) as info:
        safety.capture_user_call((), kwargs)
    assert str(info.value) == PREFIX + message
    assert same(kwargs, expected_after(name, before, accepted=False))
