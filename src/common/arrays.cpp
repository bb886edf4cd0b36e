#include "common/arrays.hpp"

#include "common/numpy_walk.hpp"
#include "common/pyutil.hpp"
#include "common/threads.hpp"

#include <cstddef>
#include <cstring>

namespace corvel {

namespace {

using npy = py::detail::npy_api;

// A copy through numpy's C interface: an exact ndarray (ENSUREARRAY), aligned
// and C-contiguous.  `descr` is stolen (null keeps the array's own dtype).
constexpr int kReadable = npy::NPY_ARRAY_ENSUREARRAY_ | npy::NPY_ARRAY_C_CONTIGUOUS_ | npy::NPY_ARRAY_ALIGNED_;

bool flagged(const py::array& a, int flags) { return (a.flags() & flags) == flags; }

// Booleans that numpy would read as True but that are not stored as 1 (a
// view of other bytes): reading them through bool* is undefined.
bool canonical_bools(const py::array& a) {
    const auto* p = static_cast<const unsigned char*>(a.data());
    const auto n = static_cast<std::size_t>(a.size());
    unsigned char any_high = 0;
    auto scan = [&] {
        for (std::size_t i = 0; i < n; ++i) any_high |= static_cast<unsigned char>(p[i] & 0xFEu);
    };
    if (n >= (std::size_t(1) << 16)) {
        without_gil(scan);
    } else {
        scan();
    }
    return any_high == 0;
}

// A new boolean array of the same shape holding bytes != 0.
py::array canonical_copy(const py::array& a) {
    auto& api = npy::get();
    PyObject* descr = api.PyArray_DescrFromType_(npy::NPY_BOOL_);
    if (descr == nullptr) throw py::error_already_set();
    static_assert(sizeof(Py_intptr_t) == sizeof(py::ssize_t), "numpy's dimensions are Py_ssize_t wide");
    PyObject* raw =
        api.PyArray_NewFromDescr_(api.PyArray_Type_, descr, static_cast<int>(a.ndim()),
                                  reinterpret_cast<const Py_intptr_t*>(a.shape()), nullptr, nullptr, 0, nullptr);
    py::array out = steal_or_throw<py::array>(raw);
    const auto* from = static_cast<const unsigned char*>(a.data());
    auto* to = static_cast<unsigned char*>(out.mutable_data());
    for (py::ssize_t i = 0; i < a.size(); ++i) to[i] = from[i] != 0;
    return out;
}

// numpy.generic, looked up without a guard (the GIL serialises the look-up,
// and a second one finds the same type); held for the life of the process,
// as numpy holds it.
PyTypeObject* generic_type = nullptr;

PyTypeObject* numpy_generic() {
    if (generic_type == nullptr) {
        // numpy.bool_ derives from numpy.generic directly, in numpy 1 and 2 alike.
        PyObject* bool_type = npy::get().PyArray_TypeObjectFromType_(npy::NPY_BOOL_);
        if (bool_type == nullptr) throw py::error_already_set();
        PyTypeObject* base = reinterpret_cast<PyTypeObject*>(bool_type)->tp_base;
        Py_INCREF(base);
        Py_DECREF(bool_type);
        generic_type = base;
    }
    return generic_type;
}

[[noreturn]] void not_an_array(const char* source, py::handle got) {
    PyErr_Format(PyExc_TypeError, "%s a numpy.ndarray, got %.200s", source, Py_TYPE(got.ptr())->tp_name);
    throw py::error_already_set();
}

}  // namespace

void prepare_numpy_boundary() {
    PyObject* modules = PyImport_GetModuleDict();
    if (PyDict_GetItemString(modules, "numpy") == nullptr) return;
    try {
        numpy_generic();
    } catch (py::error_already_set& e) {
        if (!recoverable(e)) throw;
    }
}

bool is_ndarray(py::handle x) { return npy::get().PyArray_Check_(x.ptr()); }

bool is_exact_ndarray(py::handle x) { return Py_TYPE(x.ptr()) == npy::get().PyArray_Type_; }

bool is_numpy_scalar(py::handle x) { return PyObject_TypeCheck(x.ptr(), numpy_generic()) != 0; }

py::array readable_array(py::handle arr, const py::dtype* dtype) {
    if (!is_ndarray(arr)) not_an_array("expected", arr);
    py::array a = py::reinterpret_borrow<py::array>(arr);
    const bool dtype_ok =
        dtype == nullptr || a.dtype().is(*dtype) || npy::get().PyArray_EquivTypes_(a.dtype().ptr(), dtype->ptr());
    if (!(is_exact_ndarray(a) && dtype_ok && flagged(a, npy::NPY_ARRAY_ALIGNED_ | npy::NPY_ARRAY_C_CONTIGUOUS_))) {
        PyObject* descr = dtype != nullptr ? py::dtype(*dtype).release().ptr() : nullptr;
        a = steal_or_throw<py::array>(npy::get().PyArray_FromAny_(a.ptr(), descr, 0, 0, kReadable, nullptr));
    }
    if (a.dtype().kind() == 'b' && !canonical_bools(a)) return canonical_copy(a);
    return a;
}

py::array readable_array(py::handle arr, const py::dtype& dtype) { return readable_array(arr, &dtype); }

py::array checked_asarray(py::handle np, py::handle value, py::handle asked, const py::dtype& dtype) {
    py::object arr = numpy_asarray(np, value, asked);
    if (!is_ndarray(arr)) not_an_array("expected numpy.asarray to return", arr);
    return readable_array(arr, dtype);
}

}  // namespace corvel
