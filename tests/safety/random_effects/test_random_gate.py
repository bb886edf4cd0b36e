"""The random-effect check on the gate's road, through capture_user_call."""
import numpy as np
import pytest


def test_request_rewrites_the_callers_random(safety, spde_model):
    iid = {"model": "iid", "hyper": {"precision": {"prior": "loggamma", "param": [1, 5e-5]}}}
    spde = {"model": spde_model, "id": "field", "A.local": np.eye(3)}
    model = {"response": [0.5, 1.5, 2.5], "random": {"region": iid, "s": spde}}
    kwargs = {"family": "gaussian", "model": model}
    snapshot = safety.capture_user_call((), kwargs)
    assert snapshot["model"] is model
    assert model["random"] == [
        {"model": "iid", "hyper": [{"prior": "loggamma", "param": [1, 5e-5]}], "id": "region"},
        {**spde, "__spde_object__": True},
    ]
    assert iid == {"model": "iid", "hyper": {"precision": {"prior": "loggamma", "param": [1, 5e-5]}}}


def test_refusal_ends_the_request_before_later_checks(safety, road):
    model = {"response": [1.0], "random": [{"model": "rw1", "id": "t", "hyper": {"rho": {}}}]}
    with pytest.raises(safety.SafetyError, match=r"^corvel safety check: rw1 model 'hyper' has unknown key 'rho'\."):
        safety.capture_user_call((), {"family": "gaussian", "model": model})
    assert road.names[-1] == "enforce_random_structure"
    assert model["random"] == [{"model": "rw1", "id": "t", "hyper": {"rho": {}}}]


def test_a_rebound_check_is_the_one_called(safety, monkeypatch):
    seen = []
    monkeypatch.setattr(safety, "enforce_random_structure", lambda kwargs: seen.append(kwargs))
    snapshot = safety.capture_user_call((), {"family": "poisson", "model": {"random": "not checked"}})
    assert seen == [snapshot]
