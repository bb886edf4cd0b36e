#include "common/threads.hpp"

#include "common/call_guard.hpp"

namespace corvel {

void Unlocked::relock(PyThreadState* state) noexcept {
#if CORVEL_FORCED_UNWIND
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        // Unwinding would release Python objects without the GIL while the
        // interpreter exits.
        detail::stop_if_exiting();
        throw;
    }
#else
    PyEval_RestoreThread(state);
#endif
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
