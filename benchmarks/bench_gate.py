"""Timing of the whole gate, capture_user_call, on large requests.

Three requests, each with its values given as numpy arrays and as pandas
Series:

- poisson: integer counts as the response, exposure `E`, `offset`, `weights`;
- binomial: an integer response and integer `Ntrials`;
- gaussian: a float response and `scale`.

Each is compared with the time of one np.isfinite(np.asarray(x,
dtype=np.float64)).all() pass over each of its arrays in the same run (the
conversion included, so integer data are read too).  The script prints the
best time of the gate, of the passes together, and the ratio gate / passes
(the target is at most 2).

    python benchmarks/bench_gate.py [--sizes 1000000 10000000] [--repeat 5]
"""

import numpy as np

from corvel import _safety
from _timing import best, size_args

try:
    import pandas as pd
except ImportError:  # the Series cases are skipped
    pd = None


def finite_passes(arrays):
    for x in arrays:
        np.isfinite(np.asarray(x, dtype=np.float64)).all()


def requests(n, wrap):
    """(label, kwargs, arrays the gate reads) for the three requests."""
    rng = np.random.default_rng(0)
    counts = wrap(rng.poisson(3.0, size=n))
    exposure = wrap(rng.uniform(0.5, 2.0, size=n))
    offset = wrap(rng.normal(size=n))
    weights = wrap(rng.uniform(0.5, 2.0, size=n))
    trials = wrap(rng.integers(5, 20, size=n))
    successes = wrap(rng.integers(0, 5, size=n))
    y = wrap(rng.normal(size=n))
    scale = wrap(rng.uniform(0.5, 2.0, size=n))
    return [
        ("poisson, E, offset, weights",
         {"family": "poisson", "data": {"y": counts}, "model": {"response": "y"},
          "E": exposure, "offset": offset, "weights": weights},
         [counts, exposure, offset, weights]),
        ("binomial, integer Ntrials",
         {"family": "binomial", "data": {"y": successes}, "model": {"response": "y"}, "Ntrials": trials},
         [successes, trials]),
        ("gaussian, scale",
         {"family": "gaussian", "data": {"y": y}, "model": {"response": "y"}, "scale": scale},
         [y, scale]),
    ]


def main():
    args = size_args(__doc__)
    kinds = [("numpy", lambda a: a)]
    if pd is not None:
        kinds.append(("pandas", pd.Series))
    print(f"{'request':32s} {'values':7s} {'n':>9s} {'gate s':>9s} {'passes s':>9s} {'ratio':>6s}")
    for n in args.sizes:
        for kind, wrap in kinds:
            for label, kwargs, arrays in requests(n, wrap):
                _safety.capture_user_call((), kwargs)  # accepted, and warm
                g = best(lambda: _safety.capture_user_call((), kwargs), args.repeat)
                p = best(lambda: finite_passes(arrays), args.repeat)
                print(f"{label:32s} {kind:7s} {n:9d} {g:9.5f} {p:9.5f} {g / p:6.2f}")


if __name__ == "__main__":
    main()
