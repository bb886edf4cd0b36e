// Not defined yet: a request that reaches one of these checks fails with
// NameError.
#include "_safety/checks.hpp"

namespace corvel::safety::defs {

void enforce_random_structure(py::module_&) {}

}  // namespace corvel::safety::defs
