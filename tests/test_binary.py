import math

import numpy as np
import pytest

from corvel import binary

NAN = math.nan


def write_dat(tmp_path, raw: bytes, name="values.dat"):
    p = tmp_path / name
    p.write_bytes(raw)
    return p


@pytest.mark.parametrize("as_text", [False, True], ids=["Path", "str"])
def test_read_file_round_trip(tmp_path, as_text):
    values = np.array([1.5, -2.0, np.inf, 1e-300, 0.0])
    p = write_dat(tmp_path, values.astype("<f8").tobytes())
    out = binary.vesk_read_binary_file(str(p) if as_text else p)
    assert out.dtype == np.float64 and out.shape == (5,)
    np.testing.assert_array_equal(out, values)
    assert out.flags.writeable and out.flags.owndata


@pytest.mark.parametrize(
    "raw, expected_shape",
    [(b"", (0,)), (np.array([3.25]).astype("<f8").tobytes(), (1,))],
    ids=["empty", "one-value"],
)
def test_read_file_sizes(tmp_path, raw, expected_shape):
    out = binary.vesk_read_binary_file(write_dat(tmp_path, raw))
    assert out.dtype == np.float64 and out.shape == expected_shape


def test_read_file_missing_and_errors(tmp_path):
    assert binary.vesk_read_binary_file(tmp_path / "nope.dat") is None
    with pytest.raises(ValueError):
        binary.vesk_read_binary_file(write_dat(tmp_path, b"\0" * 12))
    with pytest.raises(IsADirectoryError):
        binary.vesk_read_binary_file(tmp_path)
    with pytest.raises(TypeError):
        binary.vesk_read_binary_file(3.5)


def test_read_file_is_little_endian(tmp_path):
    p = write_dat(tmp_path, np.array([1.0, 2.0], dtype=">f8").tobytes())
    big_read_as_little = np.frombuffer(np.array([1.0, 2.0], dtype=">f8").tobytes(), "<f8")
    np.testing.assert_array_equal(binary.vesk_read_binary_file(p), big_read_as_little)


def blocks_as_lists(blocks):
    return [(float(idx), pairs.tolist()) for idx, pairs in blocks]


def nan_equal(a, b):
    return np.array_equal(np.asarray(a, dtype=float), np.asarray(b, dtype=float), equal_nan=True)


@pytest.mark.parametrize(
    "stream, expected",
    [
        ([], []),
        ([7.0], []),
        ([5, 2, 1, 10, 2, 20], [(5.0, [[1, 10], [2, 20]])]),
        ([0, 2, 1, 10, 2, 20, 1, 1, 3, 30], [(0.0, [[1, 10], [2, 20]]), (1.0, [[3, 30]])]),
        ([0, 3, 1, 10, 2], [(0.0, [[1, 10], [2, NAN], [NAN, NAN]])]),
        ([0, 1, 1, 10, 7], [(0.0, [[1, 10]])]),
        ([0, 2], [(0.0, [[NAN, NAN], [NAN, NAN]])]),
        ([0, 0, 1, 1, 5, 6], [(0.0, []), (1.0, [[5, 6]])]),
        ([0, -3, 1, 0.4, 2, 1, 8, 9], [(0.0, []), (1.0, []), (2.0, [[8, 9]])]),
        ([0, 2.5, 1, 2, 3, 4, 9], [(0.0, [[1, 2], [3, 4]])]),
        ([0, 3.5, 1, 2, 3, 4, 5, 6, 7, 8], [(0.0, [[1, 2], [3, 4], [5, 6], [7, 8]])]),
        ([0, -0.5, 4, 1, 1, 2], [(0.0, []), (4.0, [[1, 2]])]),
    ],
    ids=["empty", "one-value", "one-block", "two-blocks", "truncated", "trailing-value", "header-only",
         "zero-count", "negative-and-small-counts", "round-2.5", "round-3.5", "round-minus-0.5"],
)
def test_split_vector_blocks(stream, expected):
    blocks = binary._split_vector_blocks(stream)
    assert len(blocks) == len(expected)
    for (idx, pairs), (e_idx, e_pairs) in zip(blocks, expected):
        assert isinstance(idx, np.float64) and idx == e_idx
        assert pairs.dtype == np.float64 and pairs.shape == (len(e_pairs), 2)
        assert nan_equal(pairs, np.reshape(e_pairs, (-1, 2)))


def test_split_accepts_any_shape_in_row_major_order():
    stream = np.array([[0, 1, 4], [5, 1, 1], [2, 3, 0]])  # flattens to 0 1 4 5 | 1 1 2 3 | 0
    out = blocks_as_lists(binary._split_vector_blocks(stream))
    assert out == [(0.0, [[4.0, 5.0]]), (1.0, [[2.0, 3.0]])]


