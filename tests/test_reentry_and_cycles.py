"""Conversions that call back into the modules, and sequences that hold themselves.

A caller's __float__ may call a module function again, which converts
another such value, and so on: near the recursion limit a conversion fails
with RecursionError, which must end the chain at once rather than have every
level try the value again another way (2**depth conversions).  A list that
holds itself cannot be numbers and is refused at once, as a value that does
not convert, with a message that says why, instead of being walked along
every path (2**64 steps for [l, l]).  Each case runs in a fresh interpreter
with a timeout and a memory cap, so that a regression fails instead of
hanging or eating the machine.
"""
import os
import subprocess
import sys
import textwrap

import pytest

TIMEOUT = 20
# AddressSanitizer's runtime (preloaded for a sanitizer build) reserves
# terabytes of address space for itself: no cap there, the timeout alone
# bounds a regression.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


def run_child(body):
    cap = "" if SANITIZED else "resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))"
    script = textwrap.dedent(f"""
        import resource, time
        {cap}
        from corvel import _safety, binary, gmrfnorm
    """) + textwrap.dedent(body)
    try:
        child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        pytest.fail("the call did not end")
    assert child.returncode == 0, child.stderr
    return child.stdout.split()


# --- a conversion that calls back into the module -----------------------------

@pytest.mark.parametrize("depth", [345, 2000])
def test_deep_reentry_ends_at_once(depth):
    outcome, elapsed = run_child(f"""
        class F:
            def __init__(self, d):
                self.d = d

            def __float__(self):
                return 1.0 if self.d == 0 else _safety._as_float_list('x', [F(self.d - 1)])[0]

        start = time.perf_counter()
        try:
            _safety._as_float_list('x', [F({depth})])
            outcome = "returned"
        except RecursionError:
            outcome = "RecursionError"
        except _safety.SafetyError:
            outcome = "refused"
        print(outcome, time.perf_counter() - start)
    """)
    # Which of the three depends on how deep the interpreter lets the chain go.
    assert outcome in ("returned", "RecursionError", "refused")
    assert float(elapsed) < 1.0


CHAINS = {
    "_as_float_list": "_safety._as_float_list('x', [nxt])[0]",
    "gmrfnorm": "gmrfnorm.gmrfnorm([[nxt]])[0][0]",
}


@pytest.mark.parametrize("stack", ["main thread", "thread with a 1 MiB stack"])
@pytest.mark.parametrize("depth", [2000, 4000, 10000])
@pytest.mark.parametrize("chain", list(CHAINS))
def test_deep_reentry_at_a_raised_limit_ends_in_recursion_error(chain, depth, stack):
    # Each level costs more native stack than a level of Python calls: the
    # chain must stop with RecursionError before the stack runs out.
    outcome, = run_child(f"""
        import sys, threading
        sys.setrecursionlimit(20000)

        class F:
            def __init__(self, d):
                self.d = d

            def __float__(self):
                if self.d == 0:
                    return 1.0
                nxt = F(self.d - 1)
                return float({CHAINS[chain]})

        def run():
            global outcome
            try:
                F({depth}).__float__()
                outcome = "returned"
            except RecursionError:
                outcome = "RecursionError"

        if {stack == "main thread"}:
            run()
        else:
            threading.stack_size(1 << 20)
            worker = threading.Thread(target=run)
            worker.start()
            worker.join()
        print(outcome)
    """)
    assert outcome == "RecursionError"


# --- sequences that hold themselves --------------------------------------------

CYCLES = {
    "list holding itself twice": "l = []; l.extend([l, l]); value = l",
    "three levels down": "l = []; l.append([[l, l]]); value = l",
    "fifty levels down": ("import functools; l = []; inner = functools.reduce(lambda a, _: [a], range(50), l); "
                          "l.extend([inner, inner]); value = l"),
    "through a tuple": "l = []; value = (l, l); l.append(value)",
    "deque holding itself": "import collections; d = collections.deque(); d.extend([d, d]); value = d",
    "beside numpy scalars": "import numpy as np; l = [np.float64(1.0)]; l.append(l); value = [l, [np.float64(2.0)]]",
}

ENTRY_POINTS = {
    "_as_float_list": "_safety._as_float_list('x', {})",
    "gmrfnorm": "gmrfnorm.gmrfnorm({})",
    "enforce_offset_values": "_safety.enforce_offset_values({{'offset': {}}})",
    "vesk_interpret_vector": "binary.vesk_interpret_vector({})",
}

NUMPY_REFUSAL = "ValueError|setting an array element with a sequence|NoneType"


@pytest.mark.parametrize("entry", list(ENTRY_POINTS))
@pytest.mark.parametrize("cycle", list(CYCLES))
def test_self_holding_sequence_refused_as_unconvertible(cycle, entry):
    call = ENTRY_POINTS[entry]
    # The refusal is compared with the one for a ragged list, a value that
    # does not convert either: the same class, first sentence and cause
    # class.  Where that is numpy's own ValueError, the rest says why.
    got, why, want, elapsed = run_child(f"""
        def refusal(value):
            try:
                {call.format("value")}
            except Exception as e:
                first, _, rest = str(e).partition(". ")
                return "|".join([type(e).__name__, first, type(e.__cause__).__name__]), rest
            return "accepted", ""

        want, _ = refusal([[1.0], [1.0, 2.0]])
        {CYCLES[cycle]}
        start = time.perf_counter()
        got, why = refusal(value)
        print(got.replace(" ", "_"), why.replace(" ", "_") or "-", want.replace(" ", "_"),
              time.perf_counter() - start)
    """)
    assert got == want
    if want == NUMPY_REFUSAL.replace(" ", "_"):
        assert why.startswith("The_sequence_holds_itself")
    assert float(elapsed) < 1.0
