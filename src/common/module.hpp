// Extension-module entry point.
//
// PYBIND11_MODULE turns every error raised during start-up into
// ImportError("initialization failed").  Our modules must fail with the
// error itself (a missing required sibling module is the interpreter's
// import error, an interrupt stays an interrupt), so they use this entry
// point instead: the same single-phase initialisation, errors left as
// raised.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>

#define CORVEL_MODULE(name, variable)                                                        \
    static void corvel_init_##name(::pybind11::module_&);                                    \
    extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() {                                  \
        PYBIND11_CHECK_PYTHON_VERSION                                                        \
        static PyModuleDef def;                                                              \
        try {                                                                                \
            ::pybind11::detail::get_internals();                                             \
            auto m = ::pybind11::module_::create_extension_module(#name, nullptr, &def);     \
            corvel_init_##name(m);                                                           \
            /* create_extension_module hands out a new reference as a borrowed one. */       \
            return m.ptr();                                                                  \
        } catch (::pybind11::error_already_set & e) {                                        \
            e.restore();                                                                     \
        } catch (::pybind11::builtin_exception & e) {                                        \
            e.set_error();                                                                   \
        } catch (const std::exception& e) {                                                  \
            PyErr_SetString(PyExc_ImportError, e.what());                                    \
        }                                                                                    \
        return nullptr;                                                                      \
    }                                                                                        \
    void corvel_init_##name(::pybind11::module_& variable)
