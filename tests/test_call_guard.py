"""The call guard against the ordinary calls it must let through, in every
context a caller can be in (threads, small stacks, stacks of their own,
greenlets), and against the faults it stops: a chain of conversions that
call back into the modules, and threads that the exiting interpreter ends.
Each case runs in a fresh interpreter, where a fault ends or freezes only
that process."""

import os
import shutil
import subprocess
import sysconfig
import textwrap

import pytest

TIMEOUT = 60
# AddressSanitizer keeps its own stacks for frames whose locals escape and
# reserves terabytes of address space: the stack-limit cases below do not
# apply to a sanitizer build.  Nor does it follow a switch of stacks that is
# not announced to it (greenlet's copies, swapcontext): it reports the frames
# of a switched stack as overflows of their variables.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
switches_stacks = pytest.mark.skipif(SANITIZED, reason="AddressSanitizer does not follow unannounced stack switches")


@pytest.fixture
def run_child(run_scripts):
    """Runs one script in a fresh interpreter; its output, once it exited 0."""

    def run(script, timeout=TIMEOUT):
        (rc, out, err), = run_scripts([textwrap.dedent(script)], timeout)
        assert rc == 0, err[-2000:]
        return out

    return run


# --------------------------------------------------------------------------
# A small C library that puts a caller in the places a C program can: on a
# stack of its own (makecontext/swapcontext, as fibers, stackful coroutines
# and host languages' task stacks do), inside a cleanup region or a once
# routine of the C library, in a thread of its own that it ends itself at the
# process's exit, and in the destructor of a thread's key.

HELPER_C = r"""
#include <Python.h>
#include <pthread.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

static int call_ok(PyObject *fn) {
    PyObject *result = PyObject_CallObject(fn, NULL);
    if (result == NULL) {
        PyErr_Print();
        return 0;
    }
    Py_DECREF(result);
    return 1;
}

static _Thread_local void (*target)(void);

static void trampoline(void) { target(); }

int run_on_own_stack(void (*fn)(void), size_t size) {
    ucontext_t back, fiber;
    void *stack = mmap(NULL, size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return -1;
    target = fn;
    if (getcontext(&fiber) != 0) return -1;
    fiber.uc_stack.ss_sp = stack;
    fiber.uc_stack.ss_size = size;
    fiber.uc_link = &back;
    makecontext(&fiber, trampoline, 0);
    if (swapcontext(&back, &fiber) != 0) return -1;
    munmap(stack, size);
    return 0;
}

static void nothing(void *arg) { (void)arg; }

int call_in_cleanup_region(PyObject *fn) {
    int ok;
    pthread_cleanup_push(nothing, NULL);
    ok = call_ok(fn);
    pthread_cleanup_pop(0);
    return ok;
}

static _Thread_local PyObject *once_fn;
static _Thread_local int once_ok;

static void once_routine(void) { once_ok = call_ok(once_fn); }

int call_in_once_routine(PyObject *fn) {
    pthread_once_t once = PTHREAD_ONCE_INIT;
    once_fn = fn;
    once_ok = 0;
    pthread_once(&once, once_routine);
    return once_ok;
}

/* A worker of the library's own: it calls into Python once, then waits
   until the library's shutdown, run by exit(), ends it (0: it returns,
   1: pthread_exit, 2: cancelled) and joins it. */
static pthread_t worker;
static PyObject *worker_fn;
static int worker_end;
static volatile int released;

static void *work(void *arg) {
    PyGILState_STATE gil = PyGILState_Ensure();
    call_ok(worker_fn);
    PyGILState_Release(gil);
    (void)arg;
    while (!released) usleep(1000);
    if (worker_end == 1) pthread_exit(NULL);
    return NULL;
}

static void shut_down(void) {
    if (worker_end == 2) pthread_cancel(worker);
    released = 1;
    pthread_join(worker, NULL);
}

int start_worker(PyObject *fn, int end) {
    Py_INCREF(fn);
    worker_fn = fn;
    worker_end = end;
    if (atexit(shut_down) != 0) return -1;
    return pthread_create(&worker, NULL, work, NULL);
}

/* n short threads, one after the other, each calling `fn` twice: in its
   body and in the destructor of a key, which runs after the thread's C++
   thread-locals are gone.  Called without the GIL. */
static pthread_key_t key;
static PyObject *key_fn;

static void call_with_gil(void) {
    PyGILState_STATE gil = PyGILState_Ensure();
    call_ok(key_fn);
    PyGILState_Release(gil);
}

static void at_key_end(void *value) {
    (void)value;
    call_with_gil();
}

static void *short_life(void *arg) {
    call_with_gil();
    pthread_setspecific(key, arg);
    return NULL;
}

int run_short_threads(PyObject *fn, int n) {
    static int made;
    if (!made && pthread_key_create(&key, at_key_end) != 0) return -1;
    made = 1;
    key_fn = fn;
    for (int i = 0; i < n; ++i) {
        pthread_t t;
        if (pthread_create(&t, NULL, short_life, &key) != 0) return -1;
        pthread_join(t, NULL);
    }
    return 0;
}
"""


