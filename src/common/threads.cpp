#include "common/threads.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

#if defined(CORVEL_HAVE_PTHREAD_CLEANUP)
// glibc runs these records when a thread is cancelled or calls pthread_exit,
// from the first frame unwound on, whose stack lies above every record not
// kept on the stack (as ours are): before any cleanup of any frame.
extern "C" void _pthread_cleanup_push(_pthread_cleanup_buffer*, void (*)(void*), void*) noexcept;
extern "C" void _pthread_cleanup_pop(_pthread_cleanup_buffer*, int) noexcept;
#endif

namespace corvel {

namespace {

[[maybe_unused]] bool interpreter_exiting() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// The thread waits here until the process ends; signals go to the others.
[[noreturn, maybe_unused]] void stop_thread() noexcept {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) pause();
}

}  // namespace

#if defined(CORVEL_HAVE_PTHREAD_CLEANUP)
struct ExitGuard::Record {
    _pthread_cleanup_buffer buffer;
};

namespace {
void on_thread_exit(void*) {
    if (interpreter_exiting()) stop_thread();
}
}  // namespace

// On the heap: a record on the stack would only run once the frames below
// it were unwound.
ExitGuard::ExitGuard() : record_(new Record) { _pthread_cleanup_push(&record_->buffer, &on_thread_exit, nullptr); }

ExitGuard::~ExitGuard() {
    _pthread_cleanup_pop(&record_->buffer, 0);
    delete record_;
}
#else
struct ExitGuard::Record {};
ExitGuard::ExitGuard() : record_(nullptr) {}
ExitGuard::~ExitGuard() = default;
#endif

void Unlocked::relock(PyThreadState* state) {
#if CORVEL_FORCED_UNWIND
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        // Unwinding would release Python objects without the GIL while the
        // interpreter exits.
        if (interpreter_exiting()) stop_thread();
        throw;
    }
#else
    PyEval_RestoreThread(state);
#endif
}

namespace {

// The lowest address that the calling thread's stack may reach, plus the
// margin; null when unknown.  Found once per thread.
const char* stack_floor() {
#if defined(__linux__)
    thread_local const char* floor = nullptr;
    thread_local bool known = false;
    if (!known) {
        known = true;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void* low = nullptr;
            std::size_t size = 0;
            if (pthread_attr_getstack(&attr, &low, &size) == 0 && low != nullptr && size > 0) {
                const std::size_t margin = std::min<std::size_t>(std::size_t(256) << 10, size / 8);
                floor = static_cast<const char*>(low) + margin;
            }
            pthread_attr_destroy(&attr);
        }
    }
    return floor;
#else
    return nullptr;
#endif
}

}  // namespace

bool stack_has_room() {
    const char* floor = stack_floor();
    // The stack grows down on every platform that we build for.  The frame's
    // address, not a local's: a sanitizer may keep locals elsewhere.
    if (floor == nullptr || static_cast<const char*>(__builtin_frame_address(0)) >= floor) return true;
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while calling a corvel function");
    return false;
}

namespace {

// A Python function that does nothing: entering it runs the interpreter's
// check between bytecodes, which hands the GIL to a thread that asked for it
// (the interpreter asks the holder once a waiter has seen no switch for a
// switch interval) and runs pending signal handlers.  Releasing and
// re-taking the GIL ourselves would not do: the waiter counts that as a
// switch and never asks, and this thread takes the GIL straight back.
// Made on first use under the GIL, with no lock (making it runs bytecode, so
// another thread may get the GIL meanwhile and make one too); never
// released, as it must outlive every call, up to the interpreter's end.
PyObject* boundary = nullptr;

PyObject* make_boundary() {
    PyObject* globals = PyDict_New();
    if (globals == nullptr) throw py::error_already_set();
    PyObject* fn = nullptr;
    if (PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) == 0) {
        fn = PyRun_String("lambda: None", Py_eval_input, globals, globals);
    }
    Py_DECREF(globals);
    if (fn == nullptr) throw py::error_already_set();
    return fn;
}

}  // namespace

void Pacer::check() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    if (boundary == nullptr) {
        PyObject* fn = make_boundary();
        if (boundary == nullptr) {
            boundary = fn;
        } else {
            Py_DECREF(fn);
        }
    }
    PyObject* none = PyObject_CallNoArgs(boundary);
    if (none == nullptr) throw py::error_already_set();
    Py_DECREF(none);
}

}  // namespace corvel
