#include "gmrfnorm/object_product.hpp"

#include "common/arrays.hpp"
#include "common/pyutil.hpp"
#include "common/threads.hpp"

#include <cstddef>
#include <vector>

namespace corvel::gmrf {

namespace {

// The shapes of a product as matmul reads its operands: a one-dimensional
// `a` is a row and a one-dimensional `b` a column, each of the others a
// stack of matrices on its last two axes; the stacks broadcast.
struct ProductShape {
    Py_ssize_t n = 1, k = 0, m = 1;
    std::vector<Py_ssize_t> stack;   // the broadcast of the operands' leading axes
    std::vector<Py_ssize_t> result;  // the result's shape: stack, then n and m where they are axes
};

// Broadcasts the leading axes of `x` (all but its last `core`) into `stack`,
// right-aligned; false when an extent differs from the stack's and neither
// is 1.
bool broadcast_into(std::vector<Py_ssize_t>& stack, const Array& x, int core) {
    const int lead = x.ndim() - core;
    if (lead > static_cast<int>(stack.size())) {
        stack.insert(stack.begin(), static_cast<std::size_t>(lead) - stack.size(), 1);
    }
    const std::size_t offset = stack.size() - static_cast<std::size_t>(lead);
    for (int i = 0; i < lead; ++i) {
        Py_ssize_t& extent = stack[offset + static_cast<std::size_t>(i)];
        const Py_ssize_t own = x.shape(i);
        if (own != extent && own != 1 && extent != 1) return false;
        if (extent == 1) extent = own;
    }
    return true;
}

// The product's shapes, or false when matmul refuses the operands.
bool product_shape(const Array& a, const Array& b, ProductShape& s) {
    const int a_nd = a.ndim(), b_nd = b.ndim();
    if (a_nd == 0 || b_nd == 0) return false;
    s.k = a.shape(a_nd - 1);
    if (b.shape(b_nd == 1 ? 0 : b_nd - 2) != s.k) return false;
    if (a_nd >= 2) s.n = a.shape(a_nd - 2);
    if (b_nd >= 2) s.m = b.shape(b_nd - 1);
    if (!broadcast_into(s.stack, a, a_nd >= 2 ? 2 : 1) || !broadcast_into(s.stack, b, b_nd >= 2 ? 2 : 1)) return false;
    s.result = s.stack;
    if (a_nd >= 2) s.result.push_back(s.n);
    if (b_nd >= 2) s.result.push_back(s.m);
    return true;
}

// The matrix of `x` (counted in its own stack) that the result's matrix
// `at` reads, its leading axes right-aligned to `stack` and broadcast where
// they are 1.
Py_ssize_t matrix_of(const Array& x, int core, const std::vector<Py_ssize_t>& stack, Py_ssize_t at) {
    const int lead = x.ndim() - core;
    Py_ssize_t index = 0, step = 1;
    for (int i = static_cast<int>(stack.size()) - 1, j = lead - 1; j >= 0; --i, --j) {
        const Py_ssize_t digit = at % stack[static_cast<std::size_t>(i)];
        at /= stack[static_cast<std::size_t>(i)];
        if (x.shape(j) != 1) index += digit * step;
        step *= x.shape(j);
    }
    return index;
}

}  // namespace

py::object object_product(py::handle a, py::handle b) {
    // Exact, C-contiguous arrays of objects from here on: nothing of a
    // subclass runs.
    const Array A = readable_array(a, npy_type::object);
    const Array B = readable_array(b, npy_type::object);
    ProductShape s;
    if (!product_shape(A, B, s)) {
        // numpy's own refusal: matmul checks the shapes before any product.
        steal_or_throw(PyNumber_MatrixMultiply(A.ptr(), B.ptr()));
        throw py::value_error("matmul: the operands' shapes do not match");
    }
    const int a_core = A.ndim() >= 2 ? 2 : 1, b_core = B.ndim() >= 2 ? 2 : 1;
    Array out = new_array(npy_type::object, static_cast<int>(s.result.size()), s.result.data());
    auto* result = static_cast<PyObject**>(out.mutable_data());
    // The operands may be a caller's own arrays, whose items a product can
    // replace, and which it can even resize: each item is read afresh, held
    // while it is used (an unset item reads as None).
    auto item = [](const Array& x, Py_ssize_t at) {
        if (at >= x.size()) throw py::value_error("an operand of the product was resized during the product");
        PyObject* v = x.data_as<PyObject*>()[at];
        return py::reinterpret_borrow<py::object>(v != nullptr ? v : Py_None);
    };
    // An empty result (whatever its stack) makes no product.
    const Py_ssize_t count = out.size() == 0 ? 0 : out.size() / (s.n * s.m);
    Pacer pace;
    for (Py_ssize_t at = 0; at < count; ++at) {
        const Py_ssize_t a0 = matrix_of(A, a_core, s.stack, at) * s.n * s.k;
        const Py_ssize_t b0 = matrix_of(B, b_core, s.stack, at) * s.k * s.m;
        for (Py_ssize_t i = 0; i < s.n; ++i) {
            for (Py_ssize_t j = 0; j < s.m; ++j) {
                py::object sum;
                for (Py_ssize_t t = 0; t < s.k; ++t) {
                    pace();
                    py::object x = item(A, a0 + i * s.k + t), y = item(B, b0 + t * s.m + j);
                    py::object product = steal_or_throw(PyNumber_Multiply(x.ptr(), y.ptr()));
                    sum = sum ? steal_or_throw(PyNumber_Add(sum.ptr(), product.ptr())) : product;
                }
                if (!sum) sum = py::int_(0);
                Py_XSETREF(result[(at * s.n + i) * s.m + j], sum.release().ptr());
            }
        }
    }
    // matmul of two vectors gives the item itself.
    if (s.result.empty()) return py::reinterpret_borrow<py::object>(result[0]);
    return out;
}

}  // namespace corvel::gmrf
