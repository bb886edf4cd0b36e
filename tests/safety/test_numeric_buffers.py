"""Integer, boolean and narrow float buffers are judged like their float64 conversion.

The value checks read such arrays as they are instead of converting them
first; every verdict and every value shown must be the one that the float64
conversion of the same values gives.
"""
import numpy as np
import pandas as pd
import pytest

SIGNED = [3, -1, 0, 2, -5, 7, -2, -3, -4, 1]

VALUES = {
    "bool": np.array([True, False, True]),
    "int8": np.array(SIGNED, dtype=np.int8),
    "int16": np.array(SIGNED, dtype=np.int16),
    "int32": np.array(SIGNED, dtype=np.int32),
    "int64": np.array(SIGNED, dtype=np.int64),
    "uint8": np.array([0, 255, 3], dtype=np.uint8),
    "uint16": np.array([0, 65535, 3], dtype=np.uint16),
    "uint32": np.array([1, 2, 3], dtype=np.uint32),
    "uint64": np.array([2**64 - 1, 0, 5], dtype=np.uint64),
    "huge int64": np.array([2**62 + 1, -(2**62) - 1, 3]),
    "float32": np.array([0.5, -1.25, np.nan, np.inf, 2.5, 3.0], dtype=np.float32),
    "float16": np.array([0.5, -1.0, 2.0], dtype=np.float16),
    "big-endian": np.array([1.5, -2.0, 3.0, np.nan], dtype=">f8"),
    "big-endian int": np.array(SIGNED, dtype=">i4"),
    "strided int": np.arange(-6, 6)[::3],
    "Fortran int": np.asfortranarray(np.array(SIGNED).reshape(2, 5)),
    "int Series": pd.Series(SIGNED),
    "nullable Series": pd.Series([1, None, -2, 4], dtype="Int64"),
    "0-d int": np.array(-3),
    # numpy reads any non-zero byte as True
    "non-canonical bool": np.array([1, 2, 0, 255], dtype=np.uint8).view(np.bool_),
    "unaligned float64": np.frombuffer(b"\0" + np.array([1.5, -2.0, 3.0, np.nan]).tobytes(), "f8", offset=1),
}


def outcome(fn):
    try:
        fn()
        return None
    except Exception as e:  # the class and message are what is compared
        return type(e).__name__, str(e)


def as_float64(value):
    try:
        return np.asarray(value, dtype=float)
    except (TypeError, ValueError) as e:
        # Older pandas cannot give a nullable Series with NA as float64: there
        # is no conversion to compare with.
        pytest.skip(f"no float64 conversion of this value here: {e}")


def run(safety, check, value):
    """The named check (or reader) on `value` placed where it reads it."""
    s = safety
    calls = {
        "poisson support": lambda v: s.enforce_poisson_support({"model": {"response": v}}, families=("poisson",)),
        "gamma support": lambda v: s.enforce_gamma_support({"model": {"response": v}}, families=("gamma",)),
        "gaussian support": lambda v: s.enforce_gaussian_support({"model": {"response": v}}, families=("gaussian",)),
        "binomial bound": lambda v: s.enforce_binomial_support({"model": {"response": v}, "Ntrials": v},
                                                               families=("binomial",)),
        "binomial response": lambda v: s.enforce_binomial_support({"model": {"response": v}, "Ntrials": 2},
                                                                  families=("binomial",)),
        "binary response": lambda v: s.enforce_binomial_trials({"model": {"response": v}}, families=("binomial",)),
        "beta support": lambda v: s.enforce_beta_support({"model": {"response": v}}, families=("beta",)),
        "offset": lambda v: s.enforce_offset_values({"offset": v}),
        "weights": lambda v: s.enforce_weights_values({"weights": v}),
        "exposure": lambda v: s.enforce_poisson_exposure({"E": v}, families=("poisson",)),
        "trials": lambda v: s.enforce_binomial_trials({"Ntrials": v}, families=("binomial",)),
        "scale": lambda v: s.enforce_scale_usage({"scale": v}, families=("gaussian",)),
        "float list": lambda v: s._as_float_list("x", v),
        "length": lambda v: s._coerce_length(v),
    }
    return calls[check](value)


CHECKS = ["poisson support", "gamma support", "gaussian support", "binomial bound", "binomial response",
          "binary response", "beta support", "offset", "weights", "exposure", "trials", "scale"]


@pytest.mark.parametrize("check", CHECKS)
@pytest.mark.parametrize("key", list(VALUES))
def test_verdicts_match_the_float64_conversion(safety, check, key):
    value = VALUES[key]
    converted = as_float64(value)
    expected = outcome(lambda: run(safety, check, converted))
    assert outcome(lambda: run(safety, check, value)) == expected


@pytest.mark.parametrize("key", list(VALUES))
def test_readers_match_the_float64_conversion(safety, key):
    value = VALUES[key]
    converted = as_float64(value)
    floats = run(safety, "float list", value)
    assert all(type(v) is float for v in floats)
    np.testing.assert_array_equal(floats, converted.reshape(-1))
    assert run(safety, "length", value) == converted.size


def test_integer_refusals_show_float_values(safety):
    with pytest.raises(safety.SafetyError) as info:
        safety.enforce_poisson_support({"model": {"response": np.array([4, -1, 2**62 + 1, -2**62 - 1])}},
                                       families=("poisson",))
    assert str(info.value).endswith(f"[-1.0, {float(-2**62 - 1)}]")


def test_values_stay_readable_while_scanned_in_other_threads(safety):
    # Large scans run without the GIL; other threads go on meanwhile and the
    # verdicts stay whole.
    from concurrent.futures import ThreadPoolExecutor

    big = np.arange(1, 2_000_001, dtype=np.int64)
    big[-1] = -7

    def judge(_):
        return outcome(lambda: safety.enforce_weights_values({"weights": big}))

    with ThreadPoolExecutor(4) as pool:
        results = set(pool.map(judge, range(8)))
    assert results == {("SafetyError", "corvel safety check: 'weights' must be strictly positive (> 0) and finite; "
                                       "found invalid entries (showing up to 5): [-7.0]")}
