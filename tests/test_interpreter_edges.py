"""The edges of the interpreter, each run in a subprocess where a fault ends
or freezes the process: importing a module in a daemon thread while the
program exits, sub-interpreters, a finaliser that calls a module during the
first call into numpy's C interface, and errors that cross a process
boundary."""

import concurrent.futures
import copy
import functools
import pickle
import sys
import textwrap
import warnings

import pytest

# Loaded before any test imports the report module, which looks for it: the
# oldest Matplotlib supported warns of its own use of pyparsing.
with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    try:
        import matplotlib.pyplot  # noqa: F401
    except ImportError:
        pass

MODULES = ["corvel._safety", "corvel.options", "corvel.vesk_call", "corvel.binary", "corvel.gmrfnorm",
           "corvel.corvel_report"]
TIMEOUT = 60


# --------------------------------------------------------------------------
# A daemon thread imports a module while the interpreter exits.

RUNS = 30

# Matplotlib's own set-up of its extensions (ft2font's) does not survive an
# exit in a daemon thread, so the main thread loads them first and the
# report module's import exercises our set-up alone.
LOADED_FIRST = {"corvel.corvel_report": "try:\n    import matplotlib.pyplot\nexcept ImportError:\n    pass\n"}


def _import_seconds(module, run_scripts):
    script = LOADED_FIRST.get(module, "") + \
        f"import time\nt = time.perf_counter()\nimport {module}\nprint(time.perf_counter() - t)"
    (rc, out, err), = run_scripts([script], TIMEOUT)
    assert rc == 0, err
    return float(out)


@pytest.mark.parametrize("module", MODULES)
def test_exit_while_a_daemon_thread_imports(module, run_scripts):
    # The main thread exits at points spread over the import's whole
    # duration (with room for a loaded machine).
    spread = 1.5 * _import_seconds(module, run_scripts)
    scripts = [LOADED_FIRST.get(module, "") + textwrap.dedent(f"""
        import threading, time
        def load():
            import {module}
        threading.Thread(target=load, daemon=True).start()
        time.sleep({spread * i / RUNS!r})
    """) for i in range(RUNS)]
    outcomes = run_scripts(scripts, TIMEOUT)
    failed = [(rc, err[-300:]) for rc, out, err in outcomes if (rc, out, err) != (0, "", "")]
    assert not failed, f"{len(failed)} of {RUNS} runs failed: {failed[:3]}"


# --------------------------------------------------------------------------
# Sub-interpreters: the import refuses at once, saying what to do.

def _subinterpreter_runners():
    """(name, code that runs the string SOURCE in a new sub-interpreter) for
    each way this Python has."""
    runners = []
    if sys.version_info < (3, 13):
        runners.append(("xxsubinterpreters",
                        "import _xxsubinterpreters as I\niid = I.create()\n"
                        "try:\n    I.run_string(iid, SOURCE)\nfinally:\n    I.destroy(iid)"))
    if sys.version_info >= (3, 13):
        runners.append(("isolated",
                        "import _interpreters as I\niid = I.create()\n"
                        "try:\n    I.exec(iid, SOURCE)\nfinally:\n    I.destroy(iid)"))
        runners.append(("legacy",
                        "import _interpreters as I\niid = I.create(I.new_config('legacy'))\n"
                        "try:\n    I.exec(iid, SOURCE)\nfinally:\n    I.destroy(iid)"))
    runners.append(("testcapi", "import _testcapi\nassert _testcapi.run_in_subinterp(SOURCE) == 0"))
    available = []
    for name, code in runners:
        module = code.split()[1]
        try:
            __import__(module)
        except ImportError:
            continue
        available.append(pytest.param(code, id=name))
    return available


@pytest.mark.parametrize("runner", _subinterpreter_runners())
def test_a_sub_interpreter_refuses_every_module(runner, run_scripts):
    source = textwrap.dedent(f"""
        import sys
        for name in {MODULES!r}:
            try:
                __import__(name)
            except ImportError as error:
                print(name, "|", error)
            else:
                print(name, "| imported")
    """)
    (rc, out, err), = run_scripts([f"SOURCE = {source!r}\n{runner}"], TIMEOUT)
    assert rc == 0, err
    refusals = [line.split(" | ") for line in out.splitlines()]
    assert refusals == [[name, f"{name} cannot be used in a sub-interpreter: import it in the main interpreter "
                                "(the one that started the program)"] for name in MODULES]


def test_the_main_interpreter_imports_after_a_sub_interpreter_refused(run_scripts):
    runners = _subinterpreter_runners()
    if not runners:
        pytest.skip("this Python has no sub-interpreters to run")
    source = "try:\n    import corvel._safety\nexcept ImportError:\n    pass\n"
    script = f"SOURCE = {source!r}\n{runners[0].values[0]}\n" + textwrap.dedent("""
        from corvel import _safety
        print(_safety._as_float_list("x", [1.0, 2.0]))
    """)
    (rc, out, err), = run_scripts([script], TIMEOUT)
    assert (rc, out) == (0, "[1.0, 2.0]\n"), err


# --------------------------------------------------------------------------
# A call from a finaliser or a collector callback while the process's first
# call sets up numpy's C interface.