def compile_c(tmp_path_factory, name, source, *options):
    """Compiles `source` into `name` in a folder of its own, with the
    interpreter's compiler and headers; the test is skipped where that does
    not work."""
    compiler = (sysconfig.get_config_var("CC") or "cc").split()
    if shutil.which(compiler[0]) is None:
        pytest.skip(f"no C compiler ({compiler[0]}) to build {name}")
    folder = tmp_path_factory.mktemp(name)
    (folder / (name + ".c")).write_text(source)
    output = folder / name
    built = subprocess.run(compiler + ["-O1", "-pthread", "-I", sysconfig.get_paths()["include"], "-o", str(output),
                                       str(folder / (name + ".c"))] + list(options),
                           capture_output=True, text=True)
    if built.returncode != 0:
        pytest.skip(f"the C compiler could not build {name}: {built.stderr[-500:]}")
    return str(output)


@pytest.fixture(scope="module")
def helper(tmp_path_factory):
    """Path of the compiled helper library."""
    return compile_c(tmp_path_factory, "helper.so", HELPER_C, "-shared", "-fPIC")


def on_own_stack(library, body, stack_mib=8):
    """Script: `body` (which defines run()) and a call of run() on a stack of
    its own of `stack_mib` MiB."""
    return textwrap.dedent(f"""
        import ctypes
        lib = ctypes.PyDLL({library!r})
        CALLBACK = ctypes.CFUNCTYPE(None)
        lib.run_on_own_stack.argtypes = [CALLBACK, ctypes.c_size_t]

        def own_stack(fn):
            outcome = []
            def entry():
                try:
                    outcome.append(fn())
                except BaseException as error:
                    outcome.append(error)
            callback = CALLBACK(entry)
            assert lib.run_on_own_stack(callback, {stack_mib} << 20) == 0
            return outcome[0]
    """) + textwrap.dedent(body)


ORDINARY_CALLS = """
    import threading
    import numpy as np
    from corvel import _safety, binary, gmrfnorm

    def calls():
        return (_safety._as_float_list("x", [1.0, 2.0]),
                gmrfnorm.gmrfnorm(np.eye(2)).tolist(),
                binary.vesk_interpret_vector([0.0, 2.0, 1.0, 5.0]).tolist())
"""
WHERE = {
    "main thread": "print(calls()); print(own_stack(calls))",
    "main thread, first call there": "print(own_stack(calls)); print(calls())",
    "other thread": """
        print(calls())
        result = []
        worker = threading.Thread(target=lambda: result.append(own_stack(calls)))
        worker.start(); worker.join()
        print(result[0])
    """,
}


@pytest.mark.parametrize("where", list(WHERE))
def test_calls_on_a_stack_of_their_own_run(helper, where, run_child):
    script = on_own_stack(helper, textwrap.dedent(ORDINARY_CALLS) + textwrap.dedent(WHERE[where]))
    on_thread_stack, on_own = run_child(script).splitlines()
    assert on_own == on_thread_stack and on_own.startswith("([1.0, 2.0], ")


