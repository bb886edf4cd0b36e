// Extension-module entry point.
//
// PYBIND11_MODULE turns every error raised during start-up into
// ImportError("initialization failed").  Our modules must fail with the
// error itself (a missing required sibling module is the interpreter's
// import error, an interrupt stays an interrupt), so they use this entry
// point instead: multi-phase initialisation whose exec slot leaves errors as
// they were raised.  The module's spec, and so its package, is set before
// the body runs, which relative imports of siblings need.
//
// A sub-interpreter cannot use our modules: the exec slot refuses there with
// an ImportError that says so (module.cpp).
//
// The per-interpreter-GIL declaration below (Python 3.12 on) is there for
// that message alone, not because the modules support such interpreters:
// without it the import machinery refuses an interpreter with a GIL of its
// own before the exec slot runs, with a message that does not say what to
// do.  Declared, every sub-interpreter reaches the one refusal.
#pragma once

#include <pybind11/pybind11.h>

namespace corvel::detail {

// Runs `body` on the module (module.cpp); 0, or -1 with the body's error
// pending.
int exec_module(PyObject* module, void (*body)(pybind11::module_&));

}  // namespace corvel::detail

#if PY_VERSION_HEX >= 0x030C0000
#define CORVEL_INTERPRETERS_SLOT {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#else
#define CORVEL_INTERPRETERS_SLOT
#endif

#define CORVEL_MODULE(name, variable)                                                                   \
    static void corvel_init_##name(::pybind11::module_&);                                               \
    static int corvel_exec_##name(PyObject* module) {                                                   \
        return ::corvel::detail::exec_module(module, &corvel_init_##name);                              \
    }                                                                                                   \
    extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() {                                              \
        static PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&corvel_exec_##name)}, \
                                           CORVEL_INTERPRETERS_SLOT{0, nullptr}};                       \
        static PyModuleDef def = {                                                                      \
            PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr};       \
        return PyModuleDef_Init(&def);                                                                  \
    }                                                                                                   \
    void corvel_init_##name(::pybind11::module_& variable)
