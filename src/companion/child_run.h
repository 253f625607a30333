#pragma once
// A child process run to its end without holding a thread: both of its outputs are read on the
// run time's event loop and its exit is noticed by a timer there. A child still running at
// its deadline is killed with its whole process group.
#include <chrono>
#include <functional>

#include "support/process.h"
#include "support/result.h"

namespace quor::companion {

// Called once, on an event-loop thread (it must not block): the child's output, `timed_out`
// set when the deadline killed it; or the system's error text when it could not be started.
using ChildDone = std::function<void(Result<proc::Output>)>;

// Starts `opts` (outputs piped, in a process group of its own) and returns at once. The run
// keeps itself alive until the child has been reaped, whether or not anyone still waits for it.
void run_child(proc::Options opts, std::chrono::milliseconds timeout, ChildDone done);

}  // namespace quor::companion
