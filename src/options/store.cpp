/*
 * Keeps the engine options in the module dict _VESK_OPTIONS, which holds only user-set values, and
 * answers reads by layering it over a default table rebuilt on every call. Reads fill in vesk.call
 * and tessel.call from the located executables while the user has not set them, and swap a
 * vesk.call naming the remote launcher for the launcher script's path. Writes go through
 * vesk_set_option, which stores each pair via _set_one after checking the name, then runs
 * _post_set_checks to validate vesk.mode and malloc.lib and to warn about the working directory.
 * Functions reach one another through module globals, so replacing a global changes what they
 * call.
 */
#include "options/store.hpp"

#include "common/pyutil.hpp"
#include "common/threads.hpp"

#include <utility>

namespace corvel::options {
namespace {

// Turns a failed lookup into the pending Python exception, as container[key] would.
py::object getitem(py::handle container, py::handle key) {
    return steal_or_throw(PyObject_GetItem(container.ptr(), key.ptr()));
}

void setitem(py::handle container, py::handle key, py::handle value) {
    if (PyObject_SetItem(container.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// f"{value}"
py::object format(py::handle value) { return steal_or_throw(PyObject_Format(value.ptr(), nullptr)); }

// The engine can be sent to the remote launcher by naming it, in any case.
bool names_remote(py::handle value) {
    if (!PyUnicode_Check(value.ptr())) return false;
    // Matches only the whole lowered text: "Remote" and "VESK.REMOTE" name the launcher, " remote"
    // does not.
    return contains(py::make_tuple("remote", "vesk.remote"), value.attr("lower")());
}

// The key's text form, as str() gives it.
[[noreturn]] void unknown_option(py::handle key) {
    raise(PyExc_KeyError, steal_or_throw(PyUnicode_FromFormat("Unknown option '%S'", key.ptr())));
}

// Through the module's own `warnings`, so a replaced module sees the warning.
void warn(const Call& c, py::handle message) { c.global("warnings").attr("warn")(message); }

py::object default_malloc_lib(const Call& c) {
    // Read from a fresh default table, so this is "mi" as the table stands.
    return getitem(c.global("vesk_get_option_default")(), py::str("malloc.lib"));
}

py::object whole_store(const Call& c, py::handle store, py::handle defaults) {
    // Default order first, user values in place; keys only the user has
    // (a set vesk.call or tessel.call) follow in the order first set.
    py::object out = steal_or_throw(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), defaults.ptr()));
    out.attr("update")(store);
    py::object stored_call = store.attr("get")("vesk.call");
    // Only a user-set vesk.call is examined here; a located default is returned as it is.
    if (names_remote(stored_call)) {
        py::object script = c.global("vesk_remote_script")();
        // When no launcher script is found, the stored name is returned unchanged.
        if (truthy(script)) setitem(out, py::str("vesk.call"), script);
    }
    return out;
}

}  // namespace

// Clamps os.cpu_count() to 1..16 and appends ":1"; for example, 8 CPUs give "8:1", 32 give "16:1"
// and an unknown count gives "1:1".
py::object cpu_default_string(const Call& c) {
    py::object count = c.global("os").attr("cpu_count")();
    // os.cpu_count() returns None when the count cannot be determined.
    if (!truthy(count)) count = py::int_(1);
    py::int_ lowest(1), highest(16);
    py::object n = compare(count, highest, Py_LT) ? count : py::object(highest);
    // Raises n to 1 when it is below 1.
    if (!compare(n, lowest, Py_GT)) n = lowest;
    return steal_or_throw(PyUnicode_Concat(format(n).ptr(), py::str(":1").ptr()));
}

// Builds a new dict on every call, so vesk_get_option can add the call keys to its copy without
// changing later defaults.
py::object vesk_get_option_default(const Call& c) {
    py::object none = py::none();
    py::object yes = py::bool_(true);
    py::object no = py::bool_(false);
    const std::pair<const char*, py::object> table[] = {
        {"vesk.arg", none},
        {"tessel.arg", py::str("")},
        {"num.threads", c.global("_cpu_default_string")()},
        {"smtp", py::str("default")},
        {"safe", yes},
        {"keep", no},
        {"verbose", no},
        {"save.memory", no},
        {"internal.opt", yes},
        {"working.directory", none},
        {"silent", yes},
        {"debug", no},
        {"show.warning.graph.file", yes},
        {"scale.model.default", no},
        {"short.summary", no},
        {"vesk.timeout", py::int_(0)},
        {"tessel.timeout", py::int_(0)},
        {"vesk.mode", py::str("compact")},
        {"malloc.lib", py::str("mi")},
        {"tessel.evolution", py::int_(2)},
        {"tessel.evolution.warn", yes},
        {"tessel.evolution.verbosity", py::str("default")},
        {"VESKjoint.features", no},
        {"numa", no},
    };
    py::dict out;
    for (const auto& [key, value] : table) out[key] = value;
    return out;
}

// None gives the whole merged dict, a str gives one value, and any other iterable gives a list of
// values in the order of its keys.
py::object vesk_get_option(const Call& c, py::handle option) {
    py::object store = c.global("_VESK_OPTIONS");
    py::object defaults = c.global("vesk_get_option_default")();
    py::str vesk_call("vesk.call"), tessel_call("tessel.call");
    // Located on every read, whatever is asked, so a missing installation
    // shows at once.
    if (!contains(store, vesk_call)) setitem(defaults, vesk_call, c.global("vesk_call_builtin")());
    if (!contains(store, tessel_call)) setitem(defaults, tessel_call, c.global("tessel_call_builtin")());

    if (option.is_none()) return whole_store(c, store, defaults);

    // A str is treated as one key, never as a sequence of characters.
    const bool single = PyUnicode_Check(option.ptr());
    py::list keys;
    if (single) {
        keys.append(option);
    } else {
        keys = steal_or_throw<py::list>(PySequence_List(option.ptr()));
    }
    py::list values;
    for (py::handle key : paced(keys)) {
        // A user value wins over the default for the same key.
        if (contains(store, key)) {
            values.append(getitem(store, key));
        } else if (contains(defaults, key)) {
            py::object value = getitem(defaults, key);
            // Only a VESK_BIN naming a path called "remote" gets here.
            if (compare(key, vesk_call, Py_EQ) && names_remote(value)) {
                py::object script = c.global("vesk_remote_script")();
                if (truthy(script)) value = script;
            }
            values.append(value);
        } else {
            // The first unknown key raises KeyError, and no values are returned.
            unknown_option(key);
        }
    }
    if (single) return py::object(values[0]);
    return values;
}

py::object set_one(const Call& c, py::handle option, py::handle value) {
    // list() of the default dict gives its keys; the two call keys are added because the default
    // table lacks them.
    py::list valid(c.global("vesk_get_option_default")());
    valid.append("vesk.call");
    valid.append("tessel.call");
    if (!contains(valid, option)) unknown_option(option);
    // The value itself is not checked here; _post_set_checks judges it after all pairs are stored.
    setitem(c.global("_VESK_OPTIONS"), option, value);
    return py::none();
}

py::object post_set_checks(const Call& c) {
    py::object get = c.global("vesk_get_option");
    py::object store = c.global("_VESK_OPTIONS");

    // Read through vesk_get_option, so an unset mode is checked at its default value.
    py::object mode = get("vesk.mode");
    if (!contains(py::make_tuple("compact", "classic", "twostage", "experimental"), mode)) {
        raise(PyExc_ValueError, "Invalid 'vesk.mode'. Must be 'compact', 'classic', 'twostage', or 'experimental'.");
    }
    // Stored only after the check above, so "experimental" is accepted but kept as "compact".
    if (equals(mode, "experimental")) setitem(store, py::str("vesk.mode"), py::str("compact"));

    py::object lib = get("malloc.lib");
    py::object exists = c.global("os").attr("path").attr("exists");
    // None or "default" is replaced by the concrete default library name in the store.
    if (lib.is_none() || equals(lib, "default")) {
        setitem(store, py::str("malloc.lib"), default_malloc_lib(c));
    } else if (PyUnicode_Check(lib.ptr()) && truthy(lib.attr("startswith")("/")) && !truthy(exists(lib))) {
        warn(c, steal_or_throw(PyUnicode_FromFormat(
                    "User-defined library for option 'malloc.lib', %U, does not exist. Using default.",
                    format(lib).ptr())));
        setitem(store, py::str("malloc.lib"), default_malloc_lib(c));
    } else if (!contains(py::make_tuple("default", "compiler", "je", "tc", "mi"), lib) && !truthy(exists(lib))) {
        warn(c, steal_or_throw(PyUnicode_FromFormat(
                    "Value for option 'malloc.lib' = %R may not be available on this system.", lib.ptr())));
    }

    py::object directory = get("working.directory");
    // Only str directories are tested for multibyte characters.
    if (PyUnicode_Check(directory.ptr()) && truthy(c.global("_any_mb")(directory))) {
        warn(c, steal_or_throw(PyUnicode_FromFormat(
                    "*** working.directory=[%U] contains multibyte characters. This may fail on some systems.",
                    format(directory).ptr())));
    }
    return py::none();
}

py::object vesk_set_option(const Call& c, py::handle args, py::handle kwargs) {
    const Py_ssize_t npos = PyTuple_GET_SIZE(args.ptr());
    const Py_ssize_t nkw = PyDict_GET_SIZE(kwargs.ptr());
    if (npos == 2 && nkw == 0) {
        py::handle key(PyTuple_GET_ITEM(args.ptr(), 0));
        py::handle value(PyTuple_GET_ITEM(args.ptr(), 1));
        // Only the key's type is checked here; the name itself is checked by _set_one.
        if (!PyUnicode_Check(key.ptr())) raise(PyExc_TypeError, "First positional argument must be a string key");
        c.global("_set_one")(key, value);
    } else if (npos == 0 && nkw > 0) {
        // The first refused pair ends the call; pairs before it stay stored.
        py::list pairs(kwargs.attr("items")());
        // Goes through the global _set_one, in the order the keywords were given.
        for (py::handle pair : pairs) c.global("_set_one")(pair[py::int_(0)], pair[py::int_(1)]);
    } else {
        raise(PyExc_TypeError, "Use either vesk_set_option('key', value) or vesk_set_option(key=value, ...).");
    }
    // Runs once, after every pair is stored, and only when no pair was refused.
    c.global("_post_set_checks")();
    return py::none();
}

py::object vesk_enabled_VESKjoint_features(const Call& c) {
    // Any truthy stored value counts as enabled, for example 1 or "yes".
    return py::bool_(truthy(c.global("vesk_get_option")("VESKjoint.features")));
}

}  // namespace corvel::options
