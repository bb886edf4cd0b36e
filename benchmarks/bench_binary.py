"""Decoder speed against plain numpy implementations of the same functions.

Run: python benchmarks/bench_binary.py [--large] [--sizes 10000 100000 ...] [--list-sizes ...]
Prints the time of each side and the ratio (numpy / corvel); the block
interpreters are timed per block at 10^4 .. 10^6 blocks, each size in a fresh
process so that its peak memory can be reported.  Exits with status 1 when a
target is missed.

The dense form's cost per block is also measured above its floor: the cost of
allocating and filling an array of the result's shape (np.full), timed in
turn with the decoder in the same process.  Past the caches that floor is
mostly the kernel clearing fresh pages, which grows per block with the size
of the result and depends on the machine (transparent huge pages, other
work), not on the decoder, so the plain spread is printed without a target.
The spread of the cost above the floor, from the smallest size to the
largest, has one: at most 2.5x.  Above the floor the cost still grows by
1.4x to 2x at 10^6 blocks, since the decoder's own reads of the stream and
writes into the result leave the caches as well (a 100 MB stream, a 160 MB
result); a cost that grows faster than the size (a step that is quadratic
would give 100x from 10^4 to 10^6 blocks) goes far past it.

The default run needs about 0.65 GB of memory at its peak.  --large adds 10^7
blocks to the dense form, far past the caches, and needs about 5 GB.
"""
import argparse
import json
import resource
import statistics
import subprocess
import sys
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


# The dense form's cost per block above its floor may grow by this factor from
# the smallest size to the largest.
FLAT_ABOVE_FLOOR = 2.5


def best_in_turn(fns, repeat, min_seconds=0.3):
    """Best time of each of fns, called in turn so that each sees the same
    state of the machine: `repeat` rounds at least, and more until
    min_seconds have passed, so that a small case is not timed on a handful
    of sub-millisecond calls."""
    best = [float("inf")] * len(fns)
    start = time.perf_counter()
    rounds = 0
    while rounds < repeat or time.perf_counter() - start < min_seconds:
        for k, fn in enumerate(fns):
            t0 = time.perf_counter()
            fn()
            best[k] = min(best[k], time.perf_counter() - t0)
        rounds += 1
    return best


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
    """n_blocks blocks of 1 to 10 pairs, labelled 0, 1, ..."""
    counts = rng.integers(1, 11, size=n_blocks)
    lengths = 2 + 2 * counts
    starts = np.concatenate([[0], np.cumsum(lengths)[:-1]])
    stream = rng.standard_normal(int(lengths.sum()))
    stream[starts] = np.arange(n_blocks, dtype=np.float64)
    stream[starts + 1] = counts
    return stream


def peak_rss_gib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 2**20


