"""capture_user_call through the response checks, end to end."""
import pytest

from corvel.surv import vesk_surv

NAN = float("nan")
INF = float("inf")


@pytest.mark.parametrize("kwargs", [
    {"family": "gamma", "model": {"response": [1.0, NAN, 2.5]}, "offset": [0.0, -1.0, 2.0], "weights": [1, 2, 3]},
    {"family": ["gaussian", "t"], "model": {"response": "y"}, "data": {"y": [-3.0, NAN, 1e300]}},
    {"family": "poisson", "formula": {"response": ("y", [0, 3, 7])}},
    {"family": "binomial", "model": {"response": [0, 2, NAN]}, "Ntrials": [2, 2, 1]},
    {"family": "beta", "model": {"response": [0.0, 1.0]}, "control": {"family": {"beta.censor.value": 0.1}}},
    {"family": "weibullsurv", "model": {"response": vesk_surv(time=[1.0, 2.0], event=[1, 0])}},
    {"family": "exponential"},
], ids=["gamma", "gaussian and t", "poisson", "binomial", "censored beta", "survival", "no response"])
def test_accepted_requests_return_the_snapshot(safety, kwargs):
    snapshot = safety.capture_user_call((), kwargs)
    assert snapshot["__families__"] and {k: snapshot[k] for k in kwargs} == kwargs


@pytest.mark.parametrize("kwargs, last, message", [
    ({"family": "gamma", "model": {"response": [1.0, -1.0]}, "offset": [NAN]},
     "enforce_gamma_support", "gamma likelihood requires strictly positive response values; found invalid entries "
                              "(showing up to 5): [-1.]"),
    ({"family": "beta", "model": {"response": [0.0, 0.5]}},
     "enforce_beta_support", "beta likelihood requires response values in (0,1) when censoring disabled; found "
                             "invalid values (showing up to 5): [0.]"),
    ({"family": "lognormalsurv", "model": {"response": [1.0]}},
     "enforce_survival_response", "survival likelihoods require the response to be an vesk_surv(...) object."),
    ({"family": "poisson", "model": {"response": [1, 2.5]}},
     "enforce_poisson_support", "poisson likelihood requires non-negative integer response values; found invalid "
                                "entries (showing up to 5): [2.5]"),
    ({"family": "betabinomial", "model": {"response": [1, 4]}, "Ntrials": [3, 3]},
     "enforce_binomial_support", "binomial likelihood requires non-negative integer response values not exceeding "
                                 "Ntrials; found invalid entries (showing up to 5): [4.0]"),
    ({"family": ["gaussian", "sn"], "model": {"response": [INF]}},
     "enforce_gaussian_support", "gaussian likelihood requires finite response values (no Inf); found invalid "
                                 "entries (showing up to 5): [inf]"),
    ({"family": "Logistic", "model": {"response": [1.0]}, "offset": [INF], "weights": [0.0]},
     "enforce_offset_values", "'offset' must contain finite values (no NaN/Inf); found invalid entries (showing up "
                              "to 5): [inf]"),
    ({"family": "t", "weights": [1.0, -0.5]},
     "enforce_weights_values", "'weights' must be strictly positive (> 0) and finite; found invalid entries "
                               "(showing up to 5): [-0.5]"),
], ids=["gamma first", "beta", "survival", "poisson", "binomial bound", "gaussian before sn", "offset before weights",
        "weights"])
def test_first_refusal_of_the_response_checks_ends_the_request(safety, road, kwargs, last, message):
    with pytest.raises(safety.SafetyError) as info:
        safety.capture_user_call((), kwargs)
    assert str(info.value) == "corvel safety check: " + message
    assert road.names[-1] == last