# A chain of conversions, each calling back into a module: __float__ in
# Python, or in C alone (functools.partial over math.fsum over map), which
# the interpreter's count of Python frames never sees.
CHAINS = {
    "python": """
        class F:
            def __init__(self, inner):
                self.inner = inner
            def __float__(self):
                return _safety._as_float_list("x", [self.inner])[0]
        def level(inner):
            return F(inner)
    """,
    "c-only": """
        import functools, itertools, math
        def level(inner):
            values = map(_safety._as_float_list, itertools.repeat("x", 1), [[inner]])
            return type("F", (), {"__float__": functools.partial(math.fsum, itertools.chain.from_iterable(values))})()
    """,
}


def chain_script(chain, depth):
    return textwrap.dedent("""
        from corvel import _safety
    """) + textwrap.dedent(CHAINS[chain]) + textwrap.dedent(f"""
        value = 1.0
        for _ in range({depth}):
            value = level(value)

        def run():
            try:
                _safety._as_float_list("x", [value])
                return "returned"
            except RecursionError:
                return "RecursionError"
    """)


@switches_stacks
@pytest.mark.parametrize("stack_mib", [1, 8])
@pytest.mark.parametrize("chain", list(CHAINS))
def test_a_chain_on_a_stack_of_its_own_ends_in_recursion_error(helper, chain, stack_mib, run_child):
    # Outside the thread's stack the stack's bounds are unknown: the chain
    # ends before it can run out of the smallest stack that a fiber keeps.
    script = on_own_stack(helper, chain_script(chain, 30000) + "print(own_stack(run))", stack_mib=stack_mib)
    assert run_child(script) == "RecursionError\n"


@pytest.mark.skipif(SANITIZED, reason="the sanitizer keeps frames on stacks of its own")
def test_the_main_stack_is_guarded_after_a_first_call_elsewhere(helper, run_child):
    # The import and the first call run on a stack of their own; a chain at
    # a raised recursion limit on the main stack later still ends in
    # RecursionError, not in a crash.
    script = on_own_stack(helper, textwrap.dedent("""
        import sys
        def first():
            global _safety
            from corvel import _safety
            return _safety._as_float_list("x", [1.0])
        assert own_stack(first) == [1.0]
    """) + chain_script("python", 30000).replace("from corvel import _safety", "") + textwrap.dedent("""
        sys.setrecursionlimit(100000)
        print(run())
    """))
    assert run_child(script) == "RecursionError\n"


# The stack limit (MiB) at the first call, when it is set then, and after
# it; what a chain of 2000 levels then gives.  Each level costs several
# kilobytes of native stack: 2000 levels fit in 256 MiB, not in the default
# 8 MiB or in 1 MiB.
LIMITS = {
    "raised to 256 MiB": (None, 256, "returned"),
    "lowered to 1 MiB": (None, 1, "RecursionError"),
    "lowered from 256 MiB to 1 MiB": (256, 1, "RecursionError"),
}


@pytest.mark.skipif(SANITIZED, reason="the sanitizer keeps frames on stacks of its own")
@pytest.mark.parametrize("first", ["here", "on a stack of its own"])
@pytest.mark.parametrize("limits", list(LIMITS))
def test_the_main_thread_follows_a_stack_limit_set_after_its_first_call(helper, first, limits, run_child):
    at_first, after, expected = LIMITS[limits]
    first_call = 'own_stack(lambda: _safety._as_float_list("x", [1.0]))' if first != "here" else \
        '_safety._as_float_list("x", [1.0])'
    # The limit at the first call is set before the import, whose set-up
    # is the thread's first call.
    script = on_own_stack(helper, textwrap.dedent(f"""
        import resource, sys
        def set_limit(mib):
            resource.setrlimit(resource.RLIMIT_STACK, (mib << 20, resource.getrlimit(resource.RLIMIT_STACK)[1]))
        if {at_first}:
            set_limit({at_first})
    """) + chain_script("python", 2000) + textwrap.dedent(f"""
        sys.setrecursionlimit(20000)
        {first_call}
        set_limit({after})
        print(run())
    """))
    assert run_child(script) == expected + "\n"


