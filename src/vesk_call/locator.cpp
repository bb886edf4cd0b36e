#include "vesk_call/locator.hpp"

#include "common/checks.hpp"
#include "common/pyutil.hpp"

namespace corvel::vesk_call {
namespace {

// What differs between the two executables; the remote launcher has one
// place on every system and needs no entry here.
struct Executable {
    const char* variable;
    const char* mac_file;
    const char* linux_file;
    const char* windows_file;
    const char* missing;
};

const Executable engine = {"VESK_BIN", "vesk.run", "vesk.mkl.run", "vesk.exe",
                           "VESK installation error; vesk binary not found for this OS/arch."};
const Executable tessel = {"TESSEL_BIN", "tessel.run", "tessel.run", "tessel.exe",
                           "VESK installation error; tessel binary not found for this OS/arch."};

py::object concat(py::handle a, py::handle b) { return steal_or_throw(PyNumber_Add(a.ptr(), b.ptr())); }

// Paths are handed out as exact text (or None where absence is allowed).
py::object text_result(py::object value) {
    require_result(value, &PyUnicode_Type);
    return value;
}

// The variable's value when it is set, non-empty and names an existing path
// (relative to the working directory, returned as given); else a null handle.
py::object env_override(const Call& c, const char* variable) {
    py::object os = c.global("os");
    py::object value = os.attr("environ").attr("get")(variable);
    if (truthy(value) && truthy(os.attr("path").attr("exists")(value))) return value;
    return py::object();
}

py::object locate(const Call& c, const Executable& exe) {
    if (py::object path = env_override(c, exe.variable)) return text_result(path);

    // All three are asked before the system name decides anything.
    py::object sys_name = c.global("_system")();
    py::object width = c.global("_bits")();
    py::object machine_name = c.global("_machine")();

    py::tuple parts;
    if (equals(sys_name, "darwin")) {
        if (contains(py::make_tuple("arm64", "aarch64"), machine_name)) {
            parts = py::make_tuple("bin", "mac.arm64", exe.mac_file);
        } else {
            parts = py::make_tuple("bin", "mac", concat(width, py::str("bit")), exe.mac_file);
        }
    } else if (equals(sys_name, "linux")) {
        parts = py::make_tuple("bin", "linux", concat(width, py::str("bit")), exe.linux_file);
    } else if (truthy(sys_name.attr("startswith")("win"))) {
        parts = py::make_tuple("bin", "windows", concat(width, py::str("bit")), exe.windows_file);
    } else {
        raise(PyExc_RuntimeError, "Unknown OS");
    }

    // Only this one place counts: no other width, layout or search path.
    py::object found = c.global("_resolve_path")(*parts);
    if (truthy(found)) return text_result(found);
    raise(PyExc_FileNotFoundError, exe.missing);
}

// from .options import vesk_get_option, done when needed so that loading
// this module never loads the option store.
py::object import_vesk_get_option(const Call& c) {
    return corvel::import_from("options", "vesk_get_option", c.globals(), 1);
}

}  // namespace

py::object bits(const Call& c) {
    py::object maxsize = c.global("os").attr("sys").attr("maxsize");
    py::int_ limit(static_cast<long long>(1) << 32);
    const int wide = PyObject_RichCompareBool(maxsize.ptr(), limit.ptr(), Py_GT);
    if (wide < 0) throw py::error_already_set();
    return py::str(wide ? "64" : "32");
}

py::object system(const Call& c) { return text_result(c.global("platform").attr("system")().attr("lower")()); }

py::object machine(const Call& c) { return text_result(c.global("platform").attr("machine")().attr("lower")()); }

py::object package_root(const Call& c) {
    py::object path = c.global("os").attr("path");
    return text_result(path.attr("dirname")(path.attr("abspath")(c.global("__file__"))));
}

py::object resolve_path(const Call& c, py::handle parts) {
    py::object path = c.global("os").attr("path");
    py::list pieces;
    pieces.append(c.global("_package_root")());
    for (py::handle part : parts) pieces.append(part);
    py::object joined = path.attr("join")(*pieces);
    if (truthy(path.attr("exists")(joined))) return text_result(joined);
    return py::none();
}

py::object vesk_call_builtin(const Call& c) { return locate(c, engine); }

py::object tessel_call_builtin(const Call& c) { return locate(c, tessel); }

py::object vesk_remote_script(const Call& c) {
    if (py::object path = env_override(c, "VESK_REMOTE_BIN")) return text_result(path);
    return text_result(c.global("_resolve_path")("bin", "remote", "vesk.remote"));
}

py::object vesk_call_no_remote(const Call& c) {
    py::object vesk_get_option = import_vesk_get_option(c);
    py::object value = vesk_get_option("vesk.call");
    if (value.is_none()) return text_result(c.global("vesk_call_builtin")());
    // Exact match after lower-casing: " remote" is a path, not the launcher.
    py::object lowered = steal_or_throw(PyObject_Str(value.ptr())).attr("lower")();
    if (contains(py::make_tuple("remote", "vesk.remote"), lowered)) {
        return text_result(c.global("vesk_call_builtin")());
    }
    return text_result(value);
}

}  // namespace corvel::vesk_call
