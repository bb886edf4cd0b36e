"""Timing of the gate's numeric reading against plain numpy.

Each case runs the gate function and two plain numpy renderings of the same
rule on the same data: "literal" follows the documented steps (a list of
floats whose length is taken), "lean" converts with numpy but makes no list.
It prints the best time of each and the ratios numpy time / gate time (above
1 means the gate is faster).

    python benchmarks/bench_safety.py [--sizes 1000000 10000000] [--repeat 5]
"""

import numpy as np

from corvel import _safety
from _timing import best, size_args


def numpy_as_float_list(values):
    arr = np.asarray(values)
    if arr.size == 0:
        return []
    return arr.astype(float).reshape(-1).tolist()


def numpy_float_count(values):
    arr = np.asarray(values)
    return 0 if arr.size == 0 else arr.astype(float).size


def numpy_coerce_length(value, count=lambda v: len(numpy_as_float_list(v))):
    if value is None:
        return None
    try:
        return count(value)
    except Exception:
        pass
    arr = np.asarray(value)
    return int(arr.shape[0]) if arr.ndim >= 1 else len(value)


def numpy_observation_count(kwargs, count=lambda v: len(numpy_as_float_list(v))):
    data = kwargs.get("data")
    if isinstance(data, dict):
        for value in data.values():
            length = numpy_coerce_length(value, count)
            if length is not None:
                return length
    return numpy_coerce_length(data, count)


def cases(n):
    rng = np.random.default_rng(0)
    y = rng.gamma(2.0, size=n)
    counts = rng.poisson(3.0, size=n)
    pairs = y.reshape(-1, 2)
    fortran = np.asfortranarray(pairs)
    return [
        (f"observation count, float64 column, n={n}",
         lambda: _safety._infer_observation_count({"data": {"y": y}}),
         lambda: numpy_observation_count({"data": {"y": y}}),
         lambda: numpy_observation_count({"data": {"y": y}}, numpy_float_count)),
        (f"observation count, int64 column, n={n}",
         lambda: _safety._infer_observation_count({"data": {"y": counts}}),
         lambda: numpy_observation_count({"data": {"y": counts}}),
         lambda: numpy_observation_count({"data": {"y": counts}}, numpy_float_count)),
        (f"observation count, (n/2, 2) response, n={n}",
         lambda: _safety._infer_observation_count({"model": {"response": ("y", pairs)}}),
         lambda: numpy_coerce_length(pairs),
         lambda: numpy_coerce_length(pairs, numpy_float_count)),
        (f"_as_float_list, Fortran-ordered, n={n}",
         lambda: _safety._as_float_list("E", fortran),
         lambda: numpy_as_float_list(fortran),
         lambda: numpy_as_float_list(fortran)),
    ]


def main():
    args = size_args(__doc__)
    print(f"{'case':50s} {'gate s':>9s} {'literal s':>10s} {'lean s':>9s} {'literal/gate':>13s} {'lean/gate':>10s}")
    for n in args.sizes:
        for label, gate, literal, lean in cases(n):
            assert gate() == literal() == lean(), label
            g, a, b = (best(f, args.repeat) for f in (gate, literal, lean))
            print(f"{label:50s} {g:9.5f} {a:10.5f} {b:9.5f} {a / g:13.1f} {b / g:10.1f}")


if __name__ == "__main__":
    main()
