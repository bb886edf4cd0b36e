#include "common/module.hpp"

#include "common/arrays.hpp"
#include "common/call_guard.hpp"
#include "common/pyutil.hpp"
#include "common/threads.hpp"

namespace py = pybind11;

namespace corvel::detail {

int exec_module(PyObject* module, void (*body)(py::module_&)) {
    // Our modules keep process-wide state made in the main interpreter
    // (types, numpy's C interface, pybind11's GIL handling, which knows the
    // main interpreter's thread states only and would wait forever for a GIL
    // that a sub-interpreter's thread holds).  Refused before any of it runs,
    // through the C interface alone.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        const char* name = PyModule_GetName(module);
        if (name == nullptr) return -1;
        PyErr_Format(PyExc_ImportError,
                     "%s cannot be used in a sub-interpreter: import it in the main interpreter "
                     "(the one that started the program)",
                     name);
        return -1;
    }
    // A daemon thread may import the module while the program ends.
    CallScope scope;
    if (!scope.admitted()) return -1;
    try {
        py::detail::get_internals();
        py::module_ m = py::reinterpret_borrow<py::module_>(module);
        body(m);
        prepare_numpy_boundary();
        return 0;
    }
    CORVEL_PASS_FORCED_UNWIND catch (...) { set_error_from_current_exception(PyExc_ImportError); }
    return -1;
}

}  // namespace corvel::detail
