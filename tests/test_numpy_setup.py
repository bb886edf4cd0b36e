"""The set-up of numpy's C interface, each case run in subprocesses where a
fault ends or freezes the process: a daemon thread that imports a module
while the program exits, and a collector callback that calls a module while
the set-up is under way in its own thread (during the module's import, or
during the first call after numpy became importable).  The set-up runs no
Python code of its own once numpy is loaded, and no once routine holds a
thread that the exiting interpreter ends or that calls back into it."""

import textwrap

import pytest

MODULES = ["corvel._safety", "corvel.options", "corvel.vesk_call", "corvel.binary", "corvel.gmrfnorm",
           "corvel.corvel_report"]
TIMEOUT = 60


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
def test_exit_while_a_daemon_thread_sets_up_numpy(module, run_scripts):
    script = textwrap.dedent(EXIT_DURING_IMPORT).format(module=module, spin=SPIN_SECONDS, timeout=TIMEOUT / 2)
    outcomes = run_scripts([script] * RUNS_PER_MODULE, TIMEOUT, allow_timeout=True)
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
def test_a_collector_callback_calls_a_module_during_the_set_up(scenario, run_scripts):
    script = "\n".join(textwrap.dedent(part) for part in (CALLBACK, scenario, REPORT))
    (outcome,) = run_scripts([script], timeout=30, allow_timeout=True)
    expected = ("None\n" if scenario is DURING_THE_FIRST_CALL else "") + "True {None}\n"
    assert outcome == (0, expected, ""), "the child did not finish" if outcome is None else outcome[2]
