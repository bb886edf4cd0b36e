// Threads, signals and interpreter exit.
//
// Until Python 3.14, a thread that asks for the GIL back after the
// interpreter has started to exit (a daemon thread, at the end of the
// program) is ended with pthread_exit, which unwinds the thread's frames
// with a "forced unwind" exception.  Nothing may swallow that exception (the
// C library aborts with "exception not rethrown") and it must not pass a
// noexcept frame (std::terminate).  Our frames would also release the Python
// objects they hold on the way, without the GIL, while the exiting
// interpreter runs: a thread inside one of our calls stops for good instead,
// as every thread does from Python 3.14 on.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>

#if defined(__GLIBCXX__) && __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define CORVEL_FORCED_UNWIND 1
#else
#define CORVEL_FORCED_UNWIND 0
#endif

// Placed ahead of every `catch (...)`: a forced unwind passes on.
//   } CORVEL_PASS_FORCED_UNWIND catch (...) {
#if CORVEL_FORCED_UNWIND
#define CORVEL_PASS_FORCED_UNWIND   \
    catch (abi::__forced_unwind&) { \
        throw;                      \
    }
#else
#define CORVEL_PASS_FORCED_UNWIND
#endif

namespace py = pybind11;

namespace corvel {

// Releases the GIL for its scope (work on plain data that this call holds
// references to).  Taking it back never unwinds: when the interpreter ends
// the thread there, the thread stops as under ExitGuard.
class Unlocked {
public:
    Unlocked() : state_(PyEval_SaveThread()) {}
    ~Unlocked() { relock(state_); }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

private:
    static void relock(PyThreadState* state) noexcept;
    PyThreadState* state_;
};

// Held by every call of a module function: should the interpreter end the
// thread while the call runs (in our code or in Python code it called), the
// thread stops before any frame is unwound, with no signal delivered to it,
// holding what it holds.  Any other forced unwind (a cancelled thread)
// passes.
class ExitGuard {
public:
    ExitGuard();
    ~ExitGuard();
    ExitGuard(const ExitGuard&) = delete;
    ExitGuard& operator=(const ExitGuard&) = delete;

private:
    struct Record;
    Record* record_;
};

// Runs f() without the GIL.
template <class F>
decltype(auto) without_gil(F&& f) {
    Unlocked unlocked;
    return f();
}

// One step per item of a native loop over a caller's objects, whose length
// (an iterator's, a generator's) nothing bounds: every few hundred items it
// checks for signals (Ctrl-C raises KeyboardInterrupt, as between Python
// bytecodes) and passes through the interpreter's own check between
// bytecodes, so that a thread that has waited a switch interval for the GIL
// gets it, as beside a loop written in Python.
class Pacer {
public:
    void operator()() {
        if (++count_ % kItems == 0) check();
    }

private:
    static constexpr unsigned kItems = 256;
    static void check();
    unsigned count_ = 0;
};

// `for (py::handle item : paced(iterable))`: py::iter(iterable) with a Pacer
// step per item.
class paced {
public:
    explicit paced(py::handle iterable) : it_(py::iter(iterable)) {}

    class iterator {
    public:
        explicit iterator(paced* owner) : owner_(owner) {}
        py::handle operator*() const { return *owner_->it_; }
        iterator& operator++() {
            owner_->pace_();
            ++owner_->it_;
            return *this;
        }
        bool operator!=(const iterator&) const { return owner_->it_ != py::iterator::sentinel(); }

    private:
        paced* owner_;
    };

    iterator begin() { return iterator(this); }
    iterator end() { return iterator(this); }

private:
    py::iterator it_;
    Pacer pace_;
};

}  // namespace corvel