@pytest.mark.parametrize("stack_kib", [128, 256, 1024])
def test_ordinary_calls_on_small_thread_stacks(stack_kib, run_child):
    out = run_child(textwrap.dedent(ORDINARY_CALLS) + textwrap.dedent(f"""
        threading.stack_size({stack_kib} << 10)
        result = []
        worker = threading.Thread(target=lambda: result.append(calls()))
        worker.start(); worker.join()
        print(repr(result[0]) == repr(calls()), result[0][0])
    """))
    assert out == "True [1.0, 2.0]\n"


# --------------------------------------------------------------------------
# Greenlets switch stacks in the middle of a call and end their calls in any
# order; the process must exit cleanly when such a thread is a daemon thread
# ended by the exiting interpreter.

RUNS = 8

def assert_clean_exits(outcomes):
    failed = [(rc, err[-300:]) for rc, out, err in outcomes if (rc, out, err) != (0, "", "")]
    assert not failed, f"{len(failed)} of {len(outcomes)} runs failed: {failed[:3]}"


# Which greenlet to switch to, in turn, from the hub.
GREENLET_ORDERS = {
    # g1's call ends first, then g2's: the order in which they began.
    "interleaved": [1, 2, 1, 2],
    # g2's call begins and ends inside g1's.
    "nested": [1, 2, 2, 1],
    # g2's call ends first; g1 stays inside its call.
    "one left inside": [1, 2, 2],
}

# Two greenlets in one thread, each inside a call that switches back to the
# hub from a conversion; `done` receives each call's result.
TWO_GREENLETS = """
    import greenlet

    def two_greenlets(order, done=lambda result: None):
        hub = greenlet.getcurrent()
        class Switch:
            def __float__(self):
                hub.switch()
                return 1.0
        call = lambda: done(_safety._as_float_list("x", [Switch(), 2.0]))
        greenlets = {1: greenlet.greenlet(call), 2: greenlet.greenlet(call)}
        for which in order:
            greenlets[which].switch()
"""


def greenlet_script(order, daemon):
    """The two greenlets in a thread; a daemon thread stays alive and the
    main thread exits; else the calls' results are printed."""
    return textwrap.dedent("""
        import threading, time
        from corvel import _safety
    """) + textwrap.dedent(TWO_GREENLETS) + textwrap.dedent(f"""
        results = []

        def work():
            two_greenlets({GREENLET_ORDERS[order]}, results.append)
            while {daemon}:
                time.sleep(0.001)

        thread = threading.Thread(target=work, daemon={daemon})
        thread.start()
        if {daemon}:
            time.sleep(0.3)
        else:
            thread.join()
            print(results, _safety._as_float_list("x", [3.0]))
    """)


@switches_stacks
@pytest.mark.parametrize("order", list(GREENLET_ORDERS))
def test_greenlets_in_a_daemon_thread_at_exit(order, run_scripts):
    pytest.importorskip("greenlet")
    assert_clean_exits(run_scripts([greenlet_script(order, daemon=True)] * RUNS))


@switches_stacks
@pytest.mark.parametrize("order, returned", [("interleaved", 2), ("nested", 2), ("one left inside", 1)])
def test_greenlet_calls_return_their_values(order, returned, run_child):
    pytest.importorskip("greenlet")
    assert run_child(greenlet_script(order, daemon=False)) == f"{[[1.0, 2.0]] * returned} [3.0]\n"


@switches_stacks
def test_gevent_tasks_in_a_daemon_thread_at_exit(run_scripts):
    # Both tasks stay inside their calls, switching to the hub at every
    # item.  (A gevent thread that the exiting interpreter ends outside any
    # of our calls is gevent's own matter: with numpy loaded and no corvel,
    # it corrupts the heap as it unwinds.)
    pytest.importorskip("gevent")
    script = textwrap.dedent("""
        import threading, time
        import gevent
        from corvel import _safety

        def values():
            while True:
                gevent.sleep(0)
                yield 1.0

        def work():
            tasks = [gevent.spawn(_safety.enforce_offset_values, {"offset": values()}) for _ in range(2)]
            gevent.joinall(tasks)

        threading.Thread(target=work, daemon=True).start()
        time.sleep(0.3)
    """)
    assert_clean_exits(run_scripts([script] * RUNS))


