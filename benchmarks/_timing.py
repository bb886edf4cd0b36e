"""Timing and command-line helpers shared by the gate benchmarks."""
import argparse
import time


def best(fn, repeat):
    """Best wall time of `repeat` calls of fn()."""
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def size_args(doc):
    """--sizes and --repeat, the options every gate benchmark takes."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[10**6, 10**7])
    parser.add_argument("--repeat", type=int, default=5)
    return parser.parse_args()
