// Module-level functions with Python-level signatures.
//
// pybind11 functions cannot carry __defaults__, __kwdefaults__, annotation
// texts or our calling-error formats, so every public and private function of
// the corvel extension modules is an instance of one small native type
// defined here.  A function is declared as a table (name, docstring,
// parameters, return annotation) next to the plain C++ body that implements
// it; this layer binds the call's arguments and reports calling errors.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace corvel {

// In declaration order: positional-or-keyword, `*args`, keyword-only,
// `**kwargs` (at most one of each catch-all).
enum class Kind { positional, var_positional, keyword_only, var_keyword };

// Declared type of a parameter, checked by the layer once the call is bound.
// dict/tuple/set/str: exactly that type (require_exact); int: any number
// through int(), kept as a Python int of any size; real: the interpreter's
// number-to-double conversion, kept as a Python float.  The converted value
// replaces the bound argument, so bodies read it directly.
enum class Type { any, dict, tuple, set, str, int_, real };

struct Param {
    std::string name;
    // Null handle: the parameter is required.  The default is evaluated once,
    // when the module defines the function, and shared by every call.
    py::object default_value = py::object();
    std::optional<std::string> annotation = std::nullopt;
    Kind kind = Kind::positional;
    Type type = Type::any;
    // Exact types only: None passes too (set by is() when the default is None).
    bool none_ok = false;

    // Declares the parameter's type: `arg("kwargs", "Dict[str, Any]").is(Type::dict)`.
    Param is(Type t) && {
        type = t;
        none_ok = none_ok || (default_value && default_value.is_none());
        return std::move(*this);
    }
    // None passes an exact-type check although the default is not None.
    Param or_none() && {
        none_ok = true;
        return std::move(*this);
    }
};

struct Signature {
    std::string name;
    std::optional<std::string> doc = std::nullopt;  // nullopt: __doc__ is None
    std::vector<Param> params = {};                 // in the order of Kind
    std::optional<std::string> returns = std::nullopt;  // return annotation text
    // Declared types are checked in declaration order, except that the
    // parameters named here come first, in this order (for the few functions
    // whose documented check order differs from their parameter order).
    std::vector<std::string> check_first = {};
};

// One call, after binding: the arguments in declaration order (defaults
// filled in) and the namespace of the module that defined the function.
class Call {
public:
    Call(py::handle globals, std::vector<py::object>& args) : globals_(globals), args_(args) {}

    // Bound value of the i-th declared parameter (never a null handle); a
    // `*args` parameter holds a tuple, a `**kwargs` parameter a new dict.
    py::object& operator[](std::size_t i) const { return args_[i]; }
    std::size_t size() const { return args_.size(); }

    // Module attribute read at call time, so rebinding an attribute of the
    // module changes later calls.  Falls back to builtins; NameError
    // "name '...' is not defined" when neither has it.
    py::object global(const char* name) const;
    // True when the module attribute `name` is still the function this
    // module defined under that name (lets a native fast path stand in for a
    // Python-level call as long as nobody rebound it).
    bool is_original(const char* name) const;

    // The call of the module function `name`: `native()` while the attribute
    // is still the original function, else the rebound attribute called with
    // `args`.  The native result is returned as a Python object.
    //   return c.native_or_rebound("_coerce_length", [&] { return coerce_length(c, v); }, v);
    template <class Native, class... Args>
    py::object native_or_rebound(const char* name, Native&& native, Args&&... args) const {
        if (is_original(name)) return py::object(std::forward<Native>(native)());
        return global(name)(std::forward<Args>(args)...);
    }

    // Value of a declared `Type::real` parameter as a double (declared int
    // parameters are read with clamp_int of checks.hpp).
    double real(std::size_t i) const;

    py::dict globals() const { return py::reinterpret_borrow<py::dict>(globals_); }

private:
    py::handle globals_;
    std::vector<py::object>& args_;
};

using Body = std::function<py::object(const Call&)>;

// Creates the function object, binds it as attribute `sig.name` of `m` and
// returns it.  Functions are usually defined in the order a module documents
// them.  Exceptions escaping the body (pybind11's error_already_set and
// builtin exceptions, std::bad_alloc, other std::exception) become Python
// exceptions.
py::object def(py::module_& m, Signature sig, Body body);

// Positional-or-keyword parameter.
inline Param arg(std::string name, std::optional<std::string> annotation = std::nullopt) {
    return Param{std::move(name), py::object(), std::move(annotation), Kind::positional};
}
inline Param arg(std::string name, py::object default_value,
                 std::optional<std::string> annotation = std::nullopt) {
    return Param{std::move(name), std::move(default_value), std::move(annotation), Kind::positional};
}
// Keyword-only parameter (after the `*`).
inline Param kwonly(std::string name, std::optional<std::string> annotation = std::nullopt) {
    return Param{std::move(name), py::object(), std::move(annotation), Kind::keyword_only};
}
inline Param kwonly(std::string name, py::object default_value,
                    std::optional<std::string> annotation = std::nullopt) {
    return Param{std::move(name), std::move(default_value), std::move(annotation), Kind::keyword_only};
}

// `*name`: the extra positional arguments, as a tuple.
inline Param varargs(std::string name, std::optional<std::string> annotation = std::nullopt) {
    return Param{std::move(name), py::object(), std::move(annotation), Kind::var_positional};
}
// `**name`: the extra keyword arguments, as a new dict.
inline Param varkw(std::string name, std::optional<std::string> annotation = std::nullopt) {
    return Param{std::move(name), py::object(), std::move(annotation), Kind::var_keyword};
}

}  // namespace corvel
