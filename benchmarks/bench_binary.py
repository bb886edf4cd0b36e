"""Decoder speed against plain numpy implementations of the same functions.

Run: python benchmarks/bench_binary.py
Prints the median time of each side and the ratio (numpy / corvel).
"""
import statistics
import tempfile
import time
from pathlib import Path

import numpy as np

from corvel import binary


def np_read(path):
    p = Path(path)
    if not p.exists():
        return None
    raw = p.read_bytes()
    if not raw:
        return np.empty(0, dtype=np.float64)
    return np.frombuffer(raw, "<f8").copy()


def np_split(vec):
    arr = np.asarray(vec, dtype=np.float64).ravel()
    n = arr.size
    i = 0
    blocks = []
    while i + 1 < n:
        idx = arr[i]
        count = int(round(float(arr[i + 1])))
        i += 2
        if count <= 0:
            blocks.append((idx, np.empty((0, 2), dtype=np.float64)))
            continue
        needed = 2 * count
        chunk = arr[i:i + needed]
        if chunk.size < needed:
            chunk = np.concatenate([chunk, np.full(needed - chunk.size, np.nan)])
            i = n
        else:
            i += needed
        blocks.append((idx, chunk.reshape(count, 2)))
    return blocks


def np_interpret_vector(vec):
    if vec is None:
        return None
    blocks = np_split(vec)
    if not blocks:
        return np.empty((0, 0), dtype=np.float64)
    if len(blocks) == 1:
        return blocks[0][1].copy()
    max_rows = max(p.shape[0] for _, p in blocks)
    n = len(blocks)
    if max_rows == 0:
        return np.zeros((0, 1 + 2 * n), dtype=np.float64)
    out = np.full((max_rows, 1 + 2 * n), np.nan)
    first = blocks[0][1]
    if first.size:
        out[:first.shape[0], 0] = first[:, 0]
    for k, (_, p) in enumerate(blocks):
        if p.size == 0:
            continue
        r = p.shape[0]
        out[:r, 1 + 2 * k] = p[:, 1]
        out[:r, 2 + 2 * k] = p[:, 0]
    return out


def np_interpret_vector_list(vec):
    if vec is None:
        return None
    blocks = np_split(vec)
    if not blocks:
        return None
    return [p.copy() for _, p in blocks]


def median_time(fn, *args, repeat=7):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn(*args)
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def report(name, ours, theirs, target):
    t_ours = median_time(*ours)
    t_theirs = median_time(*theirs)
    ratio = t_theirs / t_ours
    verdict = "ok" if ratio >= target else "BELOW TARGET"
    print(f"{name:32s} corvel {t_ours * 1e3:9.2f} ms  numpy {t_theirs * 1e3:9.2f} ms  "
          f"ratio {ratio:6.1f}x (target {target}x) {verdict}")
    return ratio >= target


def block_stream(n_blocks, rng):
    counts = rng.integers(1, 11, size=n_blocks)
    parts = []
    for k, c in enumerate(counts):
        parts.append([float(k), float(c)])
        parts.append(rng.standard_normal(2 * c))
    return np.concatenate([np.asarray(p, dtype=np.float64) for p in parts])


def main():
    rng = np.random.default_rng(1)
    ok = True
    with tempfile.TemporaryDirectory() as d:
        path = Path(d) / "big.dat"
        data = rng.standard_normal(64 * 1024 * 1024 // 8)
        data.astype("<f8").tofile(path)
        assert np.array_equal(binary.vesk_read_binary_file(path), np_read(path))
        ok &= report("vesk_read_binary_file 64 MiB", (binary.vesk_read_binary_file, path), (np_read, path), 1.3)

    stream = block_stream(200_000, rng)
    assert np.array_equal(binary.vesk_interpret_vector(stream), np_interpret_vector(stream), equal_nan=True)
    ok &= report("vesk_interpret_vector 200k", (binary.vesk_interpret_vector, stream),
                 (np_interpret_vector, stream), 20)
    ours, theirs = binary.vesk_interpret_vector_list(stream), np_interpret_vector_list(stream)
    assert len(ours) == len(theirs) and all(np.array_equal(a, b) for a, b in zip(ours, theirs))
    ok &= report("vesk_interpret_vector_list 200k", (binary.vesk_interpret_vector_list, stream),
                 (np_interpret_vector_list, stream), 3)
    print("all targets met" if ok else "some targets missed")


if __name__ == "__main__":
    main()