def test_interpret_vector_layouts():
    assert binary.vesk_interpret_vector(None) is None
    empty = binary.vesk_interpret_vector([1.0])
    assert empty.shape == (0, 0) and empty.dtype == np.float64
    single = binary.vesk_interpret_vector([5, 2, 1, 10, 2, 20])
    assert single.tolist() == [[1, 10], [2, 20]]
    dense = binary.vesk_interpret_vector([0, 2, 1, 10, 2, 20, 1, 1, 3, 30])
    assert dense.shape == (2, 5)
    assert nan_equal(dense, [[1, 10, 1, 30, 3], [2, 20, 2, NAN, NAN]])


@pytest.mark.parametrize(
    "stream, shape",
    [([0, 0], (0, 2)), ([0, 0, 1, 0], (0, 5)), ([0, 0, 1, -1, 2, 0], (0, 7))],
    ids=["one-empty-block", "two-empty-blocks", "three-empty-blocks"],
)
def test_interpret_vector_all_empty(stream, shape):
    out = binary.vesk_interpret_vector(stream)
    assert out.shape == shape and out.dtype == np.float64


def test_interpret_vector_empty_first_block_leaves_column_zero_nan():
    out = binary.vesk_interpret_vector([0, 0, 1, 2, 3, 30, 4, 40])
    assert out.shape == (2, 5)
    assert np.isnan(out[:, 0]).all()
    assert nan_equal(out[:, 1:], [[NAN, NAN, 30, 3], [NAN, NAN, 40, 4]])


def test_interpret_vector_truncated_block_in_dense_layout():
    out = binary.vesk_interpret_vector([0, 1, 1, 10, 1, 3, 2, 20])
    assert nan_equal(out, [[1, 10, 1, 20, 2], [NAN, NAN, NAN, NAN, NAN], [NAN, NAN, NAN, NAN, NAN]])


def test_interpret_vector_list():
    assert binary.vesk_interpret_vector_list(None) is None
    assert binary.vesk_interpret_vector_list([]) is None
    assert binary.vesk_interpret_vector_list([3.0]) is None
    out = binary.vesk_interpret_vector_list([0, 0, 1, 1, 5, 6, 2, 2, 7])
    assert [a.shape for a in out] == [(0, 2), (1, 2), (2, 2)]
    assert nan_equal(out[2], [[7, NAN], [NAN, NAN]])


@pytest.mark.parametrize("fn", [binary.vesk_interpret_vector, binary.vesk_interpret_vector_list,
                                binary._split_vector_blocks])
@pytest.mark.parametrize(
    "bad_count, error",
    [(NAN, ValueError), (math.inf, OverflowError), (-math.inf, OverflowError)],
    ids=["nan", "inf", "-inf"],
)
def test_non_finite_counts(fn, bad_count, error):
    with pytest.raises(error, match="cannot convert float"):
        fn([0, 1, 1, 2, 1, bad_count, 3, 4])


@pytest.mark.parametrize("count", [1e300, 2.0**62, float(2**63)])
def test_absurd_count_raises_memory_error(count):
    # A corrupt count must not overflow 2 * count or ask for absurd memory.
    with pytest.raises(MemoryError):
        binary.vesk_interpret_vector_list([0, count, 1.0])


def test_results_never_alias_the_input():
    stream = np.array([0, 2, 1, 10, 2, 20], dtype=np.float64)
    before = stream.copy()
    binary.vesk_interpret_vector(stream)[:] = -1
    binary.vesk_interpret_vector_list(stream)[0][:] = -1
    two = np.array([0, 1, 1, 10, 1, 1, 2, 20], dtype=np.float64)
    binary.vesk_interpret_vector(two)[:] = -1
    np.testing.assert_array_equal(stream, before)
    np.testing.assert_array_equal(two, [0, 1, 1, 10, 1, 1, 2, 20])


def test_splitter_gives_views_of_float64_input():
    stream = np.array([0, 1, 1, 10, 9], dtype=np.float64)
    (_, pairs), = binary._split_vector_blocks(stream)
    assert np.shares_memory(pairs, stream)


@pytest.mark.parametrize("layout", [
    lambda a: np.repeat(a, 2)[::2],
    lambda a: np.frombuffer(b"\0" + a.tobytes(), "f8", offset=1),
], ids=["strided", "unaligned"])
def test_stream_layouts(layout):
    stream = layout(np.array([0, 2, 1, 10, 2, 20], dtype=np.float64))
    assert binary.vesk_interpret_vector(stream).tolist() == [[1, 10], [2, 20]]
    assert [a.tolist() for a in binary.vesk_interpret_vector_list(stream)] == [[[1, 10], [2, 20]]]


