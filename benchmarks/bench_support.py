"""Timing of the gate's response, offset and weights checks against plain numpy.

Each case runs the gate check and a plain numpy rendering of the same rule
(whole-array masks, the first five offending values formatted the same way)
on the same snapshot, checks that both come to the same verdict, and prints
the best time of each and the ratio numpy time / gate time (above 1 means the
gate is faster).

    python benchmarks/bench_support.py [--sizes 1000000 10000000] [--repeat 5]
"""

import numpy as np

from corvel import _safety
from corvel.surv import vesk_surv
from _timing import best, size_args

SafetyError = _safety.SafetyError


def response(kwargs):
    obj = kwargs["model"]["response"]
    arr = np.asarray(obj)
    return [] if arr.size == 0 else arr.reshape(-1)


def numpy_positive(kwargs, display="gamma", shown=lambda a: f"{a}"):
    arr = np.asarray(response(kwargs), dtype=float).reshape(-1)
    valid_arr = arr[~np.isnan(arr)]
    if valid_arr.size == 0:
        return None
    invalid = valid_arr[np.isinf(valid_arr) | (valid_arr <= 0.0)]
    if invalid.size > 0:
        raise SafetyError(f"corvel safety check: {display} likelihood requires strictly positive response values; "
                          f"found invalid entries (showing up to 5): {shown(invalid[:5])}")
    return None


def numpy_count(kwargs, ntrials=None, display="binomial"):
    arr = np.asarray(response(kwargs), dtype=float).reshape(-1)
    valid_mask = ~np.isnan(arr)
    valid_arr = arr[valid_mask]
    if valid_arr.size == 0:
        return None
    mask = np.isinf(valid_arr) | (valid_arr < 0.0) | (np.abs(valid_arr - np.round(valid_arr)) > 1e-10)
    if ntrials is not None:
        n = np.asarray(ntrials, dtype=float).reshape(-1)
        bound = np.full(valid_arr.size, n[0]) if n.size == 1 else n[valid_mask]
        mask = mask | (valid_arr > bound)
    invalid = valid_arr[mask]
    if invalid.size > 0:
        bound_text = " not exceeding Ntrials" if ntrials is not None else ""
        raise SafetyError(f"corvel safety check: {display} likelihood requires non-negative integer response values"
                          f"{bound_text}; found invalid entries (showing up to 5): {invalid[:5].tolist()}")
    return None


def numpy_beta(kwargs):
    arr = np.asarray(response(kwargs), dtype=float).reshape(-1)
    valid_arr = arr[~np.isnan(arr)]
    if valid_arr.size == 0:
        return None
    mask = np.isinf(valid_arr) | (valid_arr <= 0.0) | (valid_arr >= 1.0)
    invalid = valid_arr[mask]
    if invalid.size > 0:
        raise SafetyError(f"corvel safety check: beta ... {invalid[:5]}")
    return None


def numpy_weights(kwargs):
    arr = np.asarray(kwargs["weights"], dtype=float).reshape(-1)
    invalid = arr[~np.isfinite(arr) | (arr <= 0.0)]
    if invalid.size > 0:
        raise SafetyError(f"... {invalid[:5].tolist()}")
    return None


def numpy_survival(kwargs):
    record = kwargs["model"]["response"]
    for name in ("time", "lower", "upper"):
        vals = record.get(name)
        if vals is None:
            continue
        arr = np.asarray(vals, dtype=float).reshape(-1)
        invalid = arr[~np.isfinite(arr) | (arr < 0.0)]
        if invalid.size > 0:
            raise SafetyError(f"... {invalid[:5].tolist()}")
    events = record.get("event")
    if events is not None:
        arr = np.asarray(events, dtype=float).reshape(-1)
        invalid = arr[~np.isfinite(arr) | ~np.isin(arr, [0.0, 1.0, 2.0, 3.0, 4.0])]
        if invalid.size > 0:
            raise SafetyError(f"... {invalid[:5].tolist()}")
    return None


def verdict(fn):
    try:
        fn()
        return None
    except SafetyError as e:
        return str(e)


def cases(n):
    rng = np.random.default_rng(0)
    y = rng.gamma(2.0, size=n)
    y[::10] = np.nan
    bad_at_end = y.copy()
    bad_at_end[-3:] = [-1.0, 0.0, -np.inf]
    counts = rng.poisson(3.0, size=n)
    trials = (counts + 2).astype(float)
    unit = rng.uniform(0.01, 0.99, size=n)
    weights = rng.uniform(0.5, 2.0, size=(n // 2, 2))
    record = vesk_surv(time=y[~np.isnan(y)], event=rng.integers(0, 2, size=int((~np.isnan(y)).sum())))
    return [
        ("gamma, float64, accepted", lambda: _safety.enforce_gamma_support({"model": {"response": y}},
                                                                             families=("gamma",)),
         lambda: numpy_positive({"model": {"response": y}}), True),
        ("gamma, float64, refused at the end",
         lambda: _safety.enforce_gamma_support({"model": {"response": bad_at_end}}, families=("gamma",)),
         lambda: numpy_positive({"model": {"response": bad_at_end}}), True),
        ("weibull, float64, refused at the end",
         lambda: _safety.enforce_weibull_support({"model": {"response": bad_at_end}}, families=("weibull",)),
         lambda: numpy_positive({"model": {"response": bad_at_end}}, "weibull", lambda a: f"{a.tolist()}"), True),
        ("poisson, int64 counts",
         lambda: _safety.enforce_poisson_support({"model": {"response": counts}}, families=("poisson",)),
         lambda: numpy_count({"model": {"response": counts}}, display="poisson"), True),
        ("binomial, int64 counts, Ntrials per value",
         lambda: _safety.enforce_binomial_support({"model": {"response": counts}, "Ntrials": trials},
                                                  families=("binomial",)),
         lambda: numpy_count({"model": {"response": counts}}, trials), True),
        ("beta, float64",
         lambda: _safety.enforce_beta_support({"model": {"response": unit}}, families=("beta",)),
         lambda: numpy_beta({"model": {"response": unit}}), True),
        ("weights, (n/2, 2) float64",
         lambda: _safety.enforce_weights_values({"weights": weights}),
         lambda: numpy_weights({"weights": weights}), True),
        ("survival, time and event",
         lambda: _safety.enforce_survival_response({"model": {"response": record}}, families=("coxph",)),
         lambda: numpy_survival({"model": {"response": record}}), True),
    ]


def main():
    args = size_args(__doc__)
    print(f"{'case':48s} {'n':>9s} {'gate s':>9s} {'numpy s':>9s} {'numpy/gate':>11s}")
    for n in args.sizes:
        for label, gate, plain, same_text in cases(n):
            g_verdict, p_verdict = verdict(gate), verdict(plain)
            assert (g_verdict is None) == (p_verdict is None), label
            if same_text and g_verdict is not None and "..." not in p_verdict:
                assert g_verdict == p_verdict, (label, g_verdict, p_verdict)
            g, p = (best(lambda f=f: verdict(f), args.repeat) for f in (gate, plain))
            print(f"{label:48s} {n:9d} {g:9.5f} {p:9.5f} {p / g:11.1f}")


if __name__ == "__main__":
    main()