HOLDER = """
    class Holder:
        def __init__(self):
            self.me = self
        def __del__(self):
            _safety.enforce_offset_values({"offset": [0.5]})
"""
HOLDERS = HOLDER + """
    gc.disable()
    for _ in range(2000):
        Holder()
    gc.enable()
"""
CALLBACK = """
    busy = False
    def callback(phase, info):
        global busy
        if phase == "start" and not busy:
            busy = True
            try:
                _safety.enforce_offset_values({"offset": [0.5]})
            finally:
                busy = False
    gc.callbacks.append(callback)
"""
# A collection (of a new Holder, where there is one) at the start of every
# Python function of numpy's version module, which the set-up of numpy's C
# interface parses numpy's version with.
COLLECT_IN_VERSION_PARSING = """
    def collect(frame, event, arg):
        if event == "call" and frame.f_code.co_filename.endswith("_version.py"):
            if "Holder" in globals():
                Holder()
            gc.collect()
    sys.setprofile(collect)
"""


@pytest.mark.parametrize("setup", [HOLDERS, CALLBACK, HOLDER + COLLECT_IN_VERSION_PARSING,
                                   CALLBACK + COLLECT_IN_VERSION_PARSING],
                         ids=["finaliser", "gc-callback", "finaliser-in-version-parsing",
                              "gc-callback-in-version-parsing"])
def test_a_call_from_a_finaliser_during_the_first_array_call(setup, run_scripts):
    script = "import gc, sys\nimport numpy as np\nfrom corvel import _safety\n" + textwrap.dedent(setup) + \
        textwrap.dedent("""
            print(_safety._as_float_list("x", [0.5, 1.5]))
            sys.setprofile(None)
            gc.callbacks.clear()
        """)
    (rc, out, err), = run_scripts([script], timeout=20)
    assert (rc, out, err) == (0, "[0.5, 1.5]\n", "")


# --------------------------------------------------------------------------
# Errors cross a process boundary (pickle, a process pool) and copies as the
# documented type with their message.

def _without(attribute, call):
    """Code for exec() that makes `call` with the report's optional library
    `attribute` missing."""
    return textwrap.dedent(f"""
        from corvel import corvel_report as R
        saved, R.{attribute} = R.{attribute}, None
        try:
            {call}
        finally:
            R.{attribute} = saved
    """)


def _report_errors(tmp_path):
    """(callable and arguments, documented type, message) for each kind of
    refusal of the report that tells a user's mistake from a fault; each
    callable pickles, for a process pool."""
    pytest.importorskip("pandas")
    empty_run = tmp_path / "empty"
    empty_run.mkdir()
    results = {"marginals.fixed": {"x": {"x": [0.0, 1.0], "y": [1.0, 1.0]}}}
    from corvel import corvel_report as R
    if R.plt is None:
        pytest.skip("the report module found no usable matplotlib.pyplot when it was imported")
    return [
        ((R.ensure_results, str(empty_run)), RuntimeError, "collect_vesk_results returned no results."),
        ((R.plot_fixed_marginals, {"marginals.fixed": {}}), ValueError, "No marginals.fixed available to plot."),
        ((functools.partial(R.save_fixed_marginals_grid, out_dir=str(tmp_path), fmt="nope"), results),
         ValueError, None),
        ((exec, _without("pd", f"R.save_summary_tables({{}}, out_dir={str(tmp_path)!r})")), RuntimeError,
         "pandas is required to export summary tables."),
        ((exec, _without("plt", f"R.plot_fixed_marginals({results!r})")), RuntimeError,
         "matplotlib is required for plotting."),
    ]


def _raised(call):
    fn, *args = call
    with pytest.raises(Exception) as info:
        fn(*args)
    return info.value


def _safety_error():
    from corvel import _safety
    with pytest.raises(_safety.SafetyError) as info:
        _safety.enforce_offset_values({"offset": ["a"]})
    return info.value


def test_report_refusals_pickle_and_copy_as_their_documented_type(tmp_path):
    from corvel import corvel_report as R
    user_errors = (R._MissingLibraryError, R._NoResultsError, R._NoFixedMarginalsError, R._FormatError)
    for call, documented, message in _report_errors(tmp_path):
        error = _raised(call)
        assert isinstance(error, user_errors) and isinstance(error, documented)
        error.detail = "kept"
        for again in (pickle.loads(pickle.dumps(error)), copy.copy(error), copy.deepcopy(error)):
            assert type(again) is documented
            assert again.args == error.args and str(again) == str(error)
            assert again.detail == "kept"
        if message is not None:
            assert str(error) == message


def test_the_gate_refusal_pickles_as_itself():
    from corvel import _safety
    error = _safety_error()
    again = pickle.loads(pickle.dumps(error))
    assert type(again) is _safety.SafetyError and again.args == error.args


@pytest.fixture(scope="module")
def pool():
    with concurrent.futures.ProcessPoolExecutor(max_workers=1) as executor:
        yield executor


def test_refusals_cross_a_process_pool(pool, tmp_path):
    from corvel import _safety
    for call, documented, message in _report_errors(tmp_path):
        expected = _raised(call)
        with pytest.raises(documented) as info:
            pool.submit(*call).result(timeout=TIMEOUT)
        assert type(info.value) is documented and str(info.value) == str(expected)
    with pytest.raises(_safety.SafetyError) as info:
        pool.submit(_safety.enforce_offset_values, {"offset": ["a"]}).result(timeout=TIMEOUT)
    assert str(info.value) == str(_safety_error())
