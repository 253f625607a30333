#pragma once
// The detection tools a server runs for its build requests: one run per question (a project's
// schemes, the connected devices), shared by every request that asks it while it runs; a few
// runs at once at most; and a run that every asker has given up is ended with its tool. So a
// peer that sends many starts, or starts and hangs up, makes the machine run a few tools, not
// one per request.
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "companion/build/detect.h"

namespace quor::companion::build {

// A phone asks for one project's schemes and the device listing at a time.
inline constexpr std::size_t kMaxDetections = 4;

class Detections {
public:
    // Starts a run: it calls `done` once with its answer, and ends early (its tool killed, its
    // answer an error) once `cancel` fires.
    using Run = std::function<void(Detected done, std::stop_token cancel)>;

    explicit Detections(std::size_t max_runs = kMaxDetections);

    // `done` gets the answer of the run for `key`: the one under way, or one started now with
    // `run`. An asker that gives up (`asker` fires) leaves: its `done` is dropped uncalled, and a
    // run that has no asker left is cancelled. False, with nothing started and `done` dropped,
    // when a new run would make more than `max_runs` at once; until its tool has ended, a
    // cancelled run still counts.
    bool join(const std::string& key, const Run& run, std::stop_token asker, Detected done);

private:
    struct Shared;
    std::shared_ptr<Shared> s_;
};

}  // namespace quor::companion::build
