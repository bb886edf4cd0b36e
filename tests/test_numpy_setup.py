"""The set-up of numpy's C interface, each case run in subprocesses where a
fault ends or freezes the process: a daemon thread that imports a module
while the program exits, and a collector callback that calls a module while
the set-up is under way in its own thread (during the module's import, or
during the first call after numpy became importable).  The set-up runs no
Python code of its own once numpy is loaded, and no once routine holds a
thread that the exiting interpreter ends or that calls back into it."""

import os
import subprocess
import sys
import textwrap
import time

import pytest

MODULES = ["corvel._safety", "corvel.options", "corvel.vesk_call", "corvel.binary", "corvel.gmrfnorm",
           "corvel.corvel_report"]
TIMEOUT = 60


def _run_all(scripts, timeout=TIMEOUT):
    """Runs each script in a child of its own, a few at a time; returns
    (returncode, stdout, stderr) of each, in order, or None for a child that
    did not finish within `timeout` seconds (it is killed)."""
    results = [None] * len(scripts)
    pending = list(enumerate(scripts))
    running = []
    width = max(2, min(8, os.cpu_count() or 2))
    while pending or running:
        while pending and len(running) < width:
            i, script = pending.pop(0)
            child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
            running.append((i, child, time.monotonic()))
        i, child, started = running.pop(0)
        try:
            out, err = child.communicate(timeout=max(1.0, timeout - (time.monotonic() - started)))
        except subprocess.TimeoutExpired:
            child.kill()
            child.communicate()
            continue
        results[i] = (child.returncode, out, err)
    return results


# --------------------------------------------------------------------------
# A daemon thread imports a module while the program exits.  The version
# parsing that a set-up through pybind11's numpy layer ran (in a once
# routine) spins for a while; the libraries the modules import are loaded
# first, so that only a module's own set-up could meet it; and finalisers
# keep the exiting main thread busy.

RUNS_PER_MODULE = 4
SPIN_SECONDS = 2.0

EXIT_DURING_IMPORT = """
    import threading, time, warnings
    warnings.simplefilter("ignore")
    import numpy, numpy.lib
    for library in ("scipy.sparse", "scipy.linalg", "pandas", "matplotlib.pyplot"):
        try:
            __import__(library)
        except ImportError:
            pass

    class Busy:
        def __init__(self):
            self.me = self
            self.rows = [list(range(50)) for _ in range(20)]
        def __del__(self):
            sum(map(sum, self.rows))

    kept = [Busy() for _ in range(20000)]
    ready = threading.Event()

    class SlowVersion(numpy.lib.NumpyVersion):
        def __init__(self, version):
            ready.set()
            started = time.monotonic()
            while time.monotonic() - started < {spin}:
                pass
            super().__init__(version)

    numpy.lib.NumpyVersion = SlowVersion

    def load():
        import {module}
        ready.set()

    threading.Thread(target=load, daemon=True).start()
    ready.wait({timeout})
"""


@pytest.mark.parametrize("module", MODULES)
def test_exit_while_a_daemon_thread_sets_up_numpy(module):
    script = textwrap.dedent(EXIT_DURING_IMPORT).format(module=module, spin=SPIN_SECONDS, timeout=TIMEOUT / 2)
    outcomes = _run_all([script] * RUNS_PER_MODULE)
    failed = [o if o is None else (o[0], o[2][-300:]) for o in outcomes if o != (0, "", "")]
    assert not failed, f"{len(failed)} of {RUNS_PER_MODULE} runs failed: {failed[:2]}"


# --------------------------------------------------------------------------
# A collector callback calls a module while numpy's C interface is being set
# up in the same thread.

# The callback's calls are counted while the import or the first call runs.
CALLBACK = """
    import gc, sys
    watching = busy = False
    calls = []
    def callback(phase, info):
        global busy
        module = sys.modules.get("corvel._safety")
        if phase != "start" or busy or not watching or not hasattr(module, "enforce_offset_values"):
            return
        busy = True
        try:
            calls.append(module.enforce_offset_values({"offset": [0.5]}))
        finally:
            busy = False
"""

DURING_THE_IMPORT = """
    import numpy
    gc.callbacks.append(callback)
    gc.set_threshold(2)
    watching = True
    from corvel import _safety
    watching = False
"""

# numpy blocked while the module is imported, then imported: the first call
# sets numpy's C interface up.  Its value's conversion makes objects, so
# that a collection runs inside the call.
DURING_THE_FIRST_CALL = """
    sys.modules["numpy"] = None
    from corvel import _safety
    del sys.modules["numpy"]
    import numpy

    class Half:
        def __float__(self):
            [[] for _ in range(10)]
            return 0.5

    value = {"offset": [Half()]}
    gc.callbacks.append(callback)
    gc.set_threshold(2)
    watching = True
    first = _safety.enforce_offset_values(value)
    watching = False
    print(first)
"""

REPORT = """
    gc.set_threshold(700)
    gc.callbacks.remove(callback)
    print(len(calls) > 0, set(calls))
"""


@pytest.mark.parametrize("scenario", [DURING_THE_IMPORT, DURING_THE_FIRST_CALL],
                         ids=["during-the-import", "during-the-first-call"])
def test_a_collector_callback_calls_a_module_during_the_set_up(scenario):
    script = "\n".join(textwrap.dedent(part) for part in (CALLBACK, scenario, REPORT))
    (outcome,) = _run_all([script], timeout=30)
    expected = ("None\n" if scenario is DURING_THE_FIRST_CALL else "") + "True {None}\n"
    assert outcome == (0, expected, ""), "the child did not finish" if outcome is None else outcome[2]
