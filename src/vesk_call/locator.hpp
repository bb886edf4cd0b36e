// Location of the engine executable, the tessel executable and the remote
// launcher script below the package directory.  Every lookup reads the
// environment, the platform names and the file system anew; nothing is run.
#pragma once

#include "common/function.hpp"

namespace corvel::vesk_call {

py::object bits(const Call& c);
py::object system(const Call& c);
py::object machine(const Call& c);
py::object package_root(const Call& c);
py::object resolve_path(const Call& c, py::handle parts);

py::object vesk_call_builtin(const Call& c);
py::object tessel_call_builtin(const Call& c);
py::object vesk_remote_script(const Call& c);
py::object vesk_call_no_remote(const Call& c);

}  // namespace corvel::vesk_call
