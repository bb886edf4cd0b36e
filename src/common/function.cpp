/*
 * Makes a callable Python type that runs a C++ Body behind a declared Signature, binding arguments
 * and reporting errors as the interpreter's own functions do. def checks the signature, works out
 * counts, catch-all slots and the type-check order into a heap Data, creates an instance of the
 * per-module type and binds it on the module. A call goes through fn_call, which runs under a
 * CallScope and hands off to invoke. invoke binds positionals, *args, keywords, **kwargs and
 * defaults, runs the declared checks, then passes the bound values to the body through a Call.
 * Call lets bodies read globals and call sibling functions straight through invoke.
 */
#include "common/function.hpp"

#include "common/call_guard.hpp"
#include "common/checks.hpp"
#include "common/pyutil.hpp"
#include "common/threads.hpp"

#include <structmember.h>

#include <algorithm>
#include <cstddef>
#include <new>
#include <stdexcept>

namespace corvel {
namespace {

// Everything a call needs, owned by one FunctionObject and deleted in fn_dealloc. def fills the
// counts, slots and check order once, so invoke never scans the signature for them.
struct Data {
    Signature sig;
    Body body;
    std::size_t n_positional = 0;          // positional-or-keyword parameters
    std::size_t n_required = 0;            // leading positional parameters without default
    Py_ssize_t varargs_slot = -1;          // index of the `*args` parameter, if any
    Py_ssize_t varkw_slot = -1;            // index of the `**kwargs` parameter, if any
    std::vector<std::size_t> check_order;  // typed parameters, in checking order
    py::object name, qualname, module, doc, globals;
    py::object defaults, kwdefaults;  // tuple / dict or None
};

// The instance layout: data points to the heap Data and is null only after dealloc; weakrefs is
// the slot named by __weaklistoffset__.
struct FunctionObject {
    PyObject_HEAD
    Data* data;
    PyObject* weakrefs;
};

Data& data_of(PyObject* self) { return *reinterpret_cast<FunctionObject*>(self)->data; }

// The wording comes from the counts. With lo == hi and no *args it says "exactly"; a short call
// reports "at least" lo; anything else reports "at most" hi. Example: two required parameters and
// one optional, called with one argument: lo 2, hi 3, given 1, so the message is "takes at least 2
// positional arguments (1 given)".
[[noreturn]] void arg_count_error(const Data& d, Py_ssize_t given) {
    const Py_ssize_t lo = static_cast<Py_ssize_t>(d.n_required);
    const Py_ssize_t hi = static_cast<Py_ssize_t>(d.n_positional);
    const char* how;
    Py_ssize_t expected;
    if (lo == hi && d.varargs_slot < 0) {
        how = "exactly";
        expected = hi;
    } else if (given < lo) {
        how = "at least";
        expected = lo;
    } else {
        how = "at most";
        expected = hi;
    }
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", d.sig.name.c_str(),
                 how, expected, expected == 1 ? "" : "s", given);
    throw py::error_already_set();
}

// Index of the parameter called `key`, or -1.
Py_ssize_t find_param(const Data& d, PyObject* key) {
    Py_ssize_t len = 0;
    // The key is compared as UTF-8 bytes against each named parameter. *args and **kwargs are
    // skipped, so their names never match a keyword. A key that cannot be encoded counts as
    // unknown when recoverable() accepts the error.
    const char* s = PyUnicode_AsUTF8AndSize(key, &len);
    if (s == nullptr) {
        if (!recoverable(PyErr_Occurred())) throw py::error_already_set();
        PyErr_Clear();
        return -1;
    }
    for (std::size_t i = 0; i < d.sig.params.size(); ++i) {
        const Kind kind = d.sig.params[i].kind;
        if (kind == Kind::var_positional || kind == Kind::var_keyword) continue;
        const std::string& n = d.sig.params[i].name;
        if (static_cast<Py_ssize_t>(n.size()) == len && n.compare(0, n.size(), s, len) == 0) {
            return static_cast<Py_ssize_t>(i);
        }
    }
    return -1;
}

// The declared type's check; int and float conversions replace the value.
void check_declared(py::object& value, const Param& p) {
    const char* name = p.name.c_str();
    switch (p.type) {
        case Type::any:
            break;
        case Type::dict:
            require_exact(value, &PyDict_Type, name, p.none_ok);
            break;
        case Type::tuple:
            require_exact(value, &PyTuple_Type, name, p.none_ok);
            break;
        case Type::set:
            require_exact(value, &PySet_Type, name, p.none_ok);
            break;
        case Type::str:
            require_exact(value, &PyUnicode_Type, name, p.none_ok);
            break;
        case Type::int_:
            value = to_int(value, name);
            break;
        case Type::real:
            value = to_real(value);
            break;
    }
}

// One call of the function: binds `args` (a tuple) and `kwargs` (a dict or
// null) to the declared parameters, applies the declared types and runs the
// body.  Calling errors are raised as error_already_set; whatever the body
// throws passes through.
py::object invoke(const Data& d, PyObject* args, PyObject* kwargs) {
    const char* fname = d.sig.name.c_str();
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const std::size_t nparams = d.sig.params.size();
    // Too many positionals with no *args fails before anything is bound. With *args, the surplus
    // goes to its slice instead.
    if (static_cast<std::size_t>(nargs) > d.n_positional && d.varargs_slot < 0) arg_count_error(d, nargs);
    std::vector<py::object> bound(nparams);
    // Example: n_positional 2, a *args parameter, and args (a, b, c). npos is 2, bound[0] and
    // bound[1] get a and b, and the *args slot gets (c,).
    const Py_ssize_t npos = std::min(nargs, static_cast<Py_ssize_t>(d.n_positional));
    for (Py_ssize_t i = 0; i < npos; ++i) {
        bound[i] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args, i));
    }
    if (d.varargs_slot >= 0) {
        bound[d.varargs_slot] = py::reinterpret_steal<py::object>(PyTuple_GetSlice(args, npos, nargs));
        if (!bound[d.varargs_slot]) throw py::error_already_set();
    }
    py::dict extra;
    Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    if (nkw > 0) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            // Every key is checked to be a str before any key is matched, so a non-string key
            // raises this error and never the unexpected-keyword one.
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", fname);
                throw py::error_already_set();
            }
        }
        // Missing positional parameters may come by keyword.
        for (std::size_t i = static_cast<std::size_t>(npos); i < d.n_positional; ++i) {
            py::str pname(d.sig.params[i].name);
            PyObject* v = PyDict_GetItemWithError(kwargs, pname.ptr());
            if (v == nullptr && PyErr_Occurred()) throw py::error_already_set();
            if (v != nullptr) {
                bound[i] = py::reinterpret_borrow<py::object>(v);
            } else if (i < d.n_required) {
                // A required parameter is missing from both the tuple and kwargs. The i parameters
                // before it were filled, so i is reported as the number given.
                arg_count_error(d, static_cast<Py_ssize_t>(i));
            }
        }
        pos = 0;
        // The second pass binds every key, including those the loop above already bound (to the
        // same value again), and sorts out unknown and duplicate keys.
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            const Py_ssize_t idx = find_param(d, key);
            if (idx < 0) {
                if (d.varkw_slot >= 0) {
                    extra[key] = value;
                    continue;
                }
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, key);
                throw py::error_already_set();
            }
            // idx < npos means this parameter already took a value by position, so the keyword is
            // a second value for it.
            if (idx < npos) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", fname, key);
                throw py::error_already_set();
            }
            bound[idx] = py::reinterpret_borrow<py::object>(value);
        }
    } else if (static_cast<std::size_t>(npos) < d.n_required) {
        arg_count_error(d, npos);
    }
    // **kwargs always gets a dict, which is empty when no extra keywords came.
    if (d.varkw_slot >= 0) bound[d.varkw_slot] = extra;
    for (std::size_t i = 0; i < nparams; ++i) {
        if (bound[i]) continue;
        const Param& p = d.sig.params[i];
        if (p.default_value) {
            // The default is the Param's own object, not a copy, so a mutable default keeps its
            // changes from one call to the next.
            bound[i] = p.default_value;
        } else {
            // Only keyword-only parameters can still be missing here.
            py::str pname(p.name);
            PyErr_Format(PyExc_TypeError, "%s() needs keyword-only argument %U", fname, pname.ptr());
            throw py::error_already_set();
        }
    }
    // Checks run only after all binding and follow check_order, so when several arguments are
    // wrong, the parameters named in check_first raise first.
    for (std::size_t i : d.check_order) check_declared(bound[i], d.sig.params[i]);
    Call call(d.sig, d.globals, bound);
    py::object result = d.body(call);
    // A null result from the body becomes None.
    return result ? result : py::object(py::none());
}

