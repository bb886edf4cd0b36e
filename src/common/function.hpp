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

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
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
    std::optional<std::string> doc = std::nullopt;      // nullopt: __doc__ is None
    std::vector<Param> params = {};                     // in the order of Kind
    std::optional<std::string> returns = std::nullopt;  // return annotation text
    // Declared types are checked in declaration order, except that the
    // parameters named here come first, in this order (for the few functions
    // whose documented check order differs from their parameter order).
    std::vector<std::string> check_first = {};
};

// One call, after binding: the arguments in declaration order (defaults
// filled in) and the namespace of the module that defined the function.
// Bodies read their arguments by the declared parameter's name, never by
// position; a name the signature lacks is a slip in the body, reported as
// SystemError "<function>: no parameter '<name>'" the first time it runs.
class Call {
public:
    Call(const Signature& sig, py::handle globals, std::vector<py::object>& args)
        : sig_(sig), globals_(globals), args_(args) {}

    // Bound value of the declared parameter `name` (never a null handle); a
    // `*args` parameter holds a tuple, a `**kwargs` parameter a new dict.
    //   py::handle results = c["results"];
    template <std::size_t N>
    py::object& operator[](const char (&name)[N]) const {
        return args_[index(name)];
    }
    // The same as the pybind11 type of a parameter declared exactly that
    // type without None (Type::dict: py::dict, Type::tuple: py::tuple,
    // Type::set: py::set, Type::str: py::str); any other parameter is a slip
    // reported as for an unknown name.
    template <class T, std::size_t N>
    T as(const char (&name)[N]) const {
        return py::reinterpret_borrow<T>(args_[typed_index(name, declared<T>())]);
    }
    // Value of a declared `Type::real` parameter as a double (declared int
    // parameters are read with clamp_int of checks.hpp).
    template <std::size_t N>
    double real(const char (&name)[N]) const {
        return real_at(typed_index(name, Type::real));
    }

    // Module attribute read at call time, so rebinding an attribute of the
    // module changes later calls.  Falls back to builtins; NameError
    // "name '...' is not defined" when neither has it.
    py::object global(const char* name) const;
    // True when the module attribute `name` is still the function this
    // module defined under that name (lets a native fast path stand in for a
    // Python-level call as long as nobody rebound it).
    bool is_original(const char* name) const;

    // `name(args...)` as the module's own code would call its function
    // `name`: while the attribute is still the function defined here, its
    // body runs at once, after the binding and the declared type checks that
    // every call of it gets (C++ exceptions pass through unchanged); a
    // rebound attribute is called.  Keyword arguments come last, as py::arg.
    //   return c.call("_coerce_length", value);
    //   c.call("_normalize_hyper_entries", block, py::arg("allowed_names") = names);
    template <class... Args>
    py::object call(const char* name, Args&&... args) const {
        py::list positional;
        py::dict keywords;
        const auto collect = [&](auto&& a) {
            if constexpr (std::is_same_v<std::decay_t<decltype(a)>, py::arg_v>) {
                keywords[a.name] = a.value;
            } else {
                positional.append(std::forward<decltype(a)>(a));
            }
        };
        (collect(std::forward<Args>(args)), ...);
        return call_with(name, py::tuple(positional), keywords);
    }

    py::dict globals() const { return py::reinterpret_borrow<py::dict>(globals_); }

private:
    template <class T>
    static constexpr Type declared() {
        if constexpr (std::is_same_v<T, py::dict>) return Type::dict;
        if constexpr (std::is_same_v<T, py::tuple>) return Type::tuple;
        if constexpr (std::is_same_v<T, py::set>) return Type::set;
        if constexpr (std::is_same_v<T, py::str>) return Type::str;
        static_assert(std::is_same_v<T, py::dict> || std::is_same_v<T, py::tuple> || std::is_same_v<T, py::set> ||
                          std::is_same_v<T, py::str>,
                      "as<T>() reads a parameter of an exact declared type");
        return Type::any;
    }

    py::object call_with(const char* name, const py::tuple& args, const py::dict& kwargs) const;
    std::size_t index(const char* name) const;
    // index(name) of a parameter declared `type` that refuses None.
    std::size_t typed_index(const char* name, Type type) const;
    double real_at(std::size_t i) const;

    const Signature& sig_;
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
inline Param arg(std::string name, py::object default_value, std::optional<std::string> annotation = std::nullopt) {
    return Param{std::move(name), std::move(default_value), std::move(annotation), Kind::positional};
}
// Keyword-only parameter (after the `*`).
inline Param kwonly(std::string name, std::optional<std::string> annotation = std::nullopt) {
    return Param{std::move(name), py::object(), std::move(annotation), Kind::keyword_only};
}
inline Param kwonly(std::string name, py::object default_value, std::optional<std::string> annotation = std::nullopt) {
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
