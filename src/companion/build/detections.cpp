#include "companion/build/detections.h"

#include <map>
#include <mutex>
#include <utility>

namespace quor::companion::build {

namespace {

using LeftCallback = std::stop_callback<std::function<void()>>;

struct Asker {
    Detected done;  // null once the asker has given up
    std::unique_ptr<LeftCallback> left;
};

struct Flight {
    std::stop_source cancel;
    std::map<std::size_t, Asker> askers;
    std::size_t next = 0;
    std::size_t staying = 0;  // askers that have not given up
};

}  // namespace

// Everything is guarded by `mu`, except that callbacks (an asker's answer, what its dropped
// answer holds, a stop callback) run and go outside it: a stop callback being destroyed waits
// for one running elsewhere, which may be waiting for `mu`.
struct Detections::Shared {
    explicit Shared(std::size_t max) : max_runs(max) {}

    std::mutex mu;
    std::map<std::string, std::shared_ptr<Flight>> open;  // the run each key's askers join
    std::size_t runs = 0;                                 // runs whose tool has not ended
    const std::size_t max_runs;

    // Under `mu`: the run takes no new askers; the next asker of its key starts another.
    void close(const std::string& key, const std::shared_ptr<Flight>& flight) {
        if (auto it = open.find(key); it != open.end() && it->second == flight) open.erase(it);
    }

    // Called by the asker's stop callback. The run owns that callback, which so holds the run
    // and these detections only weakly; this holds what it uses itself, since a run that ends
    // at once when cancelled may destroy the callback before this returns.
    static void leave(const std::weak_ptr<Shared>& detections, std::string key, const std::weak_ptr<Flight>& run,
                      std::size_t id) {
        const std::shared_ptr<Shared> s = detections.lock();
        const std::shared_ptr<Flight> flight = run.lock();
        if (!s || !flight) return;
        Detected dropped;
        bool last = false;
        {
            std::lock_guard lock(s->mu);
            auto it = flight->askers.find(id);
            if (it == flight->askers.end() || !it->second.done) return;
            dropped = std::exchange(it->second.done, nullptr);
            last = --flight->staying == 0;
            if (last) s->close(key, flight);
        }
        if (last) flight->cancel.request_stop();
    }

    void finish(const std::string& key, const std::shared_ptr<Flight>& flight, const Result<std::string>& answer) {
        std::map<std::size_t, Asker> askers;
        {
            std::lock_guard lock(mu);
            close(key, flight);
            --runs;
            askers.swap(flight->askers);
        }
        for (auto& [id, a] : askers)
            if (a.done) a.done(answer);
    }
};

Detections::Detections(std::size_t max_runs) : s_(std::make_shared<Shared>(max_runs)) {}

bool Detections::join(const std::string& key, const Run& run, std::stop_token asker, Detected done) {
    if (asker.stop_requested()) return true;
    std::shared_ptr<Flight> flight;
    std::size_t id = 0;
    bool start = false;
    {
        std::lock_guard lock(s_->mu);
        if (auto it = s_->open.find(key); it != s_->open.end()) {
            flight = it->second;
        } else {
            if (s_->runs >= s_->max_runs) return false;
            flight = std::make_shared<Flight>();
            s_->open.emplace(key, flight);
            ++s_->runs;
            start = true;
        }
        id = flight->next++;
        flight->askers.emplace(id, Asker{std::move(done), nullptr});
        ++flight->staying;
    }
    if (start)
        run([s = s_, key, flight](Result<std::string> answer) { s->finish(key, flight, answer); },
            flight->cancel.get_token());
    // Called at once when the asker has given up meanwhile. The asker's entry keeps it until the
    // run has answered; one that comes too late for that goes after the lock.
    auto left = std::make_unique<LeftCallback>(
        std::move(asker),
        [s = std::weak_ptr(s_), key, run = std::weak_ptr(flight), id] { Shared::leave(s, key, run, id); });
    std::lock_guard lock(s_->mu);
    if (auto it = flight->askers.find(id); it != flight->askers.end()) it->second.left = std::move(left);
    return true;
}

}  // namespace quor::companion::build
