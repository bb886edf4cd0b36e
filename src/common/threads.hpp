// Threads, signals and interpreter exit.
//
// A thread that asks for the GIL back after the interpreter has started to
// exit (a daemon thread, at the end of the program) is ended there.  CPython
// 3.9, 3.10, 3.11, 3.12 and 3.13 were each seen to end it with pthread_exit,
// which unwinds the thread's frames with a "forced unwind" exception;
// CPython's change log says that 3.14 hangs such a thread instead (not seen
// here: no 3.14 to run).  Nothing may swallow that exception (the C library
// aborts with "exception not rethrown") and it must not pass a noexcept
// frame (std::terminate).  Our frames would also release the Python objects
// they hold on the way, without the GIL, while the exiting interpreter runs:
// a thread that the exiting interpreter ends inside one of our calls, or
// inside a module's set-up, stops for good instead, as a hung one does.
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
// references to).  When the exiting interpreter ends the thread as it takes
// the GIL back, the thread stops there, as under ExitGuard; any other forced
// unwind (a cancelled thread) passes.
class Unlocked {
public:
    Unlocked() : state_(PyEval_SaveThread()) {}
    ~Unlocked() noexcept(false) { relock(state_); }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

private:
    static void relock(PyThreadState* state);
    PyThreadState* state_;
};

// Held by every call of a module function and by every module's set-up:
// should the exiting interpreter end the thread meanwhile (in our code or in
// Python code that we called), the thread stops before any frame is unwound,
// with no signal delivered to it, holding what it holds.  Any other forced
// unwind (a cancelled thread) passes.  Where the C library lacks the
// cleanup records this relies on (CMakeLists.txt looks for them), the guard
// does nothing.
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

// True when the calling thread's stack has room for one more call of a
// module function.  A chain of calls that re-enter our modules (a caller's
// __float__ that calls one of them) costs several kilobytes of native stack
// per level, more than a chain of Python calls: at a raised recursion limit
// it would run out of stack before the interpreter's own count stops it.
// False (with RecursionError set, as the interpreter raises it) once less
// than a margin is left: 256 KiB, or an eighth of a smaller stack.  Always
// true where the thread's stack cannot be found (outside Linux).
bool stack_has_room();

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
