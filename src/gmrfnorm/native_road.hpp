// The scaling on raw arrays: the working copy is scanned once for its graph,
// and each component's variances come from a selected inversion of a sparse
// factor for large sparse blocks (a supernodal Cholesky, or a simplicial
// LDL^T when that fails: variance.hpp), from Eigen's dense Cholesky
// otherwise.
// Whatever it cannot vouch for goes to the interpreter road, component by
// component.
#pragma once

#include "common/function.hpp"

#include <pybind11/pybind11.h>

namespace corvel::gmrf {

namespace py = pybind11;

// The start-up libraries this road stands in for.
struct Libraries {
    py::handle np;
    py::handle sp;
    bool have_scipy = false;
    bool cholesky = false;  // SciPy's Cholesky is there, so only lower triangles count
};

py::object native_scaling(const Call& c, py::handle Q, py::handle constr, double eps, const Libraries& lib);

}  // namespace corvel::gmrf
