// Threads, signals and interpreter exit: releasing the GIL, and the step of
// every native loop over a caller's objects.  The call guard (call_guard.hpp)
// says how a thread that the exiting interpreter ends is stopped.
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
// the GIL back, the thread stops there for good (its exit record, see
// call_guard.hpp, does it first where there is one).  Any other forced unwind
// (a cancelled thread: CPython does not support cancelling its threads) ends
// the process.
class Unlocked {
public:
    Unlocked() : state_(PyEval_SaveThread()) {}
    ~Unlocked() noexcept { relock(state_); }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

private:
    static void relock(PyThreadState* state) noexcept;
    PyThreadState* state_;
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