def scaling_case(form, n_blocks, repeat):
    """One size in a fresh process: per-block ns of corvel and numpy, peak memory."""
    rng = np.random.default_rng(n_blocks)
    stream = block_stream(n_blocks, rng)
    ours_fn, theirs_fn = {
        "dense": (binary.vesk_interpret_vector, np_interpret_vector),
        "list": (binary.vesk_interpret_vector_list, np_interpret_vector_list),
    }[form]
    # The floor of any decoder that returns a new result: allocating and
    # filling an array of the result's shape.  Past the caches this is
    # mostly the kernel handing out fresh zeroed pages.
    if form == "dense":
        shape = ours_fn(stream).shape
        t_ours, t_floor = best_in_turn([lambda: ours_fn(stream), lambda: np.full(shape, np.nan)], repeat)
    else:
        (t_ours,), t_floor = best_in_turn([lambda: ours_fn(stream)], repeat), float("nan")
    rss_ours = peak_rss_gib()  # before the numpy side adds its own peak
    (t_theirs,) = best_in_turn([lambda: theirs_fn(stream)], max(1, repeat // 3), min_seconds=0)
    if n_blocks <= 10**5:
        ours, theirs = ours_fn(stream), theirs_fn(stream)
        if form == "dense":
            assert np.array_equal(ours, theirs, equal_nan=True)
        else:
            assert len(ours) == len(theirs)
            assert all(np.array_equal(a, b, equal_nan=True) for a, b in zip(ours, theirs))
    print(json.dumps({"ours": t_ours / n_blocks * 1e9, "theirs": t_theirs / n_blocks * 1e9,
                      "floor": t_floor / n_blocks * 1e9, "rss_ours": rss_ours, "rss": peak_rss_gib()}))


def scaling(form, sizes, target_ratio, max_gib, flat_target=True):
    """Per-block cost of one interpreter from the smallest to the largest stream."""
    print(f"{form} form: per-block ns, corvel vs numpy (each size in its own process)")
    per_block = []
    above_floor = []
    ok = True
    for n in sizes:
        repeat = 7 if n <= 10**6 else 3
        try:
            out = subprocess.run([sys.executable, __file__, "--case", form, str(n), str(repeat)],
                                 capture_output=True, text=True, timeout=1800, check=True)
        except subprocess.CalledProcessError as exc:
            print(f"  {n:>9d} blocks: failed ({exc.stderr.strip().splitlines()[-1:]})")
            ok = False
            continue
        r = json.loads(out.stdout.strip().splitlines()[-1])
        ratio = r["theirs"] / r["ours"]
        per_block.append(r["ours"])
        floor = r["floor"]
        floor_text = ""
        if floor == floor:  # not NaN
            above_floor.append(r["ours"] - floor)
            floor_text = f"  (np.full of the result {floor:6.1f} ns)"
        note = "" if r["rss"] <= max_gib else f"  (over {max_gib} GiB)"
        print(f"  {n:>9d} blocks: corvel {r['ours']:8.1f} ns  numpy {r['theirs']:8.1f} ns  "
              f"ratio {ratio:6.1f}x{floor_text}  peak {r['rss_ours']:.2f} GiB with corvel, {r['rss']:.2f} GiB "
              f"with numpy{note}")
        ok &= ratio >= target_ratio
    spread = max(per_block) / min(per_block) if per_block else float("nan")
    print(f"  per-block cost spread {spread:.2f}x (no target: it holds the floor); ratio target {target_ratio}x")
    flat = True
    if flat_target:
        above = max(above_floor) / min(above_floor) if len(above_floor) == len(sizes) else float("nan")
        flat = above <= FLAT_ABOVE_FLOOR
        print(f"  per-block cost above np.full of the result: {min(above_floor, default=float('nan')):.1f} .. "
              f"{max(above_floor, default=float('nan')):.1f} ns, spread {above:.2f}x "
              f"(target <= {FLAT_ABOVE_FLOOR}x) {'ok' if flat else 'NOT FLAT'}")
    return ok and flat


def main():
    parser = argparse.ArgumentParser(description="Decoder speed against plain numpy implementations.")
    parser.add_argument("--case", nargs=3, metavar=("FORM", "BLOCKS", "REPEAT"), help=argparse.SUPPRESS)
    parser.add_argument("--sizes", type=int, nargs="+", default=[10**4, 10**5, 10**6],
                        help="sizes for the dense form (default 10^4 10^5 10^6)")
    parser.add_argument("--large", action="store_true",
                        help="add 10^7 blocks to the dense form's sizes: about 5 GB of memory at the peak")
    parser.add_argument("--list-sizes", type=int, nargs="+", default=[10**4, 10**5, 10**6],
                        help="sizes for the list form; 10^7 blocks need about 6 GiB with the numpy side")
    args = parser.parse_args()
    if args.case:
        scaling_case(args.case[0], int(args.case[1]), int(args.case[2]))
        return 0
    if args.large and 10**7 not in args.sizes:
        args.sizes.append(10**7)
    rng = np.random.default_rng(1)
    ok = True
    with tempfile.TemporaryDirectory() as d:
        path = Path(d) / "big.dat"
        data = rng.standard_normal(64 * 1024 * 1024 // 8)
        data.astype("<f8").tofile(path)
        assert np.array_equal(binary.vesk_read_binary_file(path), np_read(path))
        ok &= report("vesk_read_binary_file 64 MiB", (binary.vesk_read_binary_file, path), (np_read, path), 1.3)
    ok &= scaling("dense", args.sizes, 20, 8)
    ok &= scaling("list", args.list_sizes, 5, 4, flat_target=False)
    print("all targets met" if ok else "some targets missed")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
