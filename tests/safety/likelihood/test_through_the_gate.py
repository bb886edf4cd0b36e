"""The likelihood and control checks on the gate's road, through capture_user_call."""
import pytest

from corvel.surv import vesk_surv


def test_an_accepted_request(safety):
    entry = {"prior": " LogGamma ", "param": [1, 0.01]}
    control = {
        "family": {"hyper": entry},
        "predictor": {"compute": True, "control.link": {"model": "quantile", "quantile": "0.5"}},
        "vesk": {"strategy": "Simplified_Laplace", "int_strategy": "CCD",
                 "control_vb": {"strategy": "mean", "hessian_strategy": "full"}},
        "compute": {"dic": True, "cpo": 0, "waic": 1},
    }
    kwargs = {"family": " Gamma ", "control": control, "scale": [0, 1.5]}
    snapshot = safety.capture_user_call((), kwargs)
    assert snapshot["__families__"] == ("gamma",) and snapshot["control"] is control
    # The gamma hyperparameter check wrote the normalised block into the caller's dictionary.
    assert control["family"]["hyper"] == [entry] and control["family"]["hyper"][0] is not entry


@pytest.mark.parametrize("kwargs, message", [
    ({"family": "gaussian", "control": {"family": {"hyper": [{"prior": "gamma"}]}, "compute": {"dic": 2}}},
     "corvel safety check: unsupported prior 'gamma' for gaussian; allowed: loggamma, pc.prec."),
    ({"family": ["gamma", "t"], "control": {"family": {"hyper": [{"prior": "loggamma"}]}}},
     "corvel safety check: degrees-of-freedom parameter for student-t supports only 'pc.dof' prior."),
    ({"family": "loglogisticsurv", "control": {"family": {"hyper": {"alpha": {"prior": "pc.sn"}}}}},
     "corvel safety check: loglogistic hyperparameters currently support only 'loggamma' or 'pc.prec' prior."),
    ({"family": "beta", "control": {"family": {"hyper": {}}}},
     "corvel safety check: provide hyperparameters as a list or map by known keys for this likelihood."),
    ({"family": "poisson", "scale": [1], "control": {"bad": 1}},
     "corvel safety check: 'scale' is only permitted for gaussian, nbinomial, xbinomial, gamma, beta, logistic, or t "
     "likelihoods."),
    ({"family": "gaussian", "control": {"family": {}, "predictor": {"control.link": {"model": "quantile"}}}},
     "corvel safety check: control.link is only allowed for gamma likelihoods."),
    ({"family": "gammasurv", "control": {"vesk": {"int.strategy": "full"}, "compute": {"dic": 2}}},
     "corvel safety check: control['vesk']['int.strategy'] must be one of auto, ccd, eb, grid, user, user.std; "
     "got 'full'."),
    ({"family": "gaussian", "control": {"compute": {"dic": 2}}, "E": [1]},
     "corvel safety check: control['compute']['dic'] must be boolean."),
    ({"family": "gaussian", "E": [1]},
     "corvel safety check: 'E' (exposure) is only permitted for poisson or nbinomial likelihoods."),
], ids=["gaussian block", "t hyper", "loglogistic hyper", "beta hyper", "scale", "control", "vesk", "compute",
        "exposure"])
def test_the_first_refusal_on_the_road(safety, refused, kwargs, message):
    with refused(message):
        safety.capture_user_call((), kwargs)


def test_a_later_refusal_keeps_an_earlier_normalisation(safety, refused):
    control = {"family": {"hyper": {"prec": {"prior": "pc.prec"}}}, "unknown": 1}
    with refused("corvel safety check: unsupported keys in 'control': unknown."):
        safety.capture_user_call((), {"family": "logistic", "control": control})
    assert control["family"]["hyper"] == {"prec": {"prior": "pc.prec"}}
    assert type(control["family"]["hyper"]) is dict


def test_the_control_check_gets_the_family_tuple(safety, refused):
    control = {"predictor": {"control.link": {"model": "neglog"}}}
    survival = {"response": vesk_surv(time=[1.0, 2.0], event=[1, 0])}
    safety.capture_user_call((), {"family": ["gammasurv"], "control": control, "model": survival})
    with refused("corvel safety check: only 'quantile' control.link model is allowed for gamma."):
        safety.capture_user_call((), {"family": ["gamma"], "control": control})