def test_short_threads_then_a_daemon_thread_at_exit(run_scripts):
    # Each short thread makes its record and leaves it at its end; the C
    # library hands their descriptors to the threads that follow.
    script = textwrap.dedent("""
        import threading, time
        from corvel import _safety, gmrfnorm

        def call():
            _safety._as_float_list("x", [1.0])
            gmrfnorm.gmrfnorm([[2.0]])

        for _ in range(20):
            batch = [threading.Thread(target=call) for _ in range(10)]
            for t in batch: t.start()
            for t in batch: t.join()

        def loop():
            while True:
                call()
        threading.Thread(target=loop, daemon=True).start()
        time.sleep(0.2)
    """)
    assert_clean_exits(run_scripts([script] * RUNS))


# --------------------------------------------------------------------------
# Threads that the exiting interpreter ends inside a call are stopped before
# any of our frames is unwound, whatever cleanup regions the caller had
# opened; threads that end outside our calls end as they would without us.

# A call that stays inside the module until the interpreter exits: each item
# releases the GIL, and the iterator, which only the call holds, tells on
# stderr if the call's frames are unwound.
INSIDE_A_CALL = """
    import ctypes, os, threading, time
    from corvel import _safety

    class Item:
        def __float__(self):
            time.sleep(0.002)
            return 1.0

    class Items:
        def __next__(self):
            return Item()
        def __del__(self):
            os.write(2, b"the call's frames were unwound\\n")

    class Endless:
        def __iter__(self):
            return Items()

    def stay_inside():
        _safety._as_float_list("x", Endless())

    def first_call():
        _safety._as_float_list("x", [1.0])
"""

REGIONS = ["call_in_cleanup_region", "call_in_once_routine"]
WHEN = {
    # The thread's first call is an ordinary one; the call that stays
    # inside runs in the region.
    "later call there": "first_call(); lib.{region}(stay_inside)",
    # The thread's first call runs in the region; the call that stays
    # inside is an ordinary one.
    "first call there": "lib.{region}(first_call); stay_inside()",
}


@pytest.mark.parametrize("when", list(WHEN))
@pytest.mark.parametrize("region", REGIONS)
def test_a_thread_in_a_callers_cleanup_region_stops_at_exit(helper, region, when, run_scripts):
    script = textwrap.dedent(INSIDE_A_CALL) + textwrap.dedent(f"""
        lib = ctypes.PyDLL({helper!r})
        getattr(lib, {region!r}).argtypes = [ctypes.py_object]
        def work():
            {WHEN[when].format(region=region)}
        threading.Thread(target=work, daemon=True).start()
        time.sleep(0.2)
    """)
    assert_clean_exits(run_scripts([script] * RUNS))


CALLS_BEFORE = {
    "one call": """
        def calls():
            _safety._as_float_list("x", [1.0])
    """,
    # Two greenlets' calls that end in another order than they began.
    "calls ended out of order": textwrap.dedent(TWO_GREENLETS) + textwrap.dedent("""
        def calls():
            two_greenlets([1, 2, 1, 2])
    """),
}


@pytest.mark.parametrize("calls", [
    "one call", pytest.param("calls ended out of order", marks=switches_stacks)])
@pytest.mark.parametrize("end", ["returns", "pthread_exit", "cancelled"])
def test_a_c_library_thread_that_called_once_ends_at_exit(helper, end, calls, run_scripts):
    # The library's worker calls a module, long before the program ends; the
    # library's own shutdown, run by exit() after the interpreter has
    # finalised, ends the worker and joins it.
    if calls != "one call":
        pytest.importorskip("greenlet")
    script = textwrap.dedent("""
        import ctypes, threading
        from corvel import _safety
    """) + textwrap.dedent(CALLS_BEFORE[calls]) + textwrap.dedent(f"""
        lib = ctypes.PyDLL({helper!r})
        lib.start_worker.argtypes = [ctypes.py_object, ctypes.c_int]
        called = threading.Event()
        def once():
            calls()
            called.set()
        assert lib.start_worker(once, {["returns", "pthread_exit", "cancelled"].index(end)}) == 0
        assert called.wait(10)
    """)
    assert_clean_exits(run_scripts([script] * RUNS, timeout=30))


