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
#include <vector>

namespace py = pybind11;

namespace corvel {

// In declaration order: positional-or-keyword, `*args`, keyword-only,
// `**kwargs` (at most one of each catch-all).
enum class Kind { positional, var_positional, keyword_only, var_keyword };

struct Param {
    std::string name;
    // Null handle: the parameter is required.  The default is evaluated once,
    // when the module defines the function, and shared by every call.
    py::object default_value = py::object();
    std::optional<std::string> annotation = std::nullopt;
    Kind kind = Kind::positional;
};

struct Signature {
    std::string name;
    std::optional<std::string> doc = std::nullopt;  // nullopt: __doc__ is None
    std::vector<Param> params = {};                 // in the order of Kind
    std::optional<std::string> returns = std::nullopt;  // return annotation text
};

// One call, after binding: the arguments in declaration order (defaults
// filled in) and the namespace of the module that defined the function.
class Call {
public:
    Call(py::handle function, py::handle globals, std::vector<py::object>& args)
        : function_(function), globals_(globals), args_(args) {}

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

    py::handle function() const { return function_; }
    py::dict globals() const { return py::reinterpret_borrow<py::dict>(globals_); }

private:
    py::handle function_;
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
