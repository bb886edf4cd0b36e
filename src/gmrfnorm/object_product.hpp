// The matrix product of two arrays, one of them or both of objects, made
// natively: numpy's matmul of object arrays can release an item once too
// often when a product raises (np.eye(2) @ (row, row), a None in each row),
// and the process dies later; np.dot's goes on multiplying with the error
// set (a SystemError).  No function of numpy's Python level takes part, so
// nothing a caller put in their place is read.
#pragma once

#include <pybind11/pybind11.h>

namespace corvel::gmrf {

namespace py = pybind11;

// `a @ b` for two ndarrays: the same products and sums in the same order as
// numpy's matmul (so the same first error, which ends the product), the
// same result (an object array of numpy's result shape; the item itself for
// two vectors) and numpy's own error for shapes that do not match.
py::object object_product(py::handle a, py::handle b);

}  // namespace corvel::gmrf
