/*
 * Turns Python values into ndarrays that native loops can read through typed pointers.
 * checked_asarray calls the caller's asarray and checks the result against numpy's C-level array
 * type, never a module attribute. readable_array keeps an array that is exactly an ndarray, has an
 * equivalent dtype and is aligned and C-contiguous; otherwise it copies it through numpy's C
 * interface. Boolean arrays holding any byte other than 0 or 1 are then replaced by a canonical
 * copy.
 */
#include "common/arrays.hpp"

#include "common/numpy_walk.hpp"
#include "common/pyutil.hpp"
#include "common/threads.hpp"

#include <cstddef>
#include <utility>

namespace corvel {

namespace {

// A copy through numpy's C interface: an exact ndarray (ENSUREARRAY), aligned
// and C-contiguous.
constexpr int kReadable = npy_flag::ensurearray | npy_flag::c_contiguous | npy_flag::aligned;

// Booleans that numpy would read as True but that are not stored as 1 (a
// view of other bytes): reading them through bool* is undefined.
bool canonical_bools(const Array& a) {
    const auto* p = a.data_as<unsigned char>();
    const auto n = static_cast<std::size_t>(a.size());
    unsigned char any_high = 0;
    auto scan = [&] {
        // Each byte's bits above the lowest are ORed in with no early exit: for example, a byte of
        // 2 leaves any_high at 2. For 65536 bytes or more, the scan runs without the GIL.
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
Array canonical_copy(const Array& a) {
    Array out = new_array(npy_type::boolean, a.ndim(), a.shape());
    const auto* from = a.data_as<unsigned char>();
    auto* to = out.mutable_data_as<unsigned char>();
    // A byte of 0 stays 0; any other byte, such as 2 or 255, becomes 1.
    for (Py_ssize_t i = 0; i < a.size(); ++i) to[i] = from[i] != 0;
    return out;
}

[[noreturn]] void not_an_array(const char* source, py::handle got) {
    PyErr_Format(PyExc_TypeError, "%s a numpy.ndarray, got %.200s", source, Py_TYPE(got.ptr())->tp_name);
    throw py::error_already_set();
}

}  // namespace

void prepare_numpy_boundary() {
    try {
        numpy_api_if_loaded();
    } catch (py::error_already_set& e) {
        // Errors that recoverable() accepts are swallowed, so module set-up goes on; all others
        // propagate.
        if (!recoverable(e)) throw;
    }
}

bool is_ndarray(py::handle x) { return PyObject_TypeCheck(x.ptr(), numpy_api().array_type) != 0; }

bool is_exact_ndarray(py::handle x) { return Py_TYPE(x.ptr()) == numpy_api().array_type; }

bool is_numpy_scalar(py::handle x) { return PyObject_TypeCheck(x.ptr(), numpy_api().generic_type) != 0; }

Array readable_array(py::handle arr, int type_num) {
    if (!is_ndarray(arr)) not_an_array("expected", arr);
    Array a = py::reinterpret_borrow<Array>(arr);
    py::object descr;
    if (type_num >= 0) descr = descr_from_type(type_num);
    // The dtype is acceptable when no type was asked for, when it is the same descriptor, or when
    // numpy judges the two equivalent.
    const bool dtype_ok = !descr || a.descr() == descr.ptr() || numpy_api().EquivTypes(a.descr(), descr.ptr()) != 0;
    if (!(is_exact_ndarray(a) && dtype_ok && a.has_flags(npy_flag::aligned | npy_flag::c_contiguous))) {
        a = array_from_any(a, std::move(descr), kReadable);
    }
    // The boolean check runs on the array as finally chosen, whether that is the original or
    // numpy's copy.
    if (a.kind() == 'b' && !canonical_bools(a)) return canonical_copy(a);
    return a;
}

Array checked_asarray(py::handle np, py::handle value, py::handle asked, int type_num) {
    py::object arr = numpy_asarray(np, value, asked);
    if (!is_ndarray(arr)) not_an_array("expected numpy.asarray to return", arr);
    return readable_array(arr, type_num);
}

}  // namespace corvel
