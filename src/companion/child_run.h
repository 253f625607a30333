#pragma once
// A child process run to its end without holding a thread: both of its outputs are read on the
// run time's event loop and its exit is noticed by a timer there. A child still running at
// its deadline, or when its run is cancelled, is killed with its whole process group.
#include <chrono>
#include <functional>
#include <stop_token>

#include "support/process.h"
#include "support/result.h"

namespace quor::companion {

// Called once, on an event-loop thread (it must not block): the child's output, `timed_out`
// set when the deadline killed it; or an error text: the system's when it could not be
// started, kCancelled when `cancel` ended it.
using ChildDone = std::function<void(Result<proc::Output>)>;
inline constexpr const char* kCancelled = "cancelled";

// Starts `opts` (outputs piped, in a process group of its own) and returns at once. The run
// keeps itself alive until the child has been reaped, whether or not anyone still waits for it;
// `cancel` ends it as the deadline does, from any thread.
void run_child(proc::Options opts, std::chrono::milliseconds timeout, ChildDone done, std::stop_token cancel = {});

}  // namespace quor::companion
