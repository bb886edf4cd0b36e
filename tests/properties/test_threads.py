"""The gate, the decoder and the scaling called from 8 threads at once give
the results of single-threaded calls: the modules keep no hidden state that
two callers could share."""

import faulthandler
import threading

import numpy as np
import pytest
import scipy.sparse as sp

import corvel._safety as safety
import corvel.binary as binary
import corvel.gmrfnorm as gmrfnorm

THREADS = 8
ROUNDS = 8
N_OBS = 2000


def _request(bad_weight=False):
    rng = np.random.default_rng(7)
    weights = rng.uniform(0.5, 2.0, size=N_OBS)
    if bad_weight:
        weights[[3, 50]] = -1.0
    return {
        "family": ["gaussian", " Poisson"],
        "data": {"y": rng.normal(size=N_OBS), "x": rng.normal(size=N_OBS), "idx": np.arange(N_OBS)},
        "model": {"response": ("y", np.abs(np.round(rng.normal(size=N_OBS) * 3))),
                  "random": [{"model": "iid", "id": "idx",
                              "hyper": {"prec": {"prior": "loggamma", "param": [1, 0.01]}}},
                             {"model": "rw1", "id": "t", "constr": True}]},
        "control": {"family": {"hyper": [{"prior": "loggamma", "param": [1.0, 0.5]}]},
                    "vesk": {"strategy": "simplified_laplace", "int.strategy": "ccd"},
                    "predictor": {"compute": True}},
        "offset": rng.normal(size=N_OBS), "weights": weights, "E": np.ones(N_OBS),
        "quantiles": (0.025, 0.5, 0.975), "safe": True,
    }


def gate():
    snapshot = safety.capture_user_call((1, "a"), _request())
    accepted = (sorted(snapshot), snapshot["__args__"], snapshot["__families__"],
                repr(snapshot["model"]["random"]), repr(snapshot["control"]["family"]["hyper"]))
    try:
        safety.capture_user_call((), _request(bad_weight=True))
        refused = None
    except safety.SafetyError as exc:
        refused = str(exc)
    return accepted, refused


def _stream():
    rng = np.random.default_rng(3)
    parts = []
    for idx in range(300):
        count = int(rng.integers(0, 400))
        parts += [[float(idx), float(count)], rng.normal(size=2 * count)]
    parts.append([300.0, 50.0, 1.0, 2.0])  # a truncated last block
    return np.concatenate(parts)


STREAM = _stream()


def decoder():
    return binary.vesk_interpret_vector(STREAM)


def _lattice(side):
    path = 2 * np.eye(side) - np.eye(side, k=1) - np.eye(side, k=-1)
    path[0, 0] = path[-1, -1] = 1.0
    return np.kron(path, np.eye(side)) + np.kron(np.eye(side), path)


LATTICE = _lattice(14)
CONSTR = {"A": np.ones((1, LATTICE.shape[0]))}


def scaling():
    dense = gmrfnorm.gmrfnorm_internal(LATTICE, CONSTR)
    sparse = gmrfnorm.gmrfnorm(sp.csr_matrix(LATTICE[:100, :100]))
    return dense["Q"], dense["var"], sparse


WORK = {"gate": gate, "decoder": decoder, "scaling": scaling}


def _same(a, b):
    if isinstance(a, np.ndarray):
        np.testing.assert_array_equal(a, b)
    elif isinstance(a, tuple):
        assert len(a) == len(b)
        for x, y in zip(a, b):
            _same(x, y)
    else:
        assert a == b


def test_concurrent_calls_match_single_threaded():
    expected = {name: fn() for name, fn in WORK.items()}
    assert expected["gate"][1] is not None  # the refused request is refused
    barrier = threading.Barrier(THREADS)
    outcomes = [[] for _ in range(THREADS)]

    def worker(k):
        order = list(WORK)[k % 3:] + list(WORK)[:k % 3]
        barrier.wait()
        for _ in range(ROUNDS):
            for name in order:
                try:
                    outcomes[k].append((name, WORK[name]()))
                except BaseException as exc:  # reported below, in the main thread
                    outcomes[k].append((name, exc))

    faulthandler.dump_traceback_later(300, exit=True)
    try:
        threads = [threading.Thread(target=worker, args=(k,)) for k in range(THREADS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        faulthandler.cancel_dump_traceback_later()
    for k in range(THREADS):
        assert len(outcomes[k]) == ROUNDS * len(WORK)
        for name, got in outcomes[k]:
            if isinstance(got, BaseException):
                pytest.fail("thread %d, %s raised %r" % (k, name, got))
            _same(got, expected[name])