def test_unconvertible_stream_propagates_numpy_error():
    with pytest.raises(ValueError):
        binary.vesk_interpret_vector(["a", "b"])


def test_rebound_splitter_is_used(monkeypatch):
    calls = []

    def fake_split(vec):
        calls.append(vec)
        return [(0.0, np.array([[1.0, 2.0]])), (1.0, np.array([[3.0, 4.0], [5.0, 6.0]]))]

    monkeypatch.setattr(binary, "_split_vector_blocks", fake_split)
    dense = binary.vesk_interpret_vector([42.0])
    assert nan_equal(dense, [[1, 2, 1, 4, 3], [NAN, NAN, NAN, 6, 5]])
    assert [a.tolist() for a in binary.vesk_interpret_vector_list([42.0])] == [[[1, 2]], [[3, 4], [5, 6]]]
    assert calls == [[42.0], [42.0]]


def test_module_surface():
    assert binary._F8_LE == "<f8"
    assert binary.vesk_read_binary_file.__annotations__ == {"path": "str | Path", "return": "Optional[np.ndarray]"}
    assert binary._split_vector_blocks.__annotations__ == {
        "vec": "Sequence[float]", "return": "List[Tuple[float, np.ndarray]]"}
    assert binary.vesk_interpret_vector_list.__annotations__["return"] == "Optional[List[np.ndarray]]"
    assert binary.vesk_interpret_vector.__doc__ is None
    assert binary.vesk_interpret_vector(vec=[1, 1, 2, 3]).tolist() == [[2, 3]]


def reference_dense(blocks):
    """The dense layout built cell by cell from the splitter's blocks."""
    pairs = [p for _, p in blocks]
    max_rows = max(p.shape[0] for p in pairs)
    out = np.full((max_rows, 1 + 2 * len(pairs)), NAN)
    out[:pairs[0].shape[0], 0] = pairs[0][:, 0]
    for k, p in enumerate(pairs):
        out[:p.shape[0], 1 + 2 * k] = p[:, 1]
        out[:p.shape[0], 2 + 2 * k] = p[:, 0]
    return out


def random_stream(n_blocks, seed, truncate=0):
    """Blocks of 0 to 40 pairs (a few with larger or fractional counts); the
    last `truncate` values are cut off so the last block is padded."""
    rng = np.random.default_rng(seed)
    counts = rng.integers(-2, 12, size=n_blocks).astype(float)
    counts[rng.integers(0, n_blocks, size=3)] = [40, 2.5, 0.4]
    parts = []
    for k, c in enumerate(counts):
        parts += [float(k), c] + list(rng.standard_normal(2 * max(0, int(round(c)))))
    stream = np.array(parts)
    return stream[:stream.size - truncate]


@pytest.mark.parametrize(
    "n_blocks, truncate, step",
    [(3, 0, 1), (300, 0, 1), (5000, 7, 1), (5000, 0, 2), (5000, 3, -1)],
    ids=["few", "past-one-tile", "long-truncated", "long-strided", "long-reversed"],
)
def test_interpreters_agree_with_the_blocks(n_blocks, truncate, step):
    stream = random_stream(n_blocks, n_blocks + truncate, truncate)
    if step != 1:  # the same values, read through a strided view
        spaced = np.full(stream.size * abs(step), 99.0)
        spaced[::step] = stream
        stream = spaced[::step]
    blocks = binary._split_vector_blocks(stream.copy())
    assert nan_equal(binary.vesk_interpret_vector(stream), reference_dense(blocks))
    listed = binary.vesk_interpret_vector_list(stream)
    assert len(listed) == len(blocks)
    for got, (_, want) in zip(listed, blocks):
        assert got.dtype == np.float64 and got.shape == want.shape and nan_equal(got, want)


def test_list_arrays_are_independent_writable_copies():
    stream = random_stream(50, 3, truncate=1)
    listed = binary.vesk_interpret_vector_list(stream)
    expected = [a.copy() for a in listed]
    for a in listed:
        assert a.flags.writeable and a.flags.c_contiguous
        assert not np.shares_memory(a, stream)
    for k, a in enumerate(listed):
        a[...] = -k  # must not show in any other block nor in the input
    for k, (a, e) in enumerate(zip(listed, expected)):
        assert (a == -k).all() and a.shape == e.shape
    np.testing.assert_array_equal(stream, random_stream(50, 3, truncate=1))
    del listed[:-1]
    assert nan_equal(listed[0], np.full_like(expected[-1], -49))  # outlives its siblings


