// Bodies of the module's functions.  Module values and the module's own
// functions are read from its namespace at call time; the native road is
// taken only while they are the ones the module set up, the interpreter
// road otherwise.
#pragma once

#include "common/function.hpp"

#include <pybind11/pybind11.h>

namespace corvel::gmrf {

namespace py = pybind11;

// Start-up values the native road stands in for.
void remember_originals(py::module_& m);

py::object to_dense(const Call& c, py::handle Q);
py::object connected_components_from_Q(const Call& c, py::handle Q);
py::object nullspace(const Call& c, py::handle A, double rtol);
py::object rowwise_diag_of_USUt(const Call& c, py::handle U, py::handle Sinv);
py::object gmrfnorm_internal(const Call& c, py::handle Q, py::handle constr, double eps);

}  // namespace corvel::gmrf
