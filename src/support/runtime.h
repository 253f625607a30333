#pragma once
// The async run time. Short, non-blocking work goes to a small pool of event-loop threads;
// anything that may block (waiting on a child process, the network, the user) gets a
// thread of its own, so that no amount of blocked work can starve the server or commands.
#include <functional>

namespace quor::rt {

// Runs fn on one of the event-loop threads. fn must not block.
void spawn(std::function<void()> fn);

// Runs fn on a thread of its own, detached. Use for anything that waits.
void spawn_blocking(std::function<void()> fn);

// How a one-shot background job is started: spawn_blocking in the application; tests pass
// one that lets them wait for the job.
using Starter = std::function<void(std::function<void()>)>;

}  // namespace quor::rt