def run_isolated(code, timeout=60):
    """Runs `code` in a fresh interpreter, so that a hang fails the test."""
    import subprocess
    import sys
    try:
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail("the read hung")
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_replaced_numpy_is_checked_not_trusted():
    out = run_isolated("""
import numpy as np
from types import SimpleNamespace
from corvel import binary

class Impostor:
    def ravel(self):
        return self

binary.np = SimpleNamespace(asarray=lambda v, dtype=None: Impostor(), float64=np.float64)
for fn in (binary.vesk_interpret_vector, binary.vesk_interpret_vector_list, binary._split_vector_blocks):
    try:
        fn([0.0, 1.0, 5.0, 6.0])
    except TypeError as e:
        print(e)
""")
    assert out.splitlines() == ["expected numpy.asarray to return a numpy.ndarray, got Impostor"] * 3


@pytest.mark.skipif(not hasattr(__import__("os"), "mkfifo"), reason="named pipes need POSIX")
@pytest.mark.parametrize("n_values", [0, 2, 100_000], ids=["nothing", "two-values", "beyond-pipe-buffer"])
@pytest.mark.parametrize("writer_first", [True, False], ids=["writer-waits", "reader-waits"])
def test_fifo_written_by_a_thread_of_the_same_process(tmp_path, n_values, writer_first):
    # A one-shot writer: it opens the pipe once, writes, closes.  Reading
    # must open the pipe once and let the writer run while it waits.
    code = f"""
import os, threading, time
import numpy as np
from corvel import binary
values = np.arange({n_values}, dtype="<f8")
for round_ in range(10):
    path = os.path.join({str(tmp_path)!r}, f"pipe{{round_}}")
    os.mkfifo(path)
    def write():
        with open(path, "wb") as f:
            f.write(values.tobytes())
    writer = threading.Thread(target=write)
    if {writer_first}:
        writer.start(); time.sleep(0.01)
    else:
        threading.Timer(0.01, writer.start).start()
    out = binary.vesk_read_binary_file(path)
    writer.join()
    assert out.dtype == np.float64 and out.shape == ({n_values},), out.shape
    assert np.array_equal(out, values)
print("ok")
"""
    assert run_isolated(code).strip() == "ok"


def open_fds():
    import os
    return len(os.listdir("/proc/self/fd"))


@pytest.mark.skipif(not __import__("os").path.isdir("/proc/self/fd"), reason="needs /proc/self/fd")
def test_failed_allocation_leaves_no_descriptor_open(tmp_path):
    import os
    path = tmp_path / "huge.dat"
    path.write_bytes(b"")
    try:
        os.truncate(path, 2**40)  # sparse: 1 TiB that occupies no disk
    except OSError:
        pytest.skip("the file system refuses a 1 TiB sparse file")
    try:
        before = open_fds()
        for _ in range(5):
            with pytest.raises(MemoryError):
                binary.vesk_read_binary_file(path)
        assert open_fds() == before
    finally:
        path.unlink()


def test_concurrent_calls_match_single_threaded(tmp_path):
    from concurrent.futures import ThreadPoolExecutor
    streams = [random_stream(3000 + 500 * k, k, truncate=k % 3) for k in range(8)]
    paths = []
    for k, s in enumerate(streams):
        paths.append(write_dat(tmp_path, s.astype("<f8").tobytes(), f"s{k}.dat"))

    def work(k):
        read = binary.vesk_read_binary_file(paths[k])
        return read, binary.vesk_interpret_vector(read), binary.vesk_interpret_vector_list(read)

    single = [work(k) for k in range(8)]
    with ThreadPoolExecutor(8) as pool:
        for _ in range(3):
            for (read, dense, listed), (e_read, e_dense, e_listed) in zip(pool.map(work, range(8)), single):
                np.testing.assert_array_equal(read, e_read)
                assert nan_equal(dense, e_dense)
                assert len(listed) == len(e_listed) and all(map(nan_equal, listed, e_listed))


def test_stream_changed_by_another_thread_while_decoding():
    # Decoding runs without the GIL; a writer changing the counts meanwhile
    # may give odd values but never a write outside the result.
    import threading
    stream = random_stream(20_000, 11)
    stop = threading.Event()

    def scribble():
        rng = np.random.default_rng(0)
        while not stop.is_set():
            stream[1:stream.size:7] = rng.integers(-1, 30)
            stream[1:stream.size:7] = rng.integers(-1, 3)

    writer = threading.Thread(target=scribble)
    writer.start()
    try:
        for _ in range(40):
            out = binary.vesk_interpret_vector(stream)
            assert out.ndim == 2 and out.dtype == np.float64
            listed = binary.vesk_interpret_vector_list(stream)
            assert listed is None or all(a.shape[1:] == (2,) for a in listed)
    finally:
        stop.set()
        writer.join()