// This is the tp_call slot. It returns a new reference, or null with an error set. A refused
// CallScope has already set its error, so the body never runs.
PyObject* fn_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    // A caller's conversion that calls back into our modules ends in
    // RecursionError, never in a crash: the interpreter counts each call as
    // a level of its recursion, and the call needs room on the native stack.
    CallScope scope;
    if (!scope.admitted()) return nullptr;
    try {
        return invoke(data_of(self), args, kwargs).release().ptr();
    }
    // CORVEL_PASS_FORCED_UNWIND stands before the catch-all. Any other C++ exception becomes a
    // Python error through set_error_from_current_exception.
    CORVEL_PASS_FORCED_UNWIND catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

void fn_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    // The object is untracked before anything is freed, so the collector never visits a
    // half-destroyed object. The type reference is dropped last because a heap type's instances
    // each hold one.
    PyObject_GC_UnTrack(self);
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (f->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    delete f->data;
    f->data = nullptr;
    tp->tp_free(self);
    Py_DECREF(tp);
}

int fn_traverse(PyObject* self, visitproc visit, void* arg) {
    // globals is the module dict, which holds this function, so visiting it lets the collector see
    // that cycle. The heap type is visited as the instance's owner.
    Py_VISIT(Py_TYPE(self));
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (f->data != nullptr) {
        Py_VISIT(f->data->globals.ptr());
        Py_VISIT(f->data->defaults.ptr());
        Py_VISIT(f->data->kwdefaults.ptr());
    }
    return 0;
}