def test_calls_from_a_key_destructor_leave_nothing_behind(helper, run_child):
    # Each thread calls a module in its body and again from a key's
    # destructor, after its C++ thread-locals are gone.
    script = textwrap.dedent(f"""
        import ctypes
        from corvel import _safety
        lib = ctypes.CDLL({helper!r})
        lib.run_short_threads.argtypes = [ctypes.py_object, ctypes.c_int]

        class Mallinfo2(ctypes.Structure):
            _fields_ = [(name, ctypes.c_size_t) for name in
                        ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
                         "uordblks", "fordblks", "keepcost")]
        libc = ctypes.CDLL(None)
        libc.mallinfo2.restype = Mallinfo2

        call = lambda: _safety._as_float_list("x", [1.0])
        assert lib.run_short_threads(call, 500) == 0
        before = libc.mallinfo2().uordblks
        assert lib.run_short_threads(call, 10000) == 0
        print(libc.mallinfo2().uordblks - before)
    """)
    grown = int(run_child(script))
    assert grown < 10000 * 8, f"{grown} bytes more in use after 10,000 threads"


# An embedder: a C program that runs the interpreter, lets a thread of its
# own call a module, finalises the interpreter and then ends and joins that
# thread.

EMBEDDER_C = r"""
#include <Python.h>
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

static volatile int called, released;
static const char *code;
static int ends_itself;

static void *work(void *arg) {
    PyGILState_STATE gil = PyGILState_Ensure();
    if (PyRun_SimpleString(code) != 0) fprintf(stderr, "the thread's code failed\n");
    PyGILState_Release(gil);
    called = 1;
    while (!released) usleep(1000);
    if (ends_itself) pthread_exit(NULL);
    return arg;
}

int main(int argc, char **argv) {
    if (argc != 4) return 2;
    code = argv[2];
    ends_itself = argv[3][0] == '1';
    Py_Initialize();
    if (PyRun_SimpleString(argv[1]) != 0) return 3;
    PyThreadState *state = PyEval_SaveThread();
    pthread_t thread;
    if (pthread_create(&thread, NULL, work, NULL) != 0) return 4;
    while (!called) usleep(1000);
    PyEval_RestoreThread(state);
    if (Py_FinalizeEx() != 0) return 5;
    released = 1;
    pthread_join(thread, NULL);
    puts("joined");
    return 0;
}
"""


@pytest.fixture(scope="module")
def embedder(tmp_path_factory):
    """Path of the compiled embedding program; skipped where the interpreter
    has no shared library."""
    if SANITIZED:
        pytest.skip("the embedding program is not built with the sanitizer")
    config = sysconfig.get_config_var
    if not config("Py_ENABLE_SHARED"):
        pytest.skip("the interpreter has no shared library to embed")
    libdir = config("LIBDIR")
    return compile_c(tmp_path_factory, "embedder", EMBEDDER_C, "-L", libdir, "-lpython" + config("LDVERSION"),
                     "-Wl,-rpath," + libdir)


@pytest.mark.parametrize("ends_itself", [False, True], ids=["returns", "pthread_exit"])
def test_an_embedders_thread_ends_after_the_interpreter_is_finalised(embedder, ends_itself):
    site_dirs = sorted({sysconfig.get_paths()["purelib"], sysconfig.get_paths()["platlib"]})
    setup = "import site\n" + "".join(f"site.addsitedir({d!r})\n" for d in site_dirs)
    code = 'from corvel import _safety\nassert _safety._as_float_list("x", [1.0]) == [1.0]\n'
    for _ in range(RUNS):
        done = subprocess.run([embedder, setup, code, "1" if ends_itself else "0"], capture_output=True,
                              text=True, timeout=TIMEOUT)
        assert (done.returncode, done.stdout, done.stderr) == (0, "joined\n", "")
