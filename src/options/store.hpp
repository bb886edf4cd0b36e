// The process-wide engine option store: user values over a default table that
// is rebuilt on every read, the located executables filled in while unset, and
// the checks that run after every set.
#pragma once

#include "common/function.hpp"

namespace corvel::options {

py::object cpu_default_string(const Call& c);
py::object vesk_get_option_default(const Call& c);
py::object vesk_get_option(const Call& c, py::handle option);
py::object set_one(const Call& c, py::handle option, py::handle value);
py::object post_set_checks(const Call& c);
py::object vesk_set_option(const Call& c, py::handle args, py::handle kwargs);
py::object vesk_enabled_VESKjoint_features(const Call& c);

}  // namespace corvel::options
