// The call guard: every call of a module function (the function layer) and
// every module's set-up (exec_module) runs inside a CallScope, which keeps
// two promises for the length of the call.
//
// - A thread that the exiting interpreter ends inside the call is stopped
//   before any of our frames is unwound.  CPython before 3.14 ends a thread
//   that asks for the GIL back once the interpreter exits (a daemon thread
//   at the end of the program) with pthread_exit, a forced unwind; unwinding
//   our frames would release the Python objects they hold without the GIL
//   while the exiting interpreter runs.  So the scope puts an exit record on
//   top of the C library's chain of thread cleanup records (glibc's
//   _pthread_cleanup_push, which CMake looks for; without it there is no
//   exit record) and takes it off at its end.  The record lives on the heap,
//   outside every stack.  At each frame it leaves, glibc's unwind runs the
//   records from the top of the chain down to the one that the innermost
//   cleanup region (pthread_cleanup_push) found on top when it was opened,
//   while they lie outside the frames left so far.  A record pushed when the
//   call starts lies above every region that the caller had opened, so it
//   runs at the unwind's first frame (or, where code that the call runs
//   opened a region of its own, once the unwind has left that code's
//   frames), and it stops the thread for good while the interpreter exits.  A thread that ends outside our calls has no record of
//   ours on its chain and ends as it would without us.  Greenlets and other
//   coroutines end their calls in any order: a record that is no longer on
//   top is unlinked where it stands.
//
// - A call never runs the native stack out.  A chain of conversions that
//   call back into our modules (a caller's __float__ that calls
//   _as_float_list) costs several kilobytes of native stack a level, far
//   more than a chain of Python calls, so the interpreter's recursion count
//   alone does not bound it.  On the thread's own stack, whose bounds the C
//   library tells, a call within its reserve (256 KiB, or an eighth of a
//   smaller stack) of the end raises RecursionError; the main thread reads
//   the stack limit (RLIMIT_STACK) again each time a call runs a step deeper
//   than any call before it, so a limit raised or lowered later is followed.
//   A call whose frame lies elsewhere (a fiber or stackful coroutine on a
//   stack of its own, whose bounds nothing tells) raises RecursionError once
//   the thread has kOffStackCalls such calls under way, which keeps such a
//   chain within about half a megabyte.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

namespace corvel {

namespace detail {
struct ThreadRecord;
struct ExitRecord;
}  // namespace detail

class CallScope {
public:
    CallScope() noexcept;
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

    // False, with RecursionError (or MemoryError) set, when the call is
    // refused: nothing of it may run.
    bool admitted() const noexcept { return admitted_; }

private:
    [[gnu::noinline]] void enter_slow(std::uintptr_t frame) noexcept;
    bool admit_frame(std::uintptr_t frame) noexcept;

    detail::ThreadRecord* thread_;
    detail::ExitRecord* exit_record_ = nullptr;
    bool off_stack_ = false;
    bool admitted_ = true;
};

namespace detail {

// Called by a thread that a forced unwind reached as it took the GIL back
// (where no exit record stopped it first): stops the thread for good while
// the interpreter exits.
void stop_if_exiting() noexcept;

}  // namespace detail

}  // namespace corvel