PyObject* fn_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %s at %p>", data_of(self).sig.name.c_str(), self);
}

// Copying the handle adds a reference and release hands it over, giving the new reference that
// getters must return.
PyObject* new_ref(const py::object& o) { return py::object(o).release().ptr(); }

PyObject* get_name(PyObject* self, void*) { return new_ref(data_of(self).name); }
PyObject* get_qualname(PyObject* self, void*) { return new_ref(data_of(self).qualname); }
PyObject* get_module(PyObject* self, void*) { return new_ref(data_of(self).module); }
PyObject* get_doc(PyObject* self, void*) { return new_ref(data_of(self).doc); }
PyObject* get_globals(PyObject* self, void*) { return new_ref(data_of(self).globals); }
PyObject* get_defaults(PyObject* self, void*) { return new_ref(data_of(self).defaults); }
PyObject* get_kwdefaults(PyObject* self, void*) {
    // A fresh copy, so callers cannot change the defaults through it.
    const Data& d = data_of(self);
    if (d.kwdefaults.is_none()) return new_ref(d.kwdefaults);
    return PyDict_Copy(d.kwdefaults.ptr());
}

// Builds the dict in parameter order with "return" last, holding only the entries that have an
// annotation.
PyObject* get_annotations(PyObject* self, void*) {
    try {
        const Data& d = data_of(self);
        py::dict ordered;
        for (const Param& p : d.sig.params) {
            if (p.annotation) ordered[py::str(p.name)] = py::str(*p.annotation);
        }
        if (d.sig.returns) ordered["return"] = py::str(*d.sig.returns);
        return ordered.release().ptr();
    }
    CORVEL_PASS_FORCED_UNWIND catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

// A fresh inspect.Signature is built on each access. kinds[] is indexed by the Kind value, so its
// order must match the Kind enumeration.
PyObject* get_signature(PyObject* self, void*) {
    try {
        const Data& d = data_of(self);
        py::module_ inspect = py::module_::import("inspect");
        py::object Parameter = inspect.attr("Parameter");
        py::object empty = Parameter.attr("empty");
        py::list params;
        for (const Param& p : d.sig.params) {
            static const char* const kinds[] = {"POSITIONAL_OR_KEYWORD", "VAR_POSITIONAL", "KEYWORD_ONLY",
                                                "VAR_KEYWORD"};
            py::object kind = Parameter.attr(kinds[static_cast<int>(p.kind)]);
            params.append(Parameter(py::str(p.name), kind,
                                    py::arg("default") = p.default_value ? p.default_value : empty,
                                    py::arg("annotation") = p.annotation ? py::object(py::str(*p.annotation)) : empty));
        }
        py::object ret = d.sig.returns ? py::object(py::str(*d.sig.returns)) : empty;
        return inspect.attr("Signature")(params, py::arg("return_annotation") = ret).release().ptr();
    }
    CORVEL_PASS_FORCED_UNWIND catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

// Looked up on a class or an instance, the function stays itself, as the
// interpreter's built-in functions do.  Having __get__ also makes inspect
// and pydoc count it as a routine.
PyObject* fn_descr_get(PyObject* self, PyObject*, PyObject*) {
    Py_INCREF(self);
    return self;
}

// Pickled by reference: the module and qualified name, as the interpreter
// pickles its functions; copy and deepcopy then return the function itself.
PyObject* fn_reduce(PyObject* self, PyObject*) { return new_ref(data_of(self).qualname); }

// f.__call__ as a plain bound method without a signature of its own, so
// IPython's `?` shows the function's signature only (not the slot
// wrapper's "(*args, **kwargs)").
PyObject* fn_call_method(PyObject* self, PyObject* args, PyObject* kwargs) { return fn_call(self, args, kwargs); }

// METH_COEXIST keeps this __call__ in the type dict alongside the slot wrapper that tp_call would
// otherwise put there.
PyMethodDef fn_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {"__call__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn_call_method)),
     METH_VARARGS | METH_KEYWORDS | METH_COEXIST, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Gives the offset of the weak reference list, so instances can be weakly referenced.
PyMemberDef fn_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef fn_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot fn_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(fn_call)},
    {Py_tp_dealloc, reinterpret_cast<void*>(fn_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(fn_traverse)},
    {Py_tp_repr, reinterpret_cast<void*>(fn_repr)},
    {Py_tp_getset, fn_getset},
    {Py_tp_descr_get, reinterpret_cast<void*>(fn_descr_get)},
    {Py_tp_methods, fn_methods},
    {Py_tp_members, fn_members},
    {0, nullptr},
};

// A heap type with GC support. Its tp_new is cleared below, so instances come only from def.
PyType_Spec fn_spec = {
    "corvel.function", sizeof(FunctionObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, fn_slots,
};

// One type per extension module (each module links its own copy of this
// layer); created on first use and kept for the life of the process.
PyTypeObject* function_type() {
    // The type is never released, so the pointer stays valid for the type comparison in
    // original().
    static PyObject* type = nullptr;
    if (type == nullptr) {
        type = PyType_FromSpec(&fn_spec);
        if (type == nullptr) throw py::error_already_set();
        // Instances cannot be made from Python.
        reinterpret_cast<PyTypeObject*>(type)->tp_new = nullptr;
    }
    return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace

namespace {

// Borrowed value of globals[name], or null; errors of the lookup propagate.
PyObject* lookup(py::handle dict, const char* name) {
    py::str key(name);
    PyObject* v = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (v == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

}  // namespace

// Looks in the module globals first, then the current builtins, as a global name lookup does. A
// miss raises the interpreter's NameError.
py::object Call::global(const char* name) const {
    PyObject* v = lookup(globals_, name);
    if (v != nullptr) return py::reinterpret_borrow<py::object>(v);
    PyObject* builtins = PyEval_GetBuiltins();
    if (builtins != nullptr) {
        v = lookup(builtins, name);
        if (v != nullptr) return py::reinterpret_borrow<py::object>(v);
    }
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
}

// A linear search by name. An unknown name is a mistake in the body's code, so it throws
// logic_error and not a Python error.
std::size_t Call::index(const char* name) const {
    for (std::size_t i = 0; i < sig_.params.size(); ++i) {
        if (sig_.params[i].name == name) return i;
    }
    throw std::logic_error(sig_.name + ": no parameter '" + name + "'");
}

std::size_t Call::typed_index(const char* name, Type type) const {
    const std::size_t i = index(name);
    const Param& p = sig_.params[i];
    // A real conversion never leaves None; an exact type may.
    if (p.type != type || (type != Type::real && p.none_ok)) {
        throw std::logic_error(sig_.name + ": parameter '" + name + "' is not of the type read");
    }
    return i;
}

double Call::real_at(std::size_t i) const { return float_param(args_[i]); }

namespace {

// The module function `name` of `globals` as this layer defined it, or a
// null handle when the attribute is missing or holds something else.
py::object original(py::handle globals, const char* name) {
    PyObject* v = lookup(globals, name);
    if (v == nullptr || Py_TYPE(v) != function_type()) return py::object();
    const Data& d = data_of(v);
    // Both the name and the globals dict must match. A function of another module bound under this
    // name, or one bound under another name, is not taken as the original.
    if (d.sig.name != name || d.globals.ptr() != globals.ptr()) return py::object();
    return py::reinterpret_borrow<py::object>(v);
}

}  // namespace

bool Call::is_original(const char* name) const { return bool(original(globals_, name)); }

py::object Call::call_with(const char* name, const py::tuple& args, const py::dict& kwargs) const {
    // Held while its body runs: the body may rebind the attribute.
    if (py::object fn = original(globals_, name)) return invoke(data_of(fn.ptr()), args.ptr(), kwargs.ptr());
    // When the attribute no longer holds the original, whatever is bound there now is called
    // through the interpreter. Null is passed for empty kwargs.
    return steal_or_throw(PyObject_Call(global(name).ptr(), args.ptr(), kwargs.empty() ? nullptr : kwargs.ptr()));
}

// Kinds may not go backwards, and only positional and keyword-only kinds may repeat, so there is
// at most one *args and one **kwargs. A positional without a default after one with a default is
// refused. Example: (a, b=1, *args, c, **kw) gives n_positional 2, n_required 1, varargs_slot 2
// and varkw_slot 4.
py::object def(py::module_& m, Signature sig, Body body) {
    auto data = std::make_unique<Data>();
    Kind last = Kind::positional;
    bool seen_default = false;
    for (std::size_t i = 0; i < sig.params.size(); ++i) {
        const Param& p = sig.params[i];
        if (p.kind < last || (p.kind == last && p.kind != Kind::positional && p.kind != Kind::keyword_only)) {
            throw std::logic_error(sig.name + ": parameters out of order");
        }
        last = p.kind;
        if (p.kind == Kind::var_positional) data->varargs_slot = static_cast<Py_ssize_t>(i);
        if (p.kind == Kind::var_keyword) data->varkw_slot = static_cast<Py_ssize_t>(i);
        if (p.kind != Kind::positional) continue;
        ++data->n_positional;
        if (p.default_value) {
            seen_default = true;
        } else {
            if (seen_default) throw std::logic_error(sig.name + ": required parameter after default");
            ++data->n_required;
        }
    }
    for (std::size_t i = 0; i < sig.params.size(); ++i) {
        const Param& p = sig.params[i];
        if (p.type != Type::any && (p.kind == Kind::var_positional || p.kind == Kind::var_keyword)) {
            throw std::logic_error(sig.name + ": a catch-all parameter has no declared type");
        }
    }
    // Names in check_first go first in check_order. The remaining typed parameters follow in
    // declaration order, skipping any already listed.
    for (const std::string& first : sig.check_first) {
        auto it = std::find_if(sig.params.begin(), sig.params.end(), [&](const Param& p) { return p.name == first; });
        if (it == sig.params.end() || it->type == Type::any) {
            throw std::logic_error(sig.name + ": '" + first + "' is not a typed parameter");
        }
        data->check_order.push_back(static_cast<std::size_t>(it - sig.params.begin()));
    }
    for (std::size_t i = 0; i < sig.params.size(); ++i) {
        if (sig.params[i].type == Type::any) continue;
        if (std::find(data->check_order.begin(), data->check_order.end(), i) != data->check_order.end()) continue;
        data->check_order.push_back(i);
    }
    data->name = py::str(sig.name);
    data->qualname = py::str(sig.name);
    data->module = m.attr("__name__");
    data->doc = sig.doc ? py::object(py::str(*sig.doc)) : py::object(py::none());
    data->globals = m.attr("__dict__");
    py::list defaults;
    py::dict kwdefaults;
    for (const Param& p : sig.params) {
        if (!p.default_value) continue;
        if (p.kind == Kind::positional) {
            defaults.append(p.default_value);
        } else if (p.kind == Kind::keyword_only) {
            kwdefaults[py::str(p.name)] = p.default_value;
        }
    }
    // __defaults__ and __kwdefaults__ are None when empty, as for Python functions.
    data->defaults = defaults.empty() ? py::object(py::none()) : py::object(py::tuple(defaults));
    data->kwdefaults = kwdefaults.empty() ? py::object(py::none()) : py::object(kwdefaults);
    data->sig = std::move(sig);
    data->body = std::move(body);

    PyTypeObject* tp = function_type();
    // Data is released only after PyObject_GC_New succeeds, so on failure the unique_ptr still
    // frees it.
    auto* obj = PyObject_GC_New(FunctionObject, tp);
    if (obj == nullptr) throw py::error_already_set();
    obj->data = data.release();
    obj->weakrefs = nullptr;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(obj));
    py::object fn = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(obj));
    // qualname equals the plain name, so the reference from fn_reduce resolves to this attribute,
    // which original() also checks against.
    m.attr(obj->data->sig.name.c_str()) = fn;
    return fn;
}

}  // namespace corvel
