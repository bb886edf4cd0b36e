// numpy's C interface, read from numpy's own table of functions (the
// _ARRAY_API capsule of its core extension), and the handle through which
// native code reads and makes arrays.
//
// The table is set up on first use with a plain flag: the GIL serialises the
// set-up, and a second one (another thread, or a finaliser or collector
// callback that calls one of our functions while the first imports numpy)
// finds the same table.  No once routine (std::call_once, a block-scope
// static) is involved: a thread blocked in one would wait forever on a
// set-up under way in its own thread, and a thread that the exiting
// interpreter ends inside one would unwind the routine's frames, releasing
// Python objects without the GIL, before the exit guard stops it.  When numpy
// is loaded, the set-up runs no Python code at all.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace py = pybind11;

namespace corvel {

// numpy's type numbers of the element types read or made natively; the
// same in numpy 1 and 2.
namespace npy_type {
constexpr int boolean = 0;
constexpr int float32 = 11;
constexpr int float64 = 12;
// numpy names the 64-bit integer after the first C type of that size among
// long and long long.
constexpr int int64 = sizeof(long) == 8 ? 7 : 9;
constexpr int object = 17;
}  // namespace npy_type

// numpy's array flags.
namespace npy_flag {
constexpr int c_contiguous = 0x0001;
constexpr int owndata = 0x0004;
constexpr int ensurearray = 0x0040;
constexpr int aligned = 0x0100;
constexpr int writeable = 0x0400;
}  // namespace npy_flag

// The entries of numpy's table that we use, at the positions numpy 1 and 2
// share.
struct NumpyApi {
    unsigned int abi_version = 0;  // the table's ABI version: 0x01000009 numpy 1, 0x02000000 numpy 2
    PyTypeObject* array_type = nullptr;
    PyTypeObject* generic_type = nullptr;  // numpy.generic, the base of numpy's scalars
    PyObject* (*DescrFromType)(int) = nullptr;
    PyObject* (*TypeObjectFromType)(int) = nullptr;
    PyObject* (*FromAny)(PyObject*, PyObject*, int, int, int, PyObject*) = nullptr;
    PyObject* (*NewFromDescr)(PyTypeObject*, PyObject*, int, const Py_intptr_t*, const Py_intptr_t*, void*, int,
                              PyObject*) = nullptr;
    unsigned char (*EquivTypes)(PyObject*, PyObject*) = nullptr;
    int (*SetBaseObject)(PyObject*, PyObject*) = nullptr;
};

namespace detail {
extern NumpyApi numpy_table;
extern bool numpy_ready;
void set_up_numpy();
}  // namespace detail

// numpy's C interface.  The first use looks for numpy's core extension among
// the loaded modules (numpy._core._multiarray_umath in numpy 2,
// numpy.core._multiarray_umath in numpy 1) and imports numpy when it is not
// loaded, raising numpy's import error when that fails.  Its table is
// checked before anything else in it is read: an ABI version other than
// numpy 1's or 2's, a feature version older than numpy 1.24's, or an entry
// used here that is null is an ImportError naming numpy's version, raised
// again at each use.
inline const NumpyApi& numpy_api() {
    if (!detail::numpy_ready) detail::set_up_numpy();
    return detail::numpy_table;
}

// numpy's C interface when numpy is loaded, set up without running any
// Python code; false (nothing raised) when numpy is not loaded, the
// ImportError above when its table is refused.
bool numpy_api_if_loaded();

// A new reference to numpy's builtin descriptor of `type_num`.
py::object descr_from_type(int type_num);

// A reference to an ndarray (or an instance of a subclass), for native reads
// of its fields.  Made with py::reinterpret_borrow / reinterpret_steal from
// an object that is_ndarray() vouched for, or by the functions below.
class Array : public py::object {
public:
    Array() = default;
    Array(py::handle h, borrowed_t) : py::object(h, borrowed_t{}) {}
    Array(py::handle h, stolen_t) : py::object(h, stolen_t{}) {}

    int ndim() const { return fields()->nd; }
    const Py_ssize_t* shape() const { return fields()->dimensions; }
    Py_ssize_t shape(int axis) const { return fields()->dimensions[axis]; }
    Py_ssize_t size() const;
    int flags() const { return fields()->flags; }
    bool has_flags(int wanted) const { return (flags() & wanted) == wanted; }
    bool writeable() const { return has_flags(npy_flag::writeable); }
    // The object whose memory the array shows, or null when it owns it.
    PyObject* base() const { return fields()->base; }

    const void* data() const { return fields()->data; }
    // Raises ValueError for an array that is not writeable.
    void* mutable_data() const;
    template <class T>
    const T* data_as() const {
        return static_cast<const T*>(data());
    }
    template <class T>
    T* mutable_data_as() const {
        return static_cast<T*>(mutable_data());
    }

    // The descriptor (borrowed) and its fields.
    PyObject* descr() const { return fields()->descr; }
    int type_num() const;
    char kind() const;
    Py_ssize_t itemsize() const;
    // The dtype is numpy's builtin one of `type_num` (the same object: not
    // byte-swapped, no metadata).
    bool has_builtin_dtype(int type_num) const;

private:
    struct Fields {
        PyObject_HEAD
        char* data;
        int nd;
        Py_ssize_t* dimensions;
        Py_ssize_t* strides;
        PyObject* base;
        PyObject* descr;
        int flags;
    };
    const Fields* fields() const { return reinterpret_cast<const Fields*>(ptr()); }
};

// A new C-contiguous array of numpy's builtin type `type_num`, its values
// not set.
Array new_array(int type_num, int nd, const Py_ssize_t* shape);
Array new_array(int type_num, std::initializer_list<Py_ssize_t> shape);
// A new one-dimensional array holding a copy of `n` values.
Array array_copy(const double* values, Py_ssize_t n);
Array array_copy(const std::int64_t* values, Py_ssize_t n);

// An array of numpy's builtin type `type_num` on memory that `base` keeps
// alive (the view holds a reference to it).  `strides` null: numpy's own
// C-contiguous strides.
Array array_view(int type_num, int nd, const Py_ssize_t* shape, const Py_ssize_t* strides, void* data, int flags,
                 py::handle base);

// numpy's PyArray_FromAny: `obj` as an array of the dtype `descr` (a null
// object keeps the array's own dtype) with `flags`.
Array array_from_any(py::handle obj, py::object descr, int flags);

}  // namespace corvel
