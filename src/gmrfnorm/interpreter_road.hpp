// The scaling step by step on interpreter objects: the road taken when a
// module value or helper has been rebound, and for the components the
// native road hands back (non-finite blocks, rows it cannot read, variances
// that need numpy's warnings).
#pragma once

#include "common/function.hpp"
#include "common/ndarray.hpp"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

namespace corvel::gmrf {

namespace py = pybind11;

// Small interpreter helpers shared by both roads.
py::object borrow(PyObject* o);
py::object rich_compare(py::handle a, py::handle b, int op);
Array index_array(const std::vector<std::int64_t>& v);

// An integer or boolean working copy would truncate the scaled blocks.
py::object as_float_if_integral(py::object Qd);

[[noreturn]] void raise_full_rank(std::int64_t first);
[[noreturn]] void raise_infinite_constraint(std::int64_t first);

// The component search on the dense form `A`, through numpy.
py::object python_components(const Call& c, py::object A);

// An infinite entry in an active constraint row of any component of two or
// more nodes is refused, before any component is factorised.
void refuse_infinite_rows(const Call& c, py::handle comps, py::handle constr);

// One component of two or more nodes (or one node), written into `Qd` and
// `marg_var`.
void python_component(const Call& c, py::handle Qd, py::handle comp, py::handle constr, double eps,
                      py::handle marg_var);

// fac, the write-back and the variances after scaling from the variances
// before scaling `mvar`, with numpy's own warnings for zero, negative or
// non-finite variances.
void python_finish(const Call& c, py::handle Qd, py::handle ix, py::handle QQ, py::handle comp, py::handle mvar,
                   py::handle marg_var);

// The whole scaling of the working copy `Qd`.
py::object python_scaling(const Call& c, py::object Qd, py::handle constr, double eps);

}  // namespace corvel::gmrf
