"""Faults that would end or freeze the whole process, each run in a
subprocess: a daemon thread inside a native call while the interpreter
exits, and native loops over a caller's endless iterable under Ctrl-C and
beside other threads."""

import signal
import subprocess
import sys
import textwrap
import time

import pytest

RUNS = 3
TIMEOUT = 120  # a hung child fails the test instead of the run
# For 0.3 s of ticks beside a native loop and the exit: room for a loaded machine.
TICKS_TIMEOUT = 5

# The body of a daemon thread's endless loop, after its set-up lines.  The
# main thread returns while the thread is inside the call.
DAEMON_LOOPS = {
    "plain-python": ("import numpy as np\nvalues = np.random.rand(10**6)",
                     "np.sort(values)"),
    "offset-scan": ("import numpy as np\nfrom corvel import _safety\nbig = np.ones(10**7)",
                    "_safety.enforce_offset_values({'offset': big})"),
    "gmrfnorm": ("""
        import numpy as np
        from corvel import gmrfnorm
        side = 20
        path = 2 * np.eye(side) - np.eye(side, k=1) - np.eye(side, k=-1)
        path[0, 0] = path[-1, -1] = 1.0
        Q = np.kron(path, np.eye(side)) + np.kron(np.eye(side), path)""",
                 "gmrfnorm.gmrfnorm(Q)"),
    "decoder": ("""
        import numpy as np
        from corvel import binary
        blocks = np.ones((1_500_000, 4))
        blocks[:, 0] = np.arange(len(blocks))
        stream = blocks.ravel()""",
                "binary.vesk_interpret_vector(stream)"),
    "summary-tables": ("""
        import tempfile
        import numpy as np
        import pandas as pd
        from corvel import corvel_report
        results = {"summary.fixed": pd.DataFrame({"mean": np.arange(200.0), "sd": np.ones(200)}),
                   "summary.hyperpar": pd.DataFrame({"mean": [4.0], "sd": [0.9]}, index=["Precision"])}
        out_dir = tempfile.mkdtemp(dir=".")""",
                       "corvel_report.save_summary_tables(results, out_dir=out_dir)"),
}


def _script(setup, call):
    return textwrap.dedent(setup) + textwrap.dedent(f"""
        import threading, time
        def loop():
            while True:
                {call}
        threading.Thread(target=loop, daemon=True).start()
        time.sleep(0.3)
    """)


@pytest.mark.parametrize("name", list(DAEMON_LOOPS))
def test_exit_with_a_daemon_thread_inside_a_call(name, tmp_path):
    script = tmp_path / "daemon.py"
    script.write_text(_script(*DAEMON_LOOPS[name]))
    # In the test's directory: a child leaves what it wrote there.
    children = [subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, cwd=tmp_path) for _ in range(RUNS)]
    for child in children:
        try:
            out, err = child.communicate(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            for other in children:
                other.kill()
            pytest.fail(f"{name}: the process did not exit")
        assert (child.returncode, out, err) == (0, "", "")


ENDLESS = "range(10**20)"
LOOPS_OVER_CALLER_ITERABLES = {
    "observation-count": f"_safety.enforce_poisson_exposure({{'family': 'poisson', 'E': [1.0], 'data': {ENDLESS}}})",
    "float-reader": f"_safety.enforce_offset_values({{'offset': {ENDLESS}}})",
}


def _start(call, code):
    """A child that runs `call` once on a short iterable (its imports done),
    then `code`."""
    script = textwrap.dedent(f"""
        import signal, sys, threading, time
        from corvel import _safety
        signal.signal(signal.SIGINT, signal.default_int_handler)
        {call.replace(ENDLESS, "range(1)")}
    """) + textwrap.dedent(code)
    return subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)


def _finish(child, timeout):
    try:
        return child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        pytest.fail("the process did not answer")


@pytest.mark.parametrize("call", list(LOOPS_OVER_CALLER_ITERABLES.values()),
                         ids=list(LOOPS_OVER_CALLER_ITERABLES))
def test_ctrl_c_interrupts_a_loop_over_an_endless_iterable(call):
    child = _start(call, f"""
        print("ready", flush=True)
        try:
            {call}
        except KeyboardInterrupt:
            print("interrupted", flush=True)
    """)
    assert child.stdout.readline() == "ready\n"
    time.sleep(0.3)  # inside the loop by now
    child.send_signal(signal.SIGINT)
    out, err = _finish(child, timeout=2)
    assert (child.returncode, out, err) == (0, "interrupted\n", "")


@pytest.mark.parametrize("call", list(LOOPS_OVER_CALLER_ITERABLES.values()),
                         ids=list(LOOPS_OVER_CALLER_ITERABLES))
def test_other_threads_run_beside_a_loop_over_an_endless_iterable(call):
    # The main thread ticks while a daemon thread walks the iterable; the
    # daemon thread is still inside the call when the process exits.  The
    # ticks take 0.3 s; a loop that keeps the GIL to itself holds them up for
    # good, or for far longer than the few seconds allowed here.
    child = _start(call, f"""
        def work():
            {call}
        print("ready", flush=True)
        threading.Thread(target=work, daemon=True).start()
        time.sleep(0.1)
        for _ in range(10):
            time.sleep(0.02)
        print("ticked", flush=True)
    """)
    assert child.stdout.readline() == "ready\n"
    out, err = _finish(child, timeout=TICKS_TIMEOUT)
    assert (child.returncode, out, err) == (0, "ticked\n", "")
