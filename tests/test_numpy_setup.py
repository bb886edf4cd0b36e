"""The set-up of numpy's C interface, each case run in subprocesses where a
fault ends or freezes the process: the interpreter exits while a daemon
thread is inside the set-up, a collector callback calls a module while the
set-up is under way in its own thread (during the module's import, or
during the first call after numpy became importable), and a numpy table
that numpy's own loader would refuse.  The set-up runs no Python code of
its own once numpy is loaded, no once routine holds a thread that the
exiting interpreter ends or that calls back into it, and nothing of the
table is read before it has been checked."""

import textwrap

import numpy
import pytest

TIMEOUT = 60

# The libraries that the modules import, loaded first, so that a child's
# fault meets our own set-up alone.
LIBRARIES = """
import warnings
warnings.simplefilter("ignore")
for library in ("scipy.sparse", "scipy.linalg", "pandas", "matplotlib.pyplot"):
    try:
        __import__(library)
    except ImportError:
        pass
"""

# A first call of each module that needs numpy's C interface.
FIRST_CALLS = {
    "_safety": "_safety._as_float_list('x', np.array([1.0]))",
    "binary": "binary.vesk_interpret_vector([1.0, 2.0])",
    "gmrfnorm": "gmrfnorm._rowwise_diag_of_USUt(np.eye(2), np.eye(2))",
    "corvel_report": "corvel_report._plot_xy(None, {'x': [Fraction(1, 2)], 'y': [Fraction(1, 2)]}, 'xy')",
}


# --------------------------------------------------------------------------
# The interpreter exits while a daemon thread is inside the set-up: numpy's
# core module is out of sight when the module is imported, so that the
# thread's first call sets numpy's C interface up, and the import of numpy
# that the set-up then makes is held while finalisers keep the exiting main
# thread busy.

RUNS_PER_MODULE = 4
HOLD_SECONDS = 2.0

EXIT_DURING_SET_UP = """
import builtins, sys, threading, time
from fractions import Fraction
import numpy as np
for core in ("numpy._core._multiarray_umath", "numpy.core._multiarray_umath"):
    sys.modules.pop(core, None)
from corvel import {module}

class Busy:
    def __init__(self):
        self.me = self
        self.rows = [list(range(50)) for _ in range(20)]
    def __del__(self):
        sum(map(sum, self.rows))

kept = [Busy() for _ in range(20000)]
ready = threading.Event()
plain_import = builtins.__import__

def held_import(name, *args, **kwargs):
    if name == "numpy" and threading.current_thread() is not threading.main_thread():
        ready.set()
        started = time.monotonic()
        while time.monotonic() - started < {hold}:
            pass
    return plain_import(name, *args, **kwargs)

def first_call():
    try:
        {call}
    except ImportError:
        pass

builtins.__import__ = held_import
threading.Thread(target=first_call, daemon=True).start()
if not ready.wait({timeout}):
    sys.exit("the first call did not reach the import")
"""


@pytest.mark.parametrize("module", FIRST_CALLS)
def test_exit_while_a_daemon_thread_sets_up_numpy(module, run_scripts):
    script = LIBRARIES + EXIT_DURING_SET_UP.format(module=module, call=FIRST_CALLS[module], hold=HOLD_SECONDS,
                                                   timeout=TIMEOUT / 2)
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


# --------------------------------------------------------------------------
# numpy's table is checked before it is read: a core module whose table has
# an unknown ABI version, too old a feature version or a null entry that we
# call is refused by every call that needs it with an ImportError naming
# numpy's version (_safety reads its values without numpy's C interface
# then), and no module's import dies of it.

FAKE_TABLE = """
import ctypes, sys, types
from fractions import Fraction
import numpy as np

# numpy's core module again, its table a copy of the entries we read with
# one of them changed.
core = next(n for n in ("numpy._core._multiarray_umath", "numpy.core._multiarray_umath") if n in sys.modules)
api = ctypes.pythonapi
api.PyCapsule_GetPointer.restype = ctypes.c_void_p
api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
api.PyCapsule_New.restype = ctypes.py_object
api.PyCapsule_New.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
Table = ctypes.c_void_p * 283
table = Table.from_buffer_copy(Table.from_address(api.PyCapsule_GetPointer(sys.modules[core]._ARRAY_API, None)))
version = ctypes.CFUNCTYPE(ctypes.c_uint)(lambda: {value})
table[{entry}] = {replacement}
fake = types.ModuleType(core)
fake.__dict__.update(sys.modules[core].__dict__)
fake._ARRAY_API = api.PyCapsule_New(ctypes.addressof(table), None, None)
sys.modules[core] = fake

from corvel import _safety, options, vesk_call, binary, gmrfnorm, corvel_report
for call in {calls}:
    try:
        eval(call)
    except Exception as error:
        print(f"{{type(error).__name__}}: {{error}}")
    else:
        print("not refused")
"""

REFUSED_TABLES = {
    "abi-version": (0, "ctypes.cast(version, ctypes.c_void_p)", "0x03000000",
                    "has ABI version 0x3000000, neither numpy 1's (0x1000009) nor numpy 2's (0x2000000)"),
    "feature-version": (211, "ctypes.cast(version, ctypes.c_void_p)", "0xf",
                        "has feature version 0xf, older than numpy 1.24's (0x10)"),
    "null-entry": (46, "None", "0", "has no entry 46"),
}


@pytest.mark.parametrize("entry, replacement, value, fault", REFUSED_TABLES.values(), ids=REFUSED_TABLES.keys())
def test_a_table_numpy_would_refuse_is_refused(entry, replacement, value, fault, run_scripts):
    calls = [call for module, call in FIRST_CALLS.items() if module != "_safety"]
    script = LIBRARIES + FAKE_TABLE.format(entry=entry, replacement=replacement, value=value, calls=calls)
    (outcome,) = run_scripts([script], TIMEOUT)
    refusal = f"ImportError: numpy {numpy.__version__} cannot be used: its C interface {fault}\n"
    assert outcome == (0, refusal * len(calls), "")
