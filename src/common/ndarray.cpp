#include "common/ndarray.hpp"

#include <cstring>
#include <vector>

namespace corvel {

namespace detail {
NumpyApi numpy_table;
bool numpy_ready = false;
}  // namespace detail

namespace {

// Positions in numpy's table (numpy's __multiarray_api.h), the same in
// numpy 1 and 2.
constexpr int kArrayType = 2;
constexpr int kDescrFromType = 45;
constexpr int kTypeObjectFromType = 46;
constexpr int kFromAny = 69;
constexpr int kNewFromDescr = 94;
constexpr int kEquivTypes = 182;
constexpr int kGetNDArrayCFeatureVersion = 211;
constexpr int kSetBaseObject = 282;

// The descriptor's fields up to the element size: the same in numpy 1 and 2
// up to type_num, laid out differently after it.
struct DescrHead {
    PyObject_HEAD
    PyObject* typeobj;
    char kind;
    char type;
    char byteorder;
    char flags;
    int type_num;
};
struct Descr1 {
    DescrHead head;
    int elsize;
};
struct Descr2 {
    DescrHead head;
    std::uint64_t flags;
    Py_ssize_t elsize;
};
constexpr unsigned int kNumpy2Feature = 0x12;

const DescrHead* head_of(PyObject* descr) { return reinterpret_cast<const DescrHead*>(descr); }

Py_ssize_t elsize_of(PyObject* descr) {
    if (detail::numpy_table.feature_version < kNumpy2Feature) return reinterpret_cast<const Descr1*>(descr)->elsize;
    return reinterpret_cast<const Descr2*>(descr)->elsize;
}

// numpy's table as its core extension module holds it, when that module is
// loaded; found with dictionary look-ups alone, which run no Python code.
void** loaded_table() {
    PyObject* modules = PyImport_GetModuleDict();
    for (const char* name : {"numpy._core._multiarray_umath", "numpy.core._multiarray_umath"}) {
        PyObject* module = PyDict_GetItemString(modules, name);
        if (module == nullptr || !PyModule_Check(module)) continue;
        PyObject* capsule = PyDict_GetItemString(PyModule_GetDict(module), "_ARRAY_API");
        if (capsule == nullptr || !PyCapsule_CheckExact(capsule)) continue;
        void* table = PyCapsule_GetPointer(capsule, nullptr);
        if (table == nullptr) {
            PyErr_Clear();
            continue;
        }
        return static_cast<void**>(table);
    }
    return nullptr;
}

// Fills the table from numpy's; false when numpy is not loaded.
bool set_up_from_loaded() {
    void** table = loaded_table();
    if (table == nullptr) return false;
    NumpyApi api;
    auto* feature_version = reinterpret_cast<unsigned int (*)()>(table[kGetNDArrayCFeatureVersion]);
    api.feature_version = feature_version();
    api.array_type = static_cast<PyTypeObject*>(table[kArrayType]);
    api.DescrFromType = reinterpret_cast<decltype(api.DescrFromType)>(table[kDescrFromType]);
    api.TypeObjectFromType = reinterpret_cast<decltype(api.TypeObjectFromType)>(table[kTypeObjectFromType]);
    api.FromAny = reinterpret_cast<decltype(api.FromAny)>(table[kFromAny]);
    api.NewFromDescr = reinterpret_cast<decltype(api.NewFromDescr)>(table[kNewFromDescr]);
    api.EquivTypes = reinterpret_cast<decltype(api.EquivTypes)>(table[kEquivTypes]);
    api.SetBaseObject = reinterpret_cast<decltype(api.SetBaseObject)>(table[kSetBaseObject]);
    // numpy.bool_ derives from numpy.generic directly, in numpy 1 and 2
    // alike.  numpy's scalar types are static: no reference is needed.
    PyObject* bool_type = api.TypeObjectFromType(npy_type::boolean);
    if (bool_type == nullptr) throw py::error_already_set();
    api.generic_type = reinterpret_cast<PyTypeObject*>(bool_type)->tp_base;
    Py_DECREF(bool_type);
    if (!detail::numpy_ready) {
        detail::numpy_table = api;
        detail::numpy_ready = true;
    }
    return true;
}

}  // namespace

void detail::set_up_numpy() {
    if (set_up_from_loaded()) return;
    // Not loaded yet (or blocked): numpy's own import reports what fails.
    PyObject* numpy = PyImport_ImportModule("numpy");
    if (numpy == nullptr) throw py::error_already_set();
    Py_DECREF(numpy);
    if (set_up_from_loaded()) return;
    // A numpy still being imported (a call from inside its own import).
    PyErr_SetString(PyExc_ImportError, "numpy's C interface is not available: numpy has not finished loading");
    throw py::error_already_set();
}

bool numpy_api_if_loaded() { return detail::numpy_ready || set_up_from_loaded(); }

py::object descr_from_type(int type_num) {
    PyObject* descr = numpy_api().DescrFromType(type_num);
    if (descr == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(descr);
}

Py_ssize_t Array::size() const {
    Py_ssize_t n = 1;
    for (int i = 0; i < ndim(); ++i) n *= shape(i);
    return n;
}

void* Array::mutable_data() const {
    if (!writeable()) throw py::value_error("array is not writeable");
    return fields()->data;
}

int Array::type_num() const { return head_of(descr())->type_num; }

char Array::kind() const { return head_of(descr())->kind; }

Py_ssize_t Array::itemsize() const { return elsize_of(descr()); }

bool Array::has_builtin_dtype(int type_num) const {
    PyObject* builtin = numpy_api().DescrFromType(type_num);
    if (builtin == nullptr) throw py::error_already_set();
    const bool same = builtin == descr();
    Py_DECREF(builtin);
    return same;
}

namespace {

// A new array, or a view of `data` that keeps `base` alive.  NewFromDescr
// steals the descriptor, SetBaseObject the reference to `base`, also when
// they fail.
Array make_array(PyObject* descr, int nd, const Py_ssize_t* shape, const Py_ssize_t* strides, void* data, int flags,
                 py::handle base) {
    const NumpyApi& api = numpy_api();
    static_assert(sizeof(Py_intptr_t) == sizeof(Py_ssize_t), "numpy's dimensions are Py_ssize_t wide");
    PyObject* raw = api.NewFromDescr(api.array_type, descr, nd, reinterpret_cast<const Py_intptr_t*>(shape),
                                     reinterpret_cast<const Py_intptr_t*>(strides), data, flags, nullptr);
    if (raw == nullptr) throw py::error_already_set();
    Array out = py::reinterpret_steal<Array>(raw);
    if (base && api.SetBaseObject(raw, base.inc_ref().ptr()) < 0) throw py::error_already_set();
    return out;
}

}  // namespace

Array array_view(int type_num, int nd, const Py_ssize_t* shape, const Py_ssize_t* strides, void* data, int flags,
                 py::handle base) {
    return make_array(descr_from_type(type_num).release().ptr(), nd, shape, strides, data, flags, base);
}

Array new_array(int type_num, int nd, const Py_ssize_t* shape) {
    py::object descr = descr_from_type(type_num);
    // C strides as pybind11 gave them to our new arrays (a zero extent gives
    // the axes before it a zero stride, where numpy's own would not).
    constexpr int kOnStack = 64;  // numpy 2's largest number of dimensions
    Py_ssize_t on_stack[kOnStack];
    std::vector<Py_ssize_t> on_heap;
    Py_ssize_t* strides = on_stack;
    if (nd > kOnStack) {
        on_heap.resize(static_cast<std::size_t>(nd));
        strides = on_heap.data();
    }
    if (nd > 0) {
        strides[nd - 1] = elsize_of(descr.ptr());
        for (int i = nd - 1; i > 0; --i) strides[i - 1] = strides[i] * shape[i];
    }
    return make_array(descr.release().ptr(), nd, shape, strides, nullptr, 0, py::handle());
}

Array new_array(int type_num, std::initializer_list<Py_ssize_t> shape) {
    return new_array(type_num, static_cast<int>(shape.size()), shape.begin());
}

Array array_copy(const double* values, Py_ssize_t n) {
    Array out = new_array(npy_type::float64, {n});
    if (n > 0) std::memcpy(out.mutable_data(), values, static_cast<std::size_t>(n) * sizeof(double));
    return out;
}

Array array_copy(const std::int64_t* values, Py_ssize_t n) {
    Array out = new_array(npy_type::int64, {n});
    if (n > 0) std::memcpy(out.mutable_data(), values, static_cast<std::size_t>(n) * sizeof(std::int64_t));
    return out;
}

Array array_from_any(py::handle obj, py::object descr, int flags) {
    const NumpyApi& api = numpy_api();
    // FromAny steals the descriptor, also when it fails.
    PyObject* raw = api.FromAny(obj.ptr(), descr.release().ptr(), 0, 0, flags, nullptr);
    if (raw == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<Array>(raw);
}

}  // namespace corvel
