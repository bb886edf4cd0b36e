"""Timing of the exposure and trials checks against plain numpy.

Each case runs the gate's check on an accepted request and two plain numpy
renderings of the same rules: "literal" follows the documented steps (a list
of floats, then a float64 array of it), "lean" converts with numpy and makes
no list.  It prints the best time of each and the ratios numpy time / gate
time (above 1 means the gate is faster).

    python benchmarks/bench_family_block.py [--sizes 1000000 10000000] [--repeat 5]
"""

import numpy as np

from corvel import _safety
from _timing import best, size_args


def literal_floats(values):
    arr = np.asarray(values)
    return [] if arr.size == 0 else arr.astype(float).reshape(-1).tolist()


def lean_floats(values):
    arr = np.asarray(values)
    return arr.astype(float).reshape(-1)


def observation_count(kwargs, floats):
    # The request's data holds one column; its element count is the answer.
    (column,) = kwargs["data"].values()
    return len(floats(column))


def numpy_exposure(kwargs, floats):
    values = floats(kwargs["E"])
    if len(values) == 0:
        raise ValueError("empty")
    arr = np.asarray(values, dtype=float)
    bad = arr[~(arr > 0)]
    if bad.size:
        raise ValueError(bad[:5].tolist())
    if observation_count(kwargs, floats) != len(values):
        raise ValueError("length")


def numpy_trials(kwargs, floats):
    values = floats(kwargs["Ntrials"])
    if len(values) == 0:
        raise ValueError("empty")
    arr = np.asarray(values, dtype=float)
    if (arr <= 0).any():
        raise ValueError("positive")
    if (arr != np.floor(arr)).any():
        raise ValueError("integer")
    if observation_count(kwargs, floats) != len(values):
        raise ValueError("length")


def numpy_binary_response(kwargs):
    arr = np.asarray(kwargs["model"]["response"], dtype=float).reshape(-1)
    values = set(np.unique(arr[np.isfinite(arr)]).tolist())
    if not values <= {0.0, 1.0}:
        raise ValueError("not binary")


def cases(n):
    rng = np.random.default_rng(0)
    exposure = {"E": rng.gamma(2.0, size=n) + 0.1, "data": {"y": rng.poisson(3.0, size=n).astype(float)}}
    trials = {"Ntrials": rng.integers(1, 50, size=n), "data": {"y": np.zeros(n)}}
    fortran_trials = {"Ntrials": np.asfortranarray(rng.integers(1, 50, size=(n // 2, 2)).astype(float)),
                      "data": {"y": np.zeros(n)}}
    binary = {"model": {"response": rng.integers(0, 2, size=n)}}
    return [
        (f"poisson E, float64, n={n}",
         lambda: _safety.enforce_poisson_exposure(exposure, families=("poisson",)),
         lambda: numpy_exposure(exposure, literal_floats),
         lambda: numpy_exposure(exposure, lean_floats)),
        (f"Ntrials, int64, n={n}",
         lambda: _safety.enforce_binomial_trials(trials, families=("binomial",)),
         lambda: numpy_trials(trials, literal_floats),
         lambda: numpy_trials(trials, lean_floats)),
        (f"Ntrials, Fortran-ordered float64, n={n}",
         lambda: _safety.enforce_binomial_trials(fortran_trials, families=("binomial",)),
         lambda: numpy_trials(fortran_trials, literal_floats),
         lambda: numpy_trials(fortran_trials, lean_floats)),
        (f"0/1 response without Ntrials, int64, n={n}",
         lambda: _safety.enforce_binomial_trials(binary, families=("binomial",)),
         lambda: numpy_binary_response(binary),
         lambda: numpy_binary_response(binary)),
    ]


def main():
    args = size_args(__doc__)
    print(f"{'case':50s} {'gate s':>9s} {'literal s':>10s} {'lean s':>9s} {'literal/gate':>13s} {'lean/gate':>10s}")
    for n in args.sizes:
        for label, gate, literal, lean in cases(n):
            assert gate() is literal() is lean() is None, label
            g, a, b = (best(f, args.repeat) for f in (gate, literal, lean))
            print(f"{label:50s} {g:9.5f} {a:10.5f} {b:9.5f} {a / g:13.1f} {b / g:10.1f}")


if __name__ == "__main__":
    main()
