"""Generated calls of the result decoder."""

import math
import os

import numpy as np
import pytest
from hypothesis import given, strategies as st

import corvel.binary as binary
from strategies import arrays, check_outcome, floats, values, wire_mutators

# No exception of its own: the path library's TypeError, the operating
# system's errors, numpy's conversion errors (TypeError, ValueError), the
# interpreter's ValueError/OverflowError for a NaN or infinite block count,
# and the allocation error of a count far beyond the stream.
ALLOWED = (TypeError, ValueError, OverflowError, OSError, MemoryError)

anything = values()
counts = st.one_of(st.integers(-3, 6), st.sampled_from([0.4, 2.5, 3.5, -0.5, math.nan, math.inf, -math.inf, 1e300,
                                                       2.0**63, 2.0**64]))


@st.composite
def streams(draw):
    """Block streams as the engine writes them, sometimes cut short."""
    out = []
    for _ in range(draw(st.integers(0, 4))):
        count = draw(counts)
        out += [draw(floats()), count]
        if isinstance(count, int) and count > 0:
            out += draw(st.lists(floats(), min_size=2 * count, max_size=2 * count))
    out = out[: draw(st.integers(0, len(out)))] if out and draw(st.booleans()) else out
    return out


def _as_f4(stream):
    with np.errstate(all="ignore"):
        return np.array(stream, dtype="f4")


def _containers(draw_stream):
    return st.one_of(
        draw_stream,
        draw_stream.map(lambda s: np.array(s, dtype=float)),
        draw_stream.map(lambda s: np.array(s, dtype=float)[::-1][::-1].repeat(2)[::2]),
        draw_stream.map(lambda s: np.array(s, dtype=">f8")),
        draw_stream.map(_as_f4),
        draw_stream.map(lambda s: np.array(s, dtype=object)),
        draw_stream.map(tuple),
        draw_stream.map(lambda s: np.array(s, dtype=float).reshape(1, -1) if s else np.zeros((2, 0))),
    )


vectors = st.one_of(st.none(), _containers(streams()), arrays(), anything)


def _check_decoded(result):
    arrays_out = result if isinstance(result, list) else [result]
    for arr in arrays_out:
        if arr is None:
            continue
        assert isinstance(arr, np.ndarray) and arr.dtype == np.float64, repr(arr)


@pytest.mark.parametrize("name", ["vesk_interpret_vector", "vesk_interpret_vector_list"])
@given(vec=vectors, by_keyword=st.booleans())
def test_interpret(name, vec, by_keyword):
    wire_mutators(vec)
    before = np.array(vec, copy=True) if isinstance(vec, np.ndarray) and vec.dtype == float else None
    fn = getattr(binary, name)
    result = check_outcome(fn, (), {"vec": vec}, ALLOWED) if by_keyword else check_outcome(fn, (vec,), None, ALLOWED)
    _check_decoded(result)
    if result is not None and before is not None:
        for arr in result if isinstance(result, list) else [result]:
            arr[...] = 12345.0
        np.testing.assert_array_equal(vec, before)


@given(content=st.one_of(st.binary(max_size=80), streams().map(lambda s: np.array(s, "<f8").tobytes())),
       kind=st.sampled_from(["file", "missing", "dir", "nul", "pathobj", "bytes", "other", "unreadable"]),
       other=anything)
def test_read_binary_file(tmp_path_factory, content, kind, other):
    root = tmp_path_factory.mktemp("dat")
    path = root / "x.dat"
    arg = str(path)
    if kind in ("file", "pathobj", "bytes", "unreadable"):
        path.write_bytes(content)
    if kind == "pathobj":
        arg = path
    elif kind == "bytes":
        arg = os.fsencode(str(path))
    elif kind == "dir":
        path.mkdir()
    elif kind == "nul":
        arg = str(path) + "\x00x"
    elif kind == "other":
        arg = other
        wire_mutators(arg)
    elif kind == "unreadable":
        path.chmod(0)
    result = check_outcome(binary.vesk_read_binary_file, (arg,), None, ALLOWED)
    if kind in ("file", "pathobj") and len(content) % 8 == 0:
        assert result is not None and result.dtype == np.float64
        np.testing.assert_array_equal(result, np.frombuffer(content, "<f8"))
    if kind == "missing":
        assert result is None
