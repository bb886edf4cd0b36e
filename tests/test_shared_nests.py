"""Values whose lists share sub-lists.

A list met through many paths is ordinary input (a matrix whose rows are one
list, [row] * 3), and it can be a nest whose paths no walk can follow one by
one ([x, x] nested 40 deep: 41 lists, 2**40 paths).  The walk before numpy
reads each such list once, so it costs no more than numpy's own conversion,
and a value that numpy refuses at once is refused at once.  Each case runs in
a fresh interpreter with a timeout and a memory cap, so that a regression
fails instead of hanging or eating the machine; numpy's own conversion of a
deep nest runs until Ctrl-C (or the memory cap) stops it.
"""
import os
import queue
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

import pytest

TIMEOUT = 20
# Between the start of the call and Ctrl-C.
INTERRUPT_AFTER = 0.4
# From Ctrl-C to the child's report of KeyboardInterrupt (its exit, which
# frees what numpy built, not included): numpy answers in about 0.05 s, a
# loaded machine may take seconds, and a walk that never answers fails all
# the same.
ANSWER_WITHIN = 10
# AddressSanitizer's runtime (preloaded for a sanitizer build) reserves
# terabytes of address space for itself: no cap there.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")

PRELUDE = """
    import resource, signal, time
    # A shell that starts the tests in the background has SIGINT ignored,
    # which the child would inherit.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    {cap}
    import numpy as np
    from corvel import _safety, binary, gmrfnorm

    class Real:
        def __float__(self):
            return 1.5

    LEAVES = {{"float": 1.5, "numpy float64": np.float64(1.5), "object with __float__": Real()}}

    def nest(depth, leaf):
        x = [leaf]
        for _ in range(depth):
            x = [x, x]
        return x
"""

ENTRY_POINTS = {
    "_as_float_list": "_safety._as_float_list('x', {})",
    "gmrfnorm": "gmrfnorm.gmrfnorm({})",
    "enforce_offset_values": "_safety.enforce_offset_values({{'offset': {}}})",
    "vesk_interpret_vector": "binary.vesk_interpret_vector({})",
}

LEAVES = ["float", "numpy float64", "object with __float__"]


def child_script(body):
    cap = "" if SANITIZED else "resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))"
    return textwrap.dedent(PRELUDE.format(cap=cap)) + textwrap.dedent(body)


# --- Ctrl-C ------------------------------------------------------------------

def read_lines(stream, lines):
    for line in stream:
        lines.put(line)
    lines.put(None)


def next_line(lines, timeout, err, what):
    try:
        line = lines.get(timeout=timeout)
    except queue.Empty:
        line = None
    if line is None:
        err.seek(0)
        pytest.fail(f"{what} within {timeout} s\n{err.read()}")
    return line


@pytest.mark.parametrize("leaf", LEAVES)
@pytest.mark.parametrize("entry", list(ENTRY_POINTS))
def test_ctrl_c_ends_the_conversion_of_a_deep_shared_nest(entry, leaf):
    call = ENTRY_POINTS[entry].format("x")
    script = child_script(f"""
        x = nest(40, LEAVES[{leaf!r}])
        try:
            print("ready", flush=True)
            {call}
            print("returned", flush=True)
        except KeyboardInterrupt:
            print("KeyboardInterrupt", flush=True)
    """)
    with tempfile.TemporaryFile("w+") as err, \
            subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=err, text=True) as child:
        lines = queue.Queue()
        reader = threading.Thread(target=read_lines, args=(child.stdout, lines), daemon=True)
        reader.start()
        try:
            assert next_line(lines, TIMEOUT, err, "no start").strip() == "ready"
            time.sleep(INTERRUPT_AFTER)
            child.send_signal(signal.SIGINT)
            answer = next_line(lines, ANSWER_WITHIN, err, "Ctrl-C not answered").strip()
            assert answer == "KeyboardInterrupt"
            assert child.wait(timeout=TIMEOUT) == 0
        finally:
            child.kill()
            child.wait()
            reader.join()


# --- shared lists taken as their copies ------------------------------------------

SHARED = {
    # name: (value with shared lists, the same value without sharing)
    "rows": ("row = [leaf, 2.0, leaf]; value = [row] * 3",
             "value = [[leaf, 2.0, leaf] for _ in range(3)]"),
    "blocks of rows": ("row = [leaf, 2.0]; block = [row, row]; value = [block, block]",
                       "value = [[[leaf, 2.0] for _ in range(2)] for _ in range(2)]"),
    "a row beside a deep shared nest": ("value = [[leaf], nest(40, leaf)]",
                                        "value = [[leaf], nest(1, leaf)]"),
    "a tuple row beside a deep shared nest": ("value = ((leaf,), tuple(nest(40, leaf)))",
                                              "value = ((leaf,), tuple(nest(1, leaf)))"),
}


@pytest.mark.parametrize("leaf", LEAVES)
@pytest.mark.parametrize("case", list(SHARED))
def test_shared_lists_convert_as_their_copies(case, leaf):
    # Where the deep nest sits beside a row, numpy refuses the value at once
    # (its shape is inhomogeneous), as it refuses the small one.
    shared, unshared = SHARED[case]
    calls = ", ".join(f"{name!r}: lambda value: {call.format('value')}" for name, call in ENTRY_POINTS.items())
    script = child_script(f"""
        CALLS = {{{calls}}}

        def outcome(call, value):
            try:
                return repr(call(value))
            except Exception as e:
                return " | ".join([type(e).__name__, str(e), type(e.__cause__).__name__])

        leaf = LEAVES[{leaf!r}]
        {shared}
        shared = value
        {unshared}
        for name, call in CALLS.items():
            got, want = outcome(call, shared), outcome(call, value)
            print(name, "same" if got == want else f"differs: {{got}} != {{want}}")
    """)
    try:
        child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        pytest.fail("the calls did not end")
    assert child.returncode == 0, child.stderr
    assert [line for line in child.stdout.splitlines() if not line.endswith(" same")] == []
    assert len(child.stdout.splitlines()) == len(ENTRY_POINTS)
