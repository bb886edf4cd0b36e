// The call guard: what every call of a module function (the function layer)
// and every module's set-up (exec_module) goes through, and the one record
// per thread that it keeps.
//
// The record is made at a thread's first call and kept for the thread's
// life.  It holds:
//
// - The exit record.  CPython 3.9 to 3.13 (each seen here) end a thread
//   that asks for the GIL back once the interpreter has started to exit (a
//   daemon thread at the end of the program) with pthread_exit, which
//   unwinds the thread's frames with a forced unwind (CPython's change log
//   says that 3.14 hangs such a thread instead).  Unwinding our frames would
//   release the Python objects they hold without the GIL while the exiting
//   interpreter runs.  So the record is registered with the C library's
//   thread cleanup (glibc's _pthread_cleanup_push, which CMake looks for;
//   without it there is no exit record), off the stack, where the unwind
//   reaches it at the first frame it leaves: while the interpreter exits it
//   stops the thread for good, before any frame is unwound, as 3.14 does;
//   else (a thread's normal end) it does nothing.  One record for the
//   thread's life rather than one per call: greenlets and other coroutines
//   that switch stacks end their calls in any order, and the C library's
//   chain of cleanup records is last-in first-out.
//
// - The bounds of the thread's stack.  A chain of conversions that call back
//   into our modules (a caller's __float__ that calls _as_float_list) costs
//   several kilobytes of native stack a level, far more than a chain of
//   Python calls: at a raised recursion limit the interpreter's count alone
//   would let it run out of stack.  A call whose frame lies on the thread's
//   stack within its reserve (256 KiB, or an eighth of a smaller stack) of
//   the end is refused with RecursionError.  A frame outside the known
//   bounds (a fiber or coroutine running on a stack of its own) runs: its
//   bounds are unknown, and the recursion count still bounds a chain there.
//   The main thread's bounds are read when a call first runs 32 KiB deeper
//   than that thread's first call (reading them costs the C library a parse
//   of /proc/self/maps), another thread's at its first call; a stack limit
//   (RLIMIT_STACK) raised later is seen when a call would be refused, a
//   limit lowered later is not.
#pragma once

#include <pybind11/pybind11.h>

namespace corvel {

// Admits a call of a module function: false, with RecursionError set, when
// its frame lies in the reserve of the thread's stack.  (The interpreter
// itself counts every call of our functions as a level of its recursion, as
// it counts any call through a type's tp_call.)
bool admit_call();

// Makes the calling thread's record, exit record included, if it has none
// yet: every module's set-up does it before it runs any Python code.
void guard_thread();

namespace detail {

// Called by a thread that a forced unwind reached as it took the GIL back
// (where no exit record stopped it first): stops the thread for good while
// the interpreter exits.
void stop_if_exiting() noexcept;

}  // namespace detail

}  // namespace corvel
